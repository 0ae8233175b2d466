#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kestro/Voice/SpeechScript.h"
#include "Platform/Foundation/Text.h"
#include "Platform/UI/Localization.h"

namespace kestro {
namespace {

using Lang = SpeechScript::Language;

std::size_t characters(const std::string& s) { return graphemeClusterRanges(s).size(); }

std::vector<std::size_t> lengths(const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(characters(p));
  return out;
}

// A sentence of exactly `n` characters: a capital, small letters, then a full stop.
std::string sentence(std::size_t n, char letter) {
  return std::string(1, static_cast<char>(letter - 'a' + 'A')) + std::string(n - 2, letter) + ".";
}

class InterfaceLanguage {
 public:
  explicit InterfaceLanguage(const std::string& language)
      : saved_(ui::StringTable::shared().language()) {
    ui::StringTable::shared().setLanguage(language);
  }
  ~InterfaceLanguage() { ui::StringTable::shared().setLanguage(saved_); }

 private:
  std::string saved_;
};

TEST(SpeechScriptTest, ScriptOfAnAnswer) {
  SpeechScript area("The area is $x^2$", Lang::english);
  EXPECT_EQ(area.chunks, std::vector<std::string>{"The area is x squared."});
  EXPECT_EQ(area.language, Lang::english);

  SpeechScript french("La solution est $x \\leq 3$, puis on vérifie le résultat dans l'équation "
                      "de départ avant de conclure.");
  EXPECT_EQ(french.language, Lang::french);
  ASSERT_EQ(french.chunks.size(), 1u);
  EXPECT_EQ(french.chunks[0],
            "La solution est x est inférieur ou égal à 3, puis on vérifie le résultat dans "
            "l'équation de départ avant de conclure.");

  SpeechScript empty("");
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(empty.language, Lang::english);
  {
    InterfaceLanguage fr("fr");
    EXPECT_EQ(SpeechScript("```\ncode only\n```").language, Lang::french);
  }
}

TEST(SpeechScriptTest, DetectsTheSixLanguagesAndOthers) {
  struct Case {
    const char* text;
    Lang language;
  };
  const Case cases[] = {
      {"First we write the equation, then we move every term to the left side and simplify.",
       Lang::english},
      {"Nous allons résoudre cette équation ensemble : il faut d'abord isoler la variable, puis "
       "vérifier que la solution trouvée est correcte.",
       Lang::french},
      {"Zuerst schreiben wir die Gleichung, dann bringen wir jeden Term auf die linke Seite.",
       Lang::german},
      {"Primero escribimos la ecuación, luego pasamos cada término al lado izquierdo y "
       "simplificamos.",
       Lang::spanish},
      {"Primeiro escrevemos a equação, depois passamos cada termo para o lado esquerdo e "
       "simplificamos.",
       Lang::portuguese},
      {"Prima scriviamo l'equazione, poi spostiamo ogni termine a sinistra e semplifichiamo.",
       Lang::italian},
      {"Najpierw zapisujemy równanie, potem przenosimy każdy wyraz na lewą stronę i upraszczamy.",
       Lang::other},
      {"أولاً نكتب المعادلة، ثم ننقل كل حد إلى الطرف الأيسر ونبسط.", Lang::other},
  };
  for (const auto& c : cases) EXPECT_EQ(SpeechScript::detectLanguage(c.text), c.language) << c.text;
  EXPECT_EQ(SpeechScript::detectLanguage(""), Lang::english);
  InterfaceLanguage fr("fr");
  EXPECT_EQ(SpeechScript::detectLanguage(""), Lang::french);
  EXPECT_EQ(SpeechScript::detectLanguage("12 + 7"), Lang::french);
}

TEST(SpeechScriptTest, MathWordsPerLanguage) {
  EXPECT_FALSE(MathWords::forLanguage(Lang::other));
  struct Case {
    Lang language;
    const char* over;
    const char* equals;
  };
  const Case cases[] = {{Lang::english, "over", "equals"},    {Lang::french, "sur", "égale"},
                        {Lang::german, "durch", "gleich"},    {Lang::spanish, "entre", "es igual a"},
                        {Lang::portuguese, "sobre", "igual a"}, {Lang::italian, "fratto", "uguale a"}};
  for (const auto& c : cases) {
    auto words = MathWords::forLanguage(c.language);
    ASSERT_TRUE(words);
    EXPECT_EQ(words->over, c.over);
    EXPECT_EQ(words->equals, c.equals);
  }
  // Each language reads the same line in its own words.
  struct Line {
    Lang language;
    const char* spoken;
  };
  const Line lines[] = {
      {Lang::english, "1 over 2 times x squared equals y."},
      {Lang::french, "1 sur 2 fois x au carré égale y."},
      {Lang::german, "1 durch 2 mal x hoch zwei gleich y."},
      {Lang::spanish, "1 entre 2 por x al cuadrado es igual a y."},
      {Lang::portuguese, "1 sobre 2 vezes x ao quadrado igual a y."},
      {Lang::italian, "1 fratto 2 per x al quadrato uguale a y."},
  };
  for (const auto& l : lines)
    EXPECT_EQ(SpeechScript(R"($\frac{1}{2} \cdot x^2 = y$)", l.language).chunks,
              std::vector<std::string>{l.spoken});
}

TEST(SpeechScriptTest, LongSentencesSplitAtCommasThenSpaces) {
  // Comma at character 200 of 300.
  std::string commaAt200 = std::string(199, 'a') + ", " + std::string(99, 'b');
  ASSERT_EQ(characters(commaAt200), 300u);
  auto pieces = SpeechScript::splitLongSentence(commaAt200);
  ASSERT_EQ(lengths(pieces), (std::vector<std::size_t>{200, 99}));
  EXPECT_EQ(pieces[0].back(), ',');

  // No comma: cut before the last space within the first 280 characters.
  std::string words;
  while (characters(words) < 600) words += "word ";
  words += "end";
  pieces = SpeechScript::splitLongSentence(words);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(lengths(pieces), (std::vector<std::size_t>{279, 279, 43}));
  EXPECT_EQ(pieces[1].substr(0, 4), "word");

  // Neither: a hard cut at 280 characters, counted as the reader sees them (é as e + accent).
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "e\xCC\x81";
  pieces = SpeechScript::splitLongSentence(accented);
  EXPECT_EQ(lengths(pieces), (std::vector<std::size_t>{280, 20}));

  EXPECT_EQ(SpeechScript::splitLongSentence(std::string(280, 'x')).size(), 1u);
  EXPECT_TRUE(SpeechScript::splitLongSentence("").empty());
}

TEST(SpeechScriptTest, ChunksStartShortThenGrow) {
  const std::string s1 = sentence(50, 'a'), s2 = sentence(50, 'b'), s3 = sentence(50, 'c'),
                    s4 = sentence(50, 'd'), s5 = sentence(50, 'e');
  auto three = SpeechScript::chunked(s1 + " " + s2 + " " + s3);
  EXPECT_EQ(three, (std::vector<std::string>{s1 + " " + s2, s3}));
  auto five = SpeechScript::chunked(s1 + " " + s2 + " " + s3 + " " + s4 + " " + s5);
  EXPECT_EQ(lengths(five), (std::vector<std::size_t>{101, 152}));
  // A sixth would pass 280 and starts the third chunk.
  auto six = SpeechScript::chunked(s1 + " " + s2 + " " + s3 + " " + s4 + " " + s5 + " " +
                                   sentence(50, 'f') + " " + sentence(80, 'g'));
  EXPECT_EQ(lengths(six), (std::vector<std::size_t>{101, 203, 80}));
  // A first sentence longer than 120 characters is a chunk of its own.
  auto longFirst = SpeechScript::chunked(sentence(150, 'a') + " " + sentence(10, 'b'));
  EXPECT_EQ(lengths(longFirst), (std::vector<std::size_t>{150, 10}));
  EXPECT_TRUE(SpeechScript::chunked("").empty());
  EXPECT_TRUE(SpeechScript::chunked(" \n ").empty());
}

}  // namespace
}  // namespace kestro

