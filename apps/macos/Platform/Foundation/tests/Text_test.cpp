#include "Platform/Foundation/Text.h"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include <unicode/locid.h>

#include "Platform/Foundation/Language.h"

namespace kestro {
namespace {

std::vector<std::string> pieces(std::string_view text, const std::vector<TextRange>& ranges) {
  std::vector<std::string> out;
  for (auto r : ranges) out.emplace_back(text.substr(r.begin, r.size()));
  return out;
}

TEST(RegexTest, PatternFeatures) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* match;  // nullptr: no match
  };
  const Case cases[] = {
      {R"(\p{L}+)", "42 Élève", "Élève"},  // Unicode letter class
      {R"(\p{Han}+)", "abc 漢字かな", "漢字"},
      {R"(<.+?>)", "<a><b>", "<a>"},           // lazy
      {R"(<.+>)", "<a><b>", "<a><b>"},         // greedy for contrast
      {R"(\w+(?=\())", "call foo(1)", "foo"},  // look-ahead
      {R"((?<!\$)\b\d+)", "$5 and 7", "7"},    // look-behind
      {R"(^\s*$)", "x", nullptr},
  };
  for (const auto& c : cases) {
    auto re = Regex::create(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    auto m = re->firstMatch(c.subject);
    if (!c.match) {
      EXPECT_FALSE(m) << c.pattern;
      continue;
    }
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(m->text(c.subject), c.match) << c.pattern;
  }
}

TEST(RegexTest, NamedGroupsAndOffsetsInBothUnits) {
  auto re = Regex::create(R"((?<word>\p{L}+)-(?<num>\d+)?)");
  ASSERT_TRUE(re.ok());
  const std::string subject = "😀 café-12 naïve-";
  auto all = re->allMatches(subject);
  ASSERT_EQ(all.size(), 2u);
  const auto word = *re->groupIndex("word");
  const auto num = *re->groupIndex("num");
  EXPECT_FALSE(re->groupIndex("missing"));
  EXPECT_EQ(all[0].text(subject, word), "café");
  EXPECT_EQ(all[0].text(subject, num), "12");
  // The emoji is 4 bytes and 2 UTF-16 units, "é" 2 bytes and 1 unit.
  EXPECT_EQ(all[0].groups[0].bytes, (TextRange{5, 13}));
  EXPECT_EQ(all[0].groups[0].utf16, (TextRange{3, 10}));
  EXPECT_EQ(all[1].text(subject, word), "naïve");
  EXPECT_FALSE(all[1].groups[num].matched);
  // Searching from a byte offset.
  auto later = re->firstMatch(subject, 13);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->text(subject, word), "naïve");
}

TEST(RegexTest, ReplaceMatchAndErrors) {
  auto re = Regex::create(R"((?<a>\d+)\s*\+\s*(?<b>\d+))", Regex::kNone);
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(*re->replaceAll("1+2, 30 + 4", "${b}+$1"), "2+1, 4+30");
  EXPECT_TRUE(re->matches("3 + 4"));
  EXPECT_FALSE(re->matches("3 + 4 = 7"));
  auto ci = Regex::create("straße", Regex::kCaseInsensitive);
  EXPECT_TRUE(ci->matches("STRASSE") || ci->matches("STRAßE"));
  EXPECT_FALSE(Regex::create("(unclosed").ok());
  EXPECT_FALSE(Regex::create("a{2,1}").ok());
  // Invalid UTF-8 in the subject neither crashes nor shifts the offsets of what follows.
  const std::string bad = "x\xff\xfey 12+3";
  auto m = re->firstMatch(bad);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(bad), "12+3");
}

TEST(TextBreaksTest, SentencesInEnglishAndChinese) {
  const std::string en = "Dr. Smith arrived at 3.30 p.m. today. Was it late? Yes! ";
  auto s = pieces(en, sentenceRanges(en, "en"));
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[s.size() - 2], "Was it late? ");
  EXPECT_EQ(s.back(), "Yes! ");
  const std::string zh = "今天天气很好。我们去公园吧！你呢？";
  EXPECT_EQ(pieces(zh, sentenceRanges(zh, "zh")),
            (std::vector<std::string>{"今天天气很好。", "我们去公园吧！", "你呢？"}));
  EXPECT_TRUE(sentenceRanges("").empty());
}

