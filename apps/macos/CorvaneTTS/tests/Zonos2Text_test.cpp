#include <gtest/gtest.h>

#include <climits>

#include "CorvaneTTS/Zonos2/Zonos2Text.h"

namespace corvane {
namespace {

using zonos2::normalizeText;

TEST(Zonos2NormalizerTest, InputOutputTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-05", "march fifth twenty twenty four"},
      {"12/25/99", "december twenty fifth nineteen ninety nine"},
      {"1/2/03", "january second two thousand three"},
      {"Sept. 3rd, 2021", "september third twenty twenty one"},
      {"March 45", "March forty five"},
      {"13/01/2024", "thirteen firsts/two thousand twenty four"},
      {"3:05 PM", "three oh five p m"},
      {"14:00", "fourteen"},
      {"12:00am", "twelve a m"},
      {"10:15:30", "ten fifteen and thirty seconds"},
      {"10:15:01", "ten fifteen and one seconds"},
      {"+1 (555) 123-4567", "five five five one two three four five six seven"},
      {"1234567", "one two three four five six seven"},
      {"$1.50", "one dollar and fifty cents"},
      {"$0.01", "one cent"},
      {"$0", "zero dollars"},
      {"\xC2\xA3" "2.5", "two pounds and fifty pence"},
      {"$5k", "five thousand dollars"},
      {"$1 million", "one million dollar"},
      {"$5 billion", "five billion dollars"},
      {"50%", "fifty percent"},
      {"-3.5 %", "negative three point five percent"},
      {"1 kg", "one kilogram"},
      {"2.5KM", "two point five kilometers"},
      {"30 \xC2\xB0" "C", "thirty degrees celsius"},
      {"5 in", "five inches"},
      {"1/2", "one half"},
      {"3/4", "three quarters"},
      {"2/3", "two thirds"},
      {"5/1", "five firsts"},
      {"21st", "twenty first"},
      {"3th", "third"},
      {"1,234", "one thousand two hundred thirty four"},
      {"007", "zero zero seven"},
      {"1.2.3", "1.2.3"},
      {"NASA", "n a s a"},
      {"A&B", "A and B"},
      {"a@b", "a at b"},
      {"hello , world !", "hello, world!"},
      // The money quantity is a whole word: "more" is no "m".
      {"$5 more", "five dollars more"},
      {"\xE2\x82\xAC" "3", "three euros"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(normalizeText(input, "en_us"), output) << input;
}

TEST(Zonos2NormalizerTest, LanguagesAndBlankTexts) {
  EXPECT_EQ(normalizeText("12 cats", "fr"), "12 cats");
  EXPECT_EQ(normalizeText("12 cats", "en-US"), "12 cats");
  EXPECT_EQ(normalizeText("12 cats", "EN_GB"), "twelve cats");
  EXPECT_EQ(normalizeText("12 cats", "en"), "twelve cats");
  EXPECT_EQ(normalizeText("   ", "en"), "   ");
  EXPECT_EQ(normalizeText("", "en"), "");
  EXPECT_EQ(normalizeText("  a   b \n", "en"), "a b");
}

TEST(Zonos2NormalizerTest, NumberWords) {
  using namespace zonos2;
  EXPECT_EQ(cardinalWords(0), "zero");
  EXPECT_EQ(cardinalWords(-15), "negative fifteen");
  EXPECT_EQ(cardinalWords(105), "one hundred five");
  EXPECT_EQ(cardinalWords(1000000000000000LL), "one thousand trillion");
  EXPECT_EQ(cardinalWords(LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(ordinalWords(21), "twenty first");
  EXPECT_EQ(ordinalWords(40), "fortieth");
  EXPECT_EQ(ordinalWords(100), "one hundredth");
  EXPECT_EQ(ordinalWords(12), "twelfth");
  EXPECT_EQ(yearWords(1984), "nineteen eighty four");
  EXPECT_EQ(yearWords(1900), "nineteen hundred");
  EXPECT_EQ(yearWords(1905), "nineteen five");
  EXPECT_EQ(yearWords(2000), "two thousand");
  EXPECT_EQ(yearWords(2007), "two thousand seven");
  EXPECT_EQ(yearWords(2024), "twenty twenty four");
  EXPECT_EQ(yearWords(2100), "two thousand one hundred");
  EXPECT_EQ(digitWords("4\xD9\xA3x2"), "four three two");  // Arabic-Indic three counts
  EXPECT_EQ(numberTextWords("3.14"), "three point one four");
  EXPECT_EQ(numberTextWords("-1,000"), "negative one thousand");
  EXPECT_EQ(numberTextWords("9223372036854775807"), "9223372036854775807");
  EXPECT_EQ(numberTextWords("99999999999999999999"), "99999999999999999999");
  EXPECT_EQ(numberTextWords(".5"), ".5");
  EXPECT_EQ(dateWords(13, 1, std::nullopt), std::nullopt);
  EXPECT_EQ(dateWords(2, 32, std::nullopt), std::nullopt);
  EXPECT_EQ(dateWords(2, 3, "49"), "february third twenty forty nine");
  EXPECT_EQ(dateWords(2, 3, "50"), "february third nineteen fifty");
  EXPECT_EQ(dateWords(2, 3, "x"), "february third");
}

TEST(Zonos2NormalizerTest, LongAndUnusualTextsNeverFail) {
  std::string digits(5000, '9');
  EXPECT_NO_THROW(normalizeText(digits + " " + digits + "st $" + digits + ".5k", "en"));
  EXPECT_EQ(normalizeText("\xFF\xFE 12", "en").substr(0, 2), "\xFF\xFE");
}

}  // namespace
}  // namespace corvane
