#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CorvaneTTS/IndexTTS/IndexTTSTextNormalizer.h"

namespace corvane {
namespace {

using IndexTextNorm = IndexTTSTextNormalizer;

TEST(IndexTTSText, NormalizesEveryExample) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"I have $1,234 and it's 5 o'clock.",
       "I have one thousand two hundred thirty four dollars and it is five o'clock."},
      {"pay $1", "pay one dollar"},
      {"pay $0", "pay zero dollars"},
      {"pay $1.50", "pay one hundred fifty dollars"},
      {"call 5 5 5 1 2 3 4", "call five five five one two three four"},
      {"add 10 20", "add ten twenty"},
      {"play mp3 in 3d", "play mp3 in 3d"},
      {"the bit's value", "the bit is value"},
      {"What's THAT's", "What is THAT is"},
      {"call 12345678901234567890 now", "call 12345678901234567890 now"},
      {"hello   world  ", "hello world"},
      {"  lead\tand\nlines", "lead and lines"},
      {"wait... (yes) [no] \"quoted\": a;b", "wait\xE2\x80\xA6 'yes' 'no' 'quoted', a,b"},
      // The Chinese path: no spelling out, only the trailing whitespace goes.
      {"A1 grade 5", "A1 grade 5"},
      {"123", "123"},
      {"$5", ".5"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82",
       "\xE4\xBD\xA0\xE5\xA5\xBD,\xE4\xB8\x96\xE7\x95\x8C."},
      {"\xE4\xBD\xA0\xE5\xA5\xBD   \xE4\xB8\x96  ", "\xE4\xBD\xA0\xE5\xA5\xBD   \xE4\xB8\x96"},
      {"wo3 xue2 xi2", "wo3 XVE2 XI2"},
      {"qiu2 j\xC3\xBC"
       "3",
       "QIU2 JV3"},
      {"L\xC3\xBC"
       "4",
       "L\xC3\xBC"
       "4"},
      {"abc@example.com", "abc@example.com"},
      {"it's 5 a.b@example.com", "it is five a.b@example.com"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(IndexTextNorm::normalize(in), out) << in;
}

TEST(IndexTTSText, SpacesOutCJKAndUppercasesTheRest) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"\xE4\xBD\xA0\xE5\xA5\xBD,\xE4\xB8\x96\xE7\x95\x8C.", true,
       "\xE4\xBD\xA0 \xE5\xA5\xBD , \xE4\xB8\x96 \xE7\x95\x8C ."},
      {"L\xC3\xBC"
       "4",
       true,
       "L\xC3\x9C"
       "4"},
      {"stra\xC3\x9F"
       "e caf\xC3\xA9",
       true, "STRASSE CAF\xC3\x89"},
      {"abc\xE4\xB8\xAD\xE6\x96\x87", false, "abc \xE4\xB8\xAD \xE6\x96\x87"},
      {"  a\xE3\x80\x80"
       "b\t ",
       true, "A B"},
      {"\xF0\xA0\x80\x80x", true, "\xF0\xA0\x80\x80 X"},
  };
  for (const auto& [in, upper, out] : cases)
    EXPECT_EQ(IndexTextNorm::tokenizeByCJKChar(in, upper), out) << in;
}

TEST(IndexTTSText, SpellsNumbersInUpToFiveGroups) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "zero"},
      {-5, ""},
      {7, "seven"},
      {13, "thirteen"},
      {42, "forty two"},
      {90, "ninety"},
      {115, "one hundred fifteen"},
      {1001, "one thousand one"},
      {1000000, "one million"},
      {999999999999999,
       "nine hundred ninety nine trillion nine hundred ninety nine billion nine hundred ninety "
       "nine million nine hundred ninety nine thousand nine hundred ninety nine"},
      {1000000000000000, ""},
  };
  for (const auto& [n, words] : cases) EXPECT_EQ(IndexTextNorm::numberToWords(n), words) << n;
  EXPECT_EQ(IndexTextNorm::threeDigitsToWords(0), "");
  EXPECT_EQ(IndexTextNorm::integerToWords("1,234"), "one thousand two hundred thirty four");
  EXPECT_EQ(IndexTextNorm::integerToWords("12345678901234567890"), "12345678901234567890");
  EXPECT_EQ(IndexTextNorm::spacedDigitsToWords("1 2 3"), "one two three");
  EXPECT_EQ(IndexTextNorm::dollarsToWords("$ "), "$ ");
  // Digits of another script are numbers but do not parse.
  EXPECT_EQ(IndexTextNorm::integerToWords("\xD9\xA3"), "\xD9\xA3");
  EXPECT_EQ(IndexTextNorm::numberCharacters("1\xC2\xBD, 2.5 -3"),
            "1\xC2\xBD"
            "253");
}

TEST(IndexTTSText, ReplacesSymbolsInOnePassWithEarlierRowsFirst) {
  EXPECT_EQ(IndexTextNorm::englishReplacements().size(), 34u);
  EXPECT_EQ(IndexTextNorm::chineseReplacements().size(), 35u);
  EXPECT_EQ(IndexTextNorm::chineseReplacements().front(),
            (std::pair<std::string, std::string>{"$", "."}));
  // Row 4 takes each full-width comma before row 13 can see three of them.
  EXPECT_EQ(IndexTextNorm::replaceSymbols("\xEF\xBC\x8C\xEF\xBC\x8C\xEF\xBC\x8C",
                                          IndexTextNorm::englishReplacements()),
            ",,,");
  EXPECT_EQ(IndexTextNorm::replaceSymbols("a...b,,,c", IndexTextNorm::englishReplacements()),
            "a\xE2\x80\xA6"
            "b\xE2\x80\xA6"
            "c");
  // Output is never scanned again: "……" becomes one ellipsis, not a further replacement.
  EXPECT_EQ(IndexTextNorm::replaceSymbols("\xE2\x80\xA6\xE2\x80\xA6\xE2\x80\xA6",
                                          IndexTextNorm::englishReplacements()),
            "\xE2\x80\xA6\xE2\x80\xA6");
  // A cluster that only starts with a table entry is not matched ("\r\n" is one character).
  EXPECT_EQ(IndexTextNorm::replaceSymbols("a\r\nb", IndexTextNorm::englishReplacements()),
            "a\r\nb");
  EXPECT_EQ(IndexTextNorm::replaceSymbols("e\xCC\x81:", IndexTextNorm::englishReplacements()),
            "e\xCC\x81,");
  EXPECT_EQ(IndexTextNorm::replaceMatches("ab", "(", 0,
                                          [](const std::string&, const std::vector<std::string>&) {
                                            return std::string("x");
                                          }),
            "ab");
  EXPECT_EQ(
      IndexTextNorm::replaceMatches("a1 b", "([a-z])(\\d)?", 0,
                                    [](const std::string& m, const std::vector<std::string>& g) {
                                      return "<" + m + "|" + g[0] + "|" + g[1] + ">";
                                    }),
      "<a1|a|1> <b|b|>");
  EXPECT_EQ(IndexTextNorm::trimTrailingWhitespace(" a \xE3\x80\x80\n"), " a");
  EXPECT_EQ(IndexTextNorm::trimTrailingWhitespace(" \t"), "");
  EXPECT_TRUE(IndexTextNorm::containsChineseCharacter("x\xE4\xB8\xAD"));
  EXPECT_FALSE(IndexTextNorm::containsChineseCharacter("\xE3\x81\x82"));
  EXPECT_FALSE(IndexTextNorm::containsASCIILetter("123 \xC3\xA9"));
}

}  // namespace
}  // namespace corvane