TEST(TextBreaksTest, GraphemeClusters) {
  // e + combining acute, a flag (two regional indicators), a family emoji with joiners.
  const std::string text = "e\u0301🇫🇷👨‍👩‍👧a";
  EXPECT_EQ(pieces(text, graphemeClusterRanges(text)),
            (std::vector<std::string>{"e\u0301", "🇫🇷", "👨‍👩‍👧", "a"}));
}

TEST(TextBreaksTest, LastGraphemeClusterMatchesTheWholeSegmentation) {
  // Regional indicators pair from the start of their run, so the last one's cluster depends on
  // how many come before it.
  const std::string flags3 = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EE";
  for (const std::string& text : {std::string(), std::string("a"), std::string("ab\u0301"),
                                  flags3, "x" + flags3, std::string("👨‍👩‍👧"), std::string("a\r\n"),
                                  std::string("a\xFF")}) {
    const auto all = graphemeClusterRanges(text);
    EXPECT_EQ(lastGraphemeCluster(text), all.empty() ? TextRange{} : all.back()) << text;
  }
}

TEST(TextFoldingTest, NormalisationTrimmingAndCase) {
  struct Case {
    std::string in, nfc, nfkc, trimmed, lower, upper;
    std::size_t utf16;
  };
  const Case cases[] = {
      {"", "", "", "", "", "", 0},
      // Decomposed e + acute composes; the ligature only folds under compatibility.
      {"e\u0301\uFB01", "\u00E9\uFB01", "\u00E9fi", "e\u0301\uFB01", "e\u0301\uFB01",
       "E\u0301FI", 3},
      // Tab, no-break space, line separator and ideographic space are trimmed; the inner one stays.
      {"\t\u00A0 Tutor Bot\u2028\u3000\n", "\t\u00A0 Tutor Bot\u2028\u3000\n",
       "\t  Tutor Bot\u2028 \n", "Tutor Bot", "\t\u00A0 tutor bot\u2028\u3000\n",
       "\t\u00A0 TUTOR BOT\u2028\u3000\n", 15},
      // Root-locale casing: dotted capital I lower-cases to i + combining dot, dotless i stays.
      {"I\u0130\u0131", "I\u0130\u0131", "I\u0130\u0131", "I\u0130\u0131", "ii\u0307\u0131",
       "I\u0130I", 3},
      // Outside the BMP: two UTF-16 units; the sharp s upper-cases to SS.
      {"\U0001F600\u00DF", "\U0001F600\u00DF", "\U0001F600\u00DF", "\U0001F600\u00DF",
       "\U0001F600\u00DF", "\U0001F600SS", 3},
      // A stray byte reads as U+FFFD.
      {"a\xFF", "a\uFFFD", "a\uFFFD", "a\uFFFD", "a\uFFFD", "A\uFFFD", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized(c.in, NormalizationForm::NFC), c.nfc) << c.in;
    EXPECT_EQ(normalized(c.in, NormalizationForm::NFKC), c.nfkc) << c.in;
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.in), c.trimmed) << c.in;
    EXPECT_EQ(lowercased(c.in), c.lower) << c.in;
    EXPECT_EQ(uppercased(c.in), c.upper) << c.in;
    EXPECT_EQ(utf16Length(c.in), c.utf16) << c.in;
  }
}