#include "Kestro/Chat/ReplyLanguage.h"

namespace kestro {
namespace {

TEST(ReplyLanguageNamesTest, TitlesAndInlineNamesFollowTheInterface) {
  struct Case {
    const char* interface;
    ReplyLanguage::Value language;
    const char* title;
    const char* inlineName;
  };
  const Case cases[] = {
      {"en", ReplyLanguage::french, "French", "French"},
      {"en", ReplyLanguage::japanese, "Japanese", "Japanese"},
      {"fr", ReplyLanguage::english, "Anglais", "anglais"},
      {"fr", ReplyLanguage::german, "Allemand", "allemand"},
      {"fr", ReplyLanguage::chinese, "Chinois", "chinois"},
  };
  for (const auto& c : cases) {
    InterfaceLanguage ui(c.interface);
    EXPECT_EQ(ReplyLanguage(c.language).title(), c.title);
    EXPECT_EQ(ReplyLanguage(c.language).inlineName(), c.inlineName);
  }
  InterfaceLanguage en("en");
  EXPECT_EQ(ReplyLanguage(ReplyLanguage::automatic).title(), "Automatic");
  EXPECT_EQ(ReplyLanguage(ReplyLanguage::automatic).inlineName(), "Automatic");
}

}  // namespace
}  // namespace kestro
