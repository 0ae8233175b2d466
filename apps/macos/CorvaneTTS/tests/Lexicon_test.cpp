#include "CorvaneTTS/Misaki/Lexicon.h"

#include <gtest/gtest.h>

#include "CorvaneTTS/tests/LexiconTestSupport.h"
#include "Platform/Foundation/Log.h"

namespace corvane {
namespace {

using testing::goldPhonemes;
using testing::lexiconFixtures;
using testing::token;

const Lexicon& us() {
  static const Lexicon l(false, lexiconFixtures());
  return l;
}
const Lexicon& gb() {
  static const Lexicon l(true, lexiconFixtures());
  return l;
}

constexpr std::optional<bool> kNone = std::nullopt;

struct WordCase {
  std::string text;
  std::optional<std::string_view> tag;
  std::optional<bool> futureVowel;
  bool futureTo;
  std::optional<std::string> phonemes;
  std::optional<int> rating;
};

void expectWords(const Lexicon& lexicon, const std::vector<WordCase>& cases) {
  for (const WordCase& c : cases) {
    const LexiconAnswer a = lexicon.phonemes(token(c.text, c.tag), TokenContext{c.futureVowel, c.futureTo});
    EXPECT_EQ(a.phonemes, c.phonemes) << c.text << " " << (c.tag ? *c.tag : "-");
    if (c.phonemes) {
      EXPECT_EQ(a.rating, c.rating) << c.text;
    }
  }
}

TEST(Lexicon, FixedRulesDependOnTagAndContext) {
  expectWords(us(), {
      {"the", {}, true, false, "ði", 4},
      {"the", {}, false, false, "ðə", 4},
      {"the", {}, kNone, false, "ðə", 4},
      {"THE", NLTagDeterminer, true, false, "ði", 4},
      {"to", {}, kNone, false, "tˈu", 4},
      {"to", {}, true, false, "tʊ", 4},
      {"To", {}, false, false, "tə", 4},
      {"TO", NLTagPreposition, false, false, "tə", 4},
      {"a", NLTagDeterminer, kNone, false, "ɐ", 4},
      {"A", {}, kNone, false, "ˈA", 4},
      {"am", {}, true, false, "ɐm", 4},
      {"am", {}, kNone, false, "ˈæm", 4},
      {"AM", NLTagNoun, kNone, false, "ˌAˈɛm", 3},
      {"an", {}, kNone, false, "ɐn", 4},
      {"I", NLTagPronoun, kNone, false, "ˌI", 4},
      {"by", NLTagAdverb, kNone, false, "bˈI", 4},
      {"by", NLTagPreposition, kNone, false, "bˈI", 4},
      {"in", NLTagPreposition, false, false, "ɪn", 4},
      {"in", NLTagPreposition, kNone, false, "ˈɪn", 4},
      {"vs.", NLTagPreposition, kNone, false, "vˈɜɹsəs", 4},
      {"used", NLTagVerb, kNone, true, "jˈust", 4},
      {"used", NLTagVerb, kNone, false, "jˈuzd", 4},
      {"used", NLTagNoun, kNone, true, "jˈuzd", 4},
      {"%", {}, kNone, false, "pəɹsˈɛnt", 4},
      {".", NLTagPunctuation, kNone, false, "dˌɑt", 4},
      {"U.S.A", {}, kNone, false, "jˌuˌɛsˈA", 3},
      {"abc.def", {}, kNone, false, std::nullopt, std::nullopt},
  });
}

TEST(Lexicon, DictionariesTagsAndCase) {
  expectWords(us(), {
      {"record", NLTagVerb, kNone, false, "ɹəkˈɔɹd", 4},
      {"record", NLTagNoun, kNone, false, "ɹˈɛkəɹd", 4},
      {"record", {}, kNone, false, "ɹˈɛkəɹd", 4},
      {"estimate", NLTagVerb, kNone, false, "ˈɛstəmˌAt", 4},
      // A null variant, like an entry of the wrong shape, leaves letter-by-letter reading.
      {"estimate", NLTagNoun, kNone, false, "ˌiˌɛstˌiˌIˌɛmˌAtˌiˈi", 3},
      {"read", {}, kNone, false, "ɹˈEd", 4},  // a "None" variant with nothing after it: "XX"
      {"read", {}, false, false, "ɹˈEd", 4},
      {"tomato", {}, kNone, false, "təmˈAɾO", 3},
      {"Cat", {}, kNone, false, "kˈæt", 4},
      {"CAT", NLTagNoun, kNone, false, "kˈæt", 4},
      {"paris", {}, kNone, false, "pˈɛɹɪs", 4},
      {"UPS", NLTagPersonalName, kNone, false, "jˌupˌiˈɛs", 3},
      {"ups", NLTagNoun, kNone, false, "ʌps", 4},
      {"straße", {}, kNone, false, "stɹˈɑs", 3},
      {"straßen", {}, kNone, false, std::nullopt, std::nullopt},
      {"caf\u00e9", {}, kNone, false, std::nullopt, std::nullopt},
      {"wish", {}, kNone, false, "dˌʌbəljuˌIˌɛsˈAʧ", 3},
      {"cat\u2019s", {}, kNone, false, "kˈæts", 4},
  });
}

TEST(Lexicon, StemsTakeTheirEndings) {
  expectWords(us(), {
      {"cats", {}, kNone, false, "kˈæts", 4},
      {"boxes", {}, kNone, false, "bˈɑksᵻz", 4},
      {"stories", {}, kNone, false, "stˈɔɹiz", 4},
      {"visited", {}, kNone, false, "vˈɪzɪɾᵻd", 4},
      {"running", {}, kNone, false, "ɹˈʌnɪŋ", 4},
      {"making", {}, kNone, false, "mˈAkɪŋ", 4},
      {"backing", {}, kNone, false, "bˈækɪŋ", 4},
      {"visiting", {}, kNone, false, "vˈɪzɪɾɪŋ", 4},
      {"hatted", {}, kNone, false, std::nullopt, std::nullopt},
      {"tomatoes", {}, kNone, false, "təmˈAɾOz", 3},
  });
  expectWords(gb(), {
      {"boxes", {}, kNone, false, "bˈɒksɪz", 4},
      {"visited", {}, kNone, false, "vˈɪzɪtɪd", 4},
      {"visiting", {}, kNone, false, "vˈɪzɪtɪŋ", 4},
      {"the", {}, kNone, false, "ðə", 4},
      {"cat", {}, kNone, false, "kˈat", 4},
      {"tomato", {}, kNone, false, "təmˈAɾO", 3},  // no British silver file: the American one
  });
  // British -ing adds nothing after a long vowel or schwa.
  EXPECT_EQ(gb().addIng(std::string("sˈɔː")), std::nullopt);
  EXPECT_EQ(us().addEd(std::string("t")), "tɪd");
  EXPECT_EQ(us().addS(std::string("")), std::nullopt);
}

TEST(Lexicon, ApplyStressAndPlaceMarks) {
  struct Case {
    std::optional<std::string> in;
    std::optional<double> stress;
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{{"ˈɛstəmˌAt", -2, "ɛstəmAt"},
                                         {"ˈɛstəmˌAt", -1, "ˌɛstəmAt"},
                                         {"ˈɛstəmˌAt", -0.5, "ˌɛstəmAt"},
                                         {"ˈɛstəmˌAt", 0, "ˌɛstəmAt"},
                                         {"ɛstəmˌAt", -0.5, "ɛstəmˌAt"},
                                         {"kæt", 2, "kˈæt"},
                                         {"kæt", 0.5, "kˌæt"},
                                         {"kæt", 0, "kˌæt"},
                                         {"kæt", 1, "kˌæt"},
                                         {"kæt", -0.5, "kæt"},
                                         {"ɛstəmˌAt", 1, "ɛstəmˈAt"},
                                         {"ɛstəmˌAt", 2, "ɛstəmˈAt"},
                                         {"kˈæt", 2, "kˈæt"},
                                         {"pst", 2, "pst"},
                                         {"kæt", std::nullopt, "kæt"},
                                         {std::nullopt, 2, std::nullopt}}) {
    EXPECT_EQ(Lexicon::applyStress(c.in, c.stress), c.out) << c.in.value_or("-") << " " << c.stress.value_or(99);
  }
  EXPECT_EQ(Lexicon::placeStressMarks("ˈstɹˌAt"), "stɹˈˌAt");
  EXPECT_EQ(Lexicon::placeStressMarks("kætˈ"), "kætˈ");
}

TEST(Lexicon, CaseVariantsKeepExistingKeys) {
  PronunciationDictionary d{{"cat", "a"}, {"Paris", "b"}, {"Cat", "c"}, {"x", "d"}, {"NASA", "e"}};
  const auto v = Lexicon::addCaseVariants(d);
  EXPECT_EQ(v.at("Cat"), "c");
  EXPECT_EQ(v.at("paris"), "b");
  EXPECT_FALSE(v.count("X"));
  EXPECT_FALSE(v.count("nasa"));
  EXPECT_EQ(v.size(), 6u);
}

TEST(Lexicon, BrokenDictionariesAreEmptyAndLogged) {
  kestro::LogCapture capture;
  const Lexicon broken(false, std::filesystem::path(KESTRO_TEST_DATA_DIR) / "broken");
  EXPECT_TRUE(broken.golds.empty());
  EXPECT_TRUE(broken.silvers.empty());
  const std::string text = capture.text();
  EXPECT_NE(text.find("us_gold.json"), std::string::npos) << text;
  EXPECT_NE(text.find("us_silver.json"), std::string::npos) << text;
  // Only fixed rules answer, and letters cannot be spelled.
  EXPECT_EQ(broken.phonemes(token("the"), {true, false}).phonemes, "ði");
  EXPECT_EQ(broken.phonemes(token("cat"), {}).phonemes, std::nullopt);
  EXPECT_EQ(broken.phonemes(token("U.S"), {}).phonemes, std::nullopt);
}

TEST(Lexicon, IsKnown) {
  struct Case {
    std::string word;
    bool known;
  };
  for (const Case& c : std::vector<Case>{{"cat", true},
                                         {"%", true},
                                         {"tomato", true},
                                         {"x", true},
                                         {"CAT", true},
                                         {"zXY", true},
                                         {"Zebra", false},
                                         {"zebra", false},
                                         {"caf\u00e9", false},
                                         {"a1", false},
                                         {"", false}}) {
    EXPECT_EQ(us().isKnown(c.word), c.known) << c.word;
  }
}

TEST(TreebankTags, ApproximateFromClassesAndWords) {
  struct Case {
    std::string_view tag;
    std::string word, treebank;
  };
  for (const Case& c : std::vector<Case>{{NLTagNoun, "Rome", "NNP"},
                                         {NLTagNoun, "Smiths", "NNPS"},
                                         {NLTagNoun, "cats", "NNS"},
                                         {NLTagNoun, "class", "NN"},
                                         {NLTagNoun, "", "NN"},
                                         {NLTagNoun, "3s", "NNP"},
                                         {NLTagVerb, "is", "VB"},
                                         {NLTagVerb, "been", "VBN"},
                                         {NLTagVerb, "walked", "VBD"},
                                         {NLTagVerb, "walks", "VBZ"},
                                         {NLTagVerb, "Being", "VBG"},
                                         {NLTagVerb, "did", "VBD"},
                                         {NLTagVerb, "taken", "VBN"},
                                         {NLTagVerb, "go", "VB"},
                                         {NLTagAdjective, "bigger", "JJR"},
                                         {NLTagAdjective, "biggest", "JJS"},
                                         {NLTagAdverb, "how", "WRB"},
                                         {NLTagAdverb, "quickly", "RB"},
                                         {NLTagPronoun, "'s", "POS"},
                                         {NLTagPronoun, "whose", "WP$"},
                                         {NLTagPronoun, "who", "WP"},
                                         {NLTagPronoun, "their", "PRP$"},
                                         {NLTagPronoun, "they", "PRP"},
                                         {NLTagDeterminer, "which", "WDT"},
                                         {NLTagDeterminer, "the", "DT"},
                                         {NLTagPreposition, "to", "TO"},
                                         {NLTagPreposition, "of", "IN"},
                                         {NLTagConjunction, "because", "IN"},
                                         {NLTagConjunction, "and", "CC"},
                                         {NLTagParticle, "To", "TO"},
                                         {NLTagParticle, "up", "RP"},
                                         {NLTagNumber, "3", "CD"},
                                         {NLTagPunctuation, ",", ","},
                                         {NLTagSentenceTerminator, "?", "."},
                                         {NLTagOtherPunctuation, ";", ":"},
                                         {NLTagPunctuation, "\u201c", "``"},
                                         {NLTagPunctuation, "\u201d", "''"},
                                         {NLTagPunctuation, "{", "("},
                                         {NLTagPunctuation, "]", ")"},
                                         {NLTagPunctuation, "\u2014", ":"},
                                         {NLTagDash, "\u2014", "FW"},
                                         {NLTagPunctuation, "*", "."},
                                         {NLTagOpenQuote, "'", "``"},
                                         {NLTagCloseParenthesis, ")", ")"},
                                         {NLTagWhitespace, " ", "XX"},
                                         {NLTagPlaceName, "Rome", "NNP"},
                                         {NLTagOtherWord, "$", "FW"},
                                         {"Unknown", "x", "XX"}}) {
    EXPECT_EQ(Lexicon::treebankTag(c.tag, c.word), c.treebank) << c.tag << " " << c.word;
  }
  EXPECT_EQ(Lexicon::parentTag(std::nullopt, "run"), "XX");
  EXPECT_EQ(Lexicon::parentTag(std::string(NLTagNumber), "3"), "XX");
  EXPECT_EQ(Lexicon::parentTag(std::string(NLTagVerb), "runs"), "VERB");
  EXPECT_EQ(Lexicon::parentTag(std::string(NLTagNoun), "runs"), "NOUN");
  EXPECT_EQ(Lexicon::parentTag(std::string(NLTagAdverb), "fast"), "ADV");
  EXPECT_EQ(Lexicon::parentTag(std::string(NLTagAdjective), "fast"), "ADJ");
  EXPECT_TRUE(Lexicon::isPersonalPronoun(NLTagPronoun, "Themselves"));
  EXPECT_FALSE(Lexicon::isPersonalPronoun(NLTagPronoun, "who"));
  EXPECT_FALSE(Lexicon::isPersonalPronoun(NLTagNoun, "it"));
  EXPECT_TRUE(Lexicon::isProperNameTag(NLTagOrganizationName));
  EXPECT_FALSE(Lexicon::isProperNameTag(NLTagNoun));
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NumberCase {
  std::string word;
  bool head;
  std::optional<std::string> currency;
  std::string flags;
  std::optional<std::string> words;  // read through the gold fixture; none: no answer
  std::string suffix = "";           // phonemes appended to the last word
};

TEST(LexiconNumbers, ReadsNumbersMoneyAndEndings) {
  const std::string nines(20, '9');
  const std::vector<NumberCase> cases{
      {"1990", true, {}, "", "nineteen ninety"},
      {"1990", false, {}, "", "nineteen ninety"},
      {"1990", true, "$", "", "one thousand nine hundred ninety", " dˈɑləɹz"},
      {"20245", false, {}, "", "two zero two four five"},
      {"305", false, {}, "", "three O five"},
      {"350", false, {}, "", "three fifty"},
      {"300", false, {}, "", "three hundred"},
      {"1,234", false, {}, "", "one two three four"},
      {"1.5", true, {}, "", "one point five"},
      {".75", true, {}, "", "point seven five"},
      {"1.2.3", true, {}, "", "one two three"},
      {"1.05", false, {}, "", "one zero five"},
      {"5.00", true, "$", "", "five", " dˈɑləɹz"},
      {"1.01", true, "$", "", "one dollar and one cent"},
      {"0.50", true, "$", "", "fifty", " sˈɛnts"},
      {"1.50", true, "£", "", "one pound and fifty pence"},
      {"21st", true, {}, "", "twenty First"},
      {"2nd", true, {}, "", "Second"},
      {"1990s", true, {}, "", "nineteen ninety", "z"},
      {"-5", true, {}, "", "minus five"},
      {"105", true, {}, "", "one hundred five"},
      {"105", true, {}, "n", "one hundred five"},
      {"105", true, {}, "&", "one hundred and five"},
      {"105", true, {}, "&n", "one hundred and five"},
      {"100", true, {}, "a", "ə hundred"},
      {"1", true, {}, "a", "one"},
      {"12345678901234567890123.5", true, {}, "",
       "one two three four five six seven eight nine zero one two three four five six seven eight "
       "nine zero one two three point five"},
      {"1.2.3" + std::string(22, '0'), true, {}, "", "one two three" + repeated(" zero", 22)},
      {"9223372036854775807", true, {}, "",
       "nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion "
       "thirty-six billion eight hundred fifty-four million seven hundred seventy-five thousand "
       "eight hundred seven"},
      {nines, true, {}, "", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    const LexiconAnswer a = us().numberPhonemes(c.word, c.currency, c.head, c.flags);
    if (!c.words) {
      EXPECT_EQ(a.phonemes, std::nullopt) << c.word;
      continue;
    }
    // Hyphenated words are looked up part by part.
    std::string words = *c.words;
    for (auto& ch : words)
      if (ch == '-') ch = ' ';
    std::string expected = testing::goldPhonemes(words);
    if (c.flags == "n") expected = testing::goldPhonemes("one hundred") + "ən " + testing::goldPhonemes("five");
    if (c.flags == "a" && c.word == "100") expected = "ə " + testing::goldPhonemes("hundred");
    if (c.words == "three O five") expected = testing::goldPhonemes("three") + " O " + testing::goldPhonemes("five");
    // "point" is said without stress.
    if (auto at = expected.find("pˈYnt"); at != std::string::npos) expected.replace(at, std::string("pˈYnt").size(), "pYnt");
    EXPECT_EQ(a.phonemes, expected + c.suffix) << c.word;
    EXPECT_EQ(a.rating, 4) << c.word;
  }
}

TEST(LexiconNumbers, RecognisesNumbersAndAmounts) {
  struct Case {
    std::string word;
    bool head, number;
  };
  for (const Case& c : std::vector<Case>{{"1990s", true, true},
                                         {"21st", false, true},
                                         {"1,234.5", true, true},
                                         {"-5", true, true},
                                         {"-5", false, false},
                                         {"3'd", true, true},
                                         {"\u0663", true, true},
                                         {"12ab", true, false},
                                         {"abc", true, false},
                                         {"1-2", true, false}}) {
    EXPECT_EQ(us().looksLikeNumber(c.word, c.head), c.number) << c.word << " " << c.head;
  }
  for (auto [word, amount] : std::vector<std::pair<std::string, bool>>{
           {"5", true}, {"5.25", true}, {"5.250", false}, {"5.000", true}, {"1.2.3", false}, {".", false}}) {
    EXPECT_EQ(Lexicon::isCurrencyAmount(word), amount) << word;
  }
  EXPECT_TRUE(Lexicon::allDigits("\u0663\u0664"));
  EXPECT_FALSE(Lexicon::allDigits(""));

  // Through a token: the currency follows a word answer too, and markup stress applies last.
  MToken five = token("5");
  five._.currency = "$";
  EXPECT_EQ(us().phonemes(five, {}).phonemes, "fˈIv dˈɑləɹz");
  MToken cat = token("cat");
  cat._.currency = "£";
  cat._.stress = -2;
  EXPECT_EQ(us().phonemes(cat, {}).phonemes, "kæt pWndz");
}

}  // namespace
}  // namespace corvane