TEST(TextFoldingTest, CanonicalEquivalence) {
  struct Case {
    std::string a, b;
    bool equivalent;
  };
  const Case cases[] = {
      {"", "", true},
      {"e\u0301", "\u00E9", true},
      // Combining marks of different classes commute; of the same class they do not.
      {"a\u0323\u0301", "a\u0301\u0323", true},
      {"a\u0301\u0300", "a\u0300\u0301", false},
      // Compatibility forms are not canonical ones.
      {"\uFB01", "fi", false},
      {"\u212B", "\u00C5", true},  // angstrom sign
      {"e", "\u00E9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equivalent) << c.a << " / " << c.b;
    EXPECT_EQ(canonicallyEquivalent(c.b, c.a), c.equivalent) << c.b << " / " << c.a;
  }
}

TEST(TextFoldingTest, CaseMappingIgnoresTheDefaultLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale saved = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(lowercased("I"), "i");
  EXPECT_EQ(uppercased("i"), "I");
  icu::Locale::setDefault(saved, status);
}

TEST(LocaleTest, DisplayNamesAndPreferredLanguages) {
  EXPECT_EQ(localeDisplayName("fr", "en"), "French");
  EXPECT_EQ(localeDisplayName("de", "de"), "Deutsch");
  EXPECT_EQ(localeDisplayName("ja", "fr"), "japonais");

  struct Case {
    const char *language, *lcAll, *lcMessages, *lang;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"fr_CA:fr:en", nullptr, nullptr, "fr_CA.UTF-8", {"fr-CA", "fr", "en"}},
      {nullptr, "de_DE.UTF-8@euro", "fr_FR", "en_US", {"de-DE"}},
      {"", "", "pt_BR.UTF-8", "en_US", {"pt-BR"}},
      {nullptr, nullptr, nullptr, "C.UTF-8", {"en"}},
      {"fr", nullptr, nullptr, "C", {"en"}},  // LANGUAGE is ignored in the C locale
      {nullptr, nullptr, nullptr, nullptr, {"en"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferredLanguagesFrom(c.language, c.lcAll, c.lcMessages, c.lang), c.expected)
        << (c.lang ? c.lang : "(null)");
  }
}

TEST(CalendarTest, DayArithmeticAcrossClockChanges) {
  using namespace std::chrono;
  auto utc = [](int y, unsigned m, unsigned d, int h, int min = 0) {
    return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min);
  };
  auto paris = Calendar::create("Europe/Paris");
  ASSERT_TRUE(paris.ok());
  // Clocks in Paris go forward on 29 March 2026: that day has 23 hours.
  const auto noonBefore = utc(2026, 3, 28, 11);                       // 12:00 CET
  EXPECT_EQ(paris->addingDays(noonBefore, 1), utc(2026, 3, 29, 10));  // 12:00 CEST
  EXPECT_EQ(paris->addingDays(utc(2026, 3, 29, 10), -1), noonBefore);
  EXPECT_EQ(paris->startOfDay(utc(2026, 3, 29, 10)), utc(2026, 3, 28, 23));
  EXPECT_EQ(paris->daysBetween(utc(2026, 3, 28, 22, 30), utc(2026, 3, 28, 23, 30)),
            1);  // 23:30 -> 00:30
  EXPECT_EQ(paris->daysBetween(utc(2026, 3, 28, 23, 30), utc(2026, 3, 28, 22, 30)), -1);
  EXPECT_EQ(paris->daysBetween(utc(2026, 1, 1, 12), utc(2026, 12, 31, 12)), 364);

  // The same instants in UTC fall on other days.
  auto utcCalendar = Calendar::create("UTC");
  EXPECT_EQ(utcCalendar->daysBetween(utc(2026, 3, 28, 22, 30), utc(2026, 3, 28, 23, 30)), 0);

  // Where midnight is skipped, the day starts at the first moment after the gap.
  auto saoPaulo = Calendar::create("America/Sao_Paulo");
  ASSERT_TRUE(saoPaulo.ok());
  EXPECT_EQ(saoPaulo->startOfDay(utc(2018, 11, 4, 14)), utc(2018, 11, 4, 3));

  EXPECT_FALSE(Calendar::create("Mars/Olympus_Mons").ok());
  EXPECT_FALSE(Calendar::current().timeZoneId().empty());
}

TEST(LanguageRecognizerTest, RecognisesCommonLanguages) {
  struct Case {
    const char* text;
    const char* language;
  };
  const Case cases[] = {
      {"The derivative of a function measures how its output changes when its input changes a "
       "little.",
       "en"},
      {"La dérivée d'une fonction mesure comment sa valeur change quand la variable change un peu.",
       "fr"},
      {"Die Ableitung einer Funktion beschreibt, wie sich ihr Wert ändert, wenn sich die Variable "
       "ändert.",
       "de"},
      {"La derivada de una función mide cómo cambia su valor cuando la variable cambia un poco.",
       "es"},
      {"関数の導関数は、入力が少し変わったときに出力がどれだけ変わるかを表します。", "ja"},
      {"函数的导数衡量的是当输入稍微变化时输出变化的程度。", "zh"},
  };
  LanguageRecognizer r;
  for (const auto& c : cases) {
    r.processString(c.text);
    EXPECT_EQ(r.dominantLanguage(), c.language) << c.text;
    auto h = r.languageHypotheses(3);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.front().first, c.language);
    double sum = 0;
    for (auto& [lang, p] : h) {
      EXPECT_GT(p, 0.0);
      sum += p;
    }
    EXPECT_LE(sum, 1.0 + 1e-9);
  }
  r.processString("");
  EXPECT_FALSE(r.dominantLanguage());
  r.processString("12345 !!! \xff\xfe");
  EXPECT_FALSE(r.dominantLanguage());
  EXPECT_TRUE(r.languageHypotheses(3).empty());
}

