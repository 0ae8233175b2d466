#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/VoxtralTTSText/VoxtralTTSTextProcessor.h"
#include "CorvaneTTS/tests/FixtureSupport.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Processor = VoxtralTTSTextProcessor;

std::string voxtralSanitizeError(const std::string& text) {
  try {
    Processor::sanitize(text);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(VoxtralTTSText, SanitiserExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello", "Hello."},
      {"Is it?", "Is it?"},
      {"Use `ls` here.", "Use ls here."},
      {"See [the docs](x)", "See the docs."},
      {"Go to https://example.com/a?b now", "Go to link now."},
      {"Go to <https://example.com> now", "Go to link now."},
      {"![](pic.png) and ![ a cat ](c.png)", "image and a cat."},
      {"Costs $5 and $7.25", "Costs five dollars and seven twenty-five."},
      {"Costs \u20ac5 and $7.25", "Costs five euros and seven dollars and twenty-five cents."},
      {"2,500 people", "2,500 people."},
      {"1,500,000 people", "one million five hundred thousand people."},
      {"1500000 people", "1500000 people."},
      {"a (5%) rise", "a (5%) rise."},
      {"a (roughly x >= 3) case", "a\u2014roughly x greater than or equal to 3\u2014case."},
      {"well - maybe", "well \u2014 maybe."},
      {"range 3 - 5", "range 3 - 5."},
      {"cost - $5", "cost \u2014 five dollars."},  // spelled out before the dash rule
      {"cost - $1000000000000000000", "cost - $1000000000000000000."},
      {"&lt;b&gt;bold&lt;/b&gt;", "bold."},
      {"&#128;", "\u20ac."},
      {"a&#0;b", "ab."},
      {"&#xD800;", "\ufffd."},
      {"a&#9;b", "a b."},
      {"Wait!!!", "Wait!"},
      {"so....", "so..."},
      {"```\ncode\n```", "Code example omitted."},
      {"# Title\n- item one\n2. item two\n> quoted", "Title item one item two quoted."},
      {"a<br/>b<BR>c", "a b c."},
      {"zero\u200bwidth", "zerowidth."},
      {"x -- y", "x \u2014 y."},
      {"non\u2011breaking", "non-breaking."},
      {"(N/A)", "\u2014not available\u2014."},
      {"t (#3 in 20ms)", "t\u2014number 3 in 20 milliseconds\u2014."},
      {"\u00bfQu\u00e9?", "\u00bfQu\u00e9?"},
      {"\u3053\u3093\u306b\u3061\u306f\u3002", "\u3053\u3093\u306b\u3061\u306f\u3002"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Processor::sanitize(in), out) << in;
  EXPECT_EQ(voxtralSanitizeError("   "), "Invalid input: Voxtral speech input is empty after sanitization");
  EXPECT_EQ(voxtralSanitizeError("<p></p>"), "Invalid input: Voxtral speech input is empty after sanitization");
}

TEST(VoxtralTTSText, CharacterReferences) {
  const std::pair<std::string, std::string> cases[] = {
      {"&amp;", "&"},       {"&ampx", "&x"},          {"&nosuchname;", "&nosuchname;"},
      {"&#x41;", "A"},      {"&#65", "A"},            {"&#x110000;", "\ufffd"},
      {"&#99999999999;", "\ufffd"},                   {"&#x81;", "\xc2\x81"},
      {"&#x9f;", "\u0178"}, {"&#x7f;", ""},           {"&#xFFFE;", ""},
      {"&#xFDD0;", ""},     {"&#13;", "\r"},          {"&notin;", "\u2209"},
      {"&notit;", "\u00acit;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Processor::decodeCharacterReferences(in), out) << in;
  const auto& table = htmlNamedCharacterReferences();
  EXPECT_EQ(table.size(), 2231u);
  std::size_t legacy = 0;
  for (const auto& [name, text] : table) legacy += !name.ends_with(";");
  EXPECT_EQ(legacy, 106u);
  EXPECT_EQ(table.at("amp;"), "&");
  EXPECT_EQ(table.at("NotNestedGreaterGreater;"), "\u2aa2\u0338");
}

TEST(VoxtralTTSText, NumbersAndCurrency) {
  const std::tuple<std::string, bool, std::optional<std::string>> currency[] = {
      {"$12.50", true, "twelve fifty"},
      {"$12.05", true, "twelve oh five"},
      {"\u20ac12.50", false, "twelve euros and fifty cents"},
      {"\u00a31.01", false, "one pound and one penny"},
      {"$0.99", false, "ninety-nine cents"},
      {"$5", false, "five dollars"},
      {"$1.00", false, "one dollar"},
      {"\u00a51000", false, "one thousand yen"},
      {"\u00a51.5", false, "one point five yen"},
      {"\u00a51.0", false, "one yen"},
      {"$0", false, "zero dollars"},
      {"$2.345", false, "two point three-four-five dollars"},
      {"$1.234", false, "one point two-three-four dollar"},
      {"$1,105", false, "one thousand one hundred and five dollars"},
      {"$1,105", true, "one thousand one hundred five dollars"},
      {"$1000000000000000000", false, std::nullopt},
      {"5", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& [in, shortForm, out] : currency)
    EXPECT_EQ(Processor::currencyWords(in, shortForm), out) << in;
  EXPECT_EQ(Processor::numberWords("1,000,000.25", true), "one million point two-five");
  EXPECT_EQ(Processor::numberWords("-1,200,000", true), "negative one million two hundred thousand");
  EXPECT_EQ(Processor::numberWords("1.2.3", true), std::nullopt);
  EXPECT_EQ(Processor::integerWords(1000205, true), "one million two hundred and five");
  EXPECT_EQ(Processor::integerWords(115, true), "one hundred fifteen");
  EXPECT_EQ(Processor::integerWords(1234, false), "one thousand two hundred thirty-four");
  EXPECT_EQ(Processor::integerWords(999'999'999'999'999'999ULL, false).substr(0, 32),
            "nine hundred ninety-nine quadril");
  EXPECT_EQ(Processor::wordsBelowThousand(0, true), "zero");
  EXPECT_EQ(Processor::wordsBelowThousand(90, true), "ninety");
  EXPECT_EQ(Processor::wordsBelowThousand(300, true), "three hundred");
  EXPECT_EQ(Processor::wordsBelowThousand(342, true), "three hundred and forty-two");
  // Arabic-Indic and Devanagari digits read as ASCII ones; other numerals stay.
  EXPECT_EQ(Processor::asciiDigits("\u0661\u0662 \u0967 \u00bd"), "12 1 \u00bd");
  EXPECT_EQ(Processor::spellNumbers("x1,234,567 -2,000,000"), "x1,234,567 negative two million");
}

class VoxtralTTSTextFolder : public ::testing::Test {
 protected:
  fs::path folder = fs::temp_directory_path() / ("voxtral_text_" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(folder); }
  void TearDown() override { fs::remove_all(folder); }
  void write(const std::string& json) { std::ofstream(folder / "tekken.json") << json; }
};

TEST_F(VoxtralTTSTextFolder, MetadataAndPrompt) {
  const fs::path nested = testing::generatedFixtures("voxtral_tts_reference") / "nested";
  Processor p(nested);
  EXPECT_EQ(p.voiceLengths, (std::map<std::string, std::int64_t>{{"b", 3}, {"casual_male", 4}}));
  EXPECT_EQ(p.special.at("[AUDIO]"), 24);
  EXPECT_FALSE(p.special.count(""));  // the entry whose text is a number is skipped
  const std::vector<int> ids = p.encode("Hi", "b", false);
  EXPECT_EQ(ids, (std::vector<int>{1, 25, 24, 24, 24, 26, 'H' + 32, 'i' + 32, 27, 25}));
  // The sanitised text is what is encoded.
  EXPECT_EQ(p.encode("Hi", "b", true).size(), ids.size() + 1);

  const auto error = [&](const std::string& text, const std::string& voice, bool sanitize) {
    try {
      p.encode(text, voice, sanitize);
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(error("", "nobody", true), "Invalid input: Unknown Voxtral voice: nobody");
  EXPECT_EQ(error("   ", "b", false), "Invalid input: Voxtral speech input is empty");
  EXPECT_EQ(error("   ", "b", true), "Invalid input: Voxtral speech input is empty after sanitization");

  // Missing metadata in its several forms.
  const std::string tokens =
      R"("vocab": [{"token_bytes": "YQ=="}], "config": {"default_num_special_tokens": 30},
         "special_tokens": [{"rank": 1, "token_str": "<s>"}, {"rank": 25, "token_str": "[BEGIN_AUDIO]"},
                            {"rank": 24, "token_str": "[AUDIO]"}, {"rank": 26, "token_str": "[NEXT_AUDIO_TEXT]"},
                            {"rank": 27, "token_str": "[REPEAT_AUDIO_TEXT]"}])";
  const std::string metadata[] = {
      "{" + tokens + "}",
      "{" + tokens + R"(, "audio": {"voice_num_audio_tokens": {}}})",
      "{" + tokens + R"(, "audio": {"voice_num_audio_tokens": {"a": 0}}})",
      "{" + tokens + R"(, "audio": {"voice_num_audio_tokens": {"a": "3"}}})",
      "{" + tokens + R"(, "audio": {"voice_num_audio_tokens": {"a": 100000000000}}})",
      R"({"vocab": [], "audio": {"voice_num_audio_tokens": {"a": 3}}})",
  };
  for (const auto& json : metadata) {
    write(json);
    try {
      Processor q(folder);
      ADD_FAILURE() << json;
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid input: Voxtral tekken.json is missing speech metadata");
    }
  }
  write("{" + tokens + R"(, "audio": {"voice_num_audio_tokens": {"a": 2}}})");
  EXPECT_EQ(Processor(folder).encode("a", "a", false).size(), 8u);
  write("not json");
  EXPECT_ANY_THROW(Processor q(folder));
  fs::remove(folder / "tekken.json");
  EXPECT_ANY_THROW(Processor q(folder));
}

}  // namespace
}  // namespace corvane