TEST(TextForms, DecomposesCanonically) {
  // Canonical decomposition splits precomposed letters and reorders marks by combining class, but
  // keeps compatibility characters (the ligature, the superscript) and invalid bytes as U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"caf\u00e9", "cafe\u0301"},
      {"\u1e69", "s\u0323\u0307"},
      {"s\u0307\u0323", "s\u0323\u0307"},
      {"\ufb01 \u00b2", "\ufb01 \u00b2"},
      {"\uac00", "\u1100\u1161"},
      {"a\xFF", "a\uFFFD"},
  };
  for (const auto& [in, nfd] : cases) {
    EXPECT_EQ(normalized(in, NormalizationForm::NFD), nfd) << in;
    EXPECT_EQ(normalized(nfd, NormalizationForm::NFC), normalized(in, NormalizationForm::NFC))
        << in;
  }
}

TEST(TextForms, NormalisesMapsCaseAndFoldsMarks) {
  struct Case {
    std::string in, nfc, nfkc, lower, upper, capital, folded;
  };
  for (const Case& c : std::vector<Case>{
           {"cafe\u0301", "caf\u00e9", "caf\u00e9", "cafe\u0301", "CAFE\u0301", "Cafe\u0301", "cafe"},
           {"\ufb01ne \u00b2", "\ufb01ne \u00b2", "fine 2", "\ufb01ne \u00b2", "FINE \u00b2",
            "Fine \u00b2", "\ufb01ne \u00b2"},
           {"hello wORLD", "hello wORLD", "hello wORLD", "hello world", "HELLO WORLD", "Hello World",
            "hello wORLD"},
           {"\u00c9COLE", "\u00c9COLE", "\u00c9COLE", "\u00e9cole", "\u00c9COLE", "\u00c9cole", "ECOLE"},
           {"", "", "", "", "", "", ""}}) {
    EXPECT_EQ(normalized(c.in, NormalizationForm::NFC), c.nfc) << c.in;
    EXPECT_EQ(normalized(c.in, NormalizationForm::NFKC), c.nfkc) << c.in;
    EXPECT_EQ(lowercased(c.in), c.lower) << c.in;
    EXPECT_EQ(uppercased(c.in), c.upper) << c.in;
    EXPECT_EQ(capitalized(c.in), c.capital) << c.in;
    EXPECT_EQ(foldingDiacritics(c.in), c.folded) << c.in;
  }
}

TEST(TextForms, NumericValuesAndLetters) {
  EXPECT_EQ(numericValue("7"), 7.0);
  EXPECT_EQ(numericValue("\u0663"), 3.0);   // Arabic-Indic three
  EXPECT_EQ(numericValue("\u00bd"), 0.5);   // one half
  EXPECT_EQ(numericValue("x"), std::nullopt);
  EXPECT_EQ(numericValue(""), std::nullopt);
  EXPECT_TRUE(isLetter("\u00e9"));
  EXPECT_TRUE(isLetter("\u4e2d"));
  EXPECT_FALSE(isLetter("'"));
  EXPECT_FALSE(isLetter("3"));
  // Alphabetic is wider than the letters: a Roman numeral and a circled letter count, a digit,
  // the apostrophe and a combining acute do not. White space is the property, not only ASCII.
  const std::tuple<std::string, bool, bool, bool> cases[] = {
      {"a", true, true, false},       {"\u2160", true, false, false},
      {"\u24b6", true, false, false}, {"3", false, false, false},
      {"'", false, false, false},     {"\u0301", false, false, false},
      {" ", false, false, true},      {"\u3000", false, false, true},
      {"\u00a0", false, false, true}, {"\u200b", false, false, false},
      {"", false, false, false},
  };
  for (const auto& [c, alphabetic, letter, space] : cases) {
    EXPECT_EQ(isAlphabetic(c), alphabetic) << c;
    EXPECT_EQ(isLetter(c), letter) << c;
    EXPECT_EQ(isWhiteSpace(c), space) << c;
  }
}

}  // namespace
}  // namespace kestro
