#include "CorvaneTTS/Misaki/EnglishNum2Word.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

ExactDecimal dec(const std::string& s) { return *ExactDecimal::parse(s); }

TEST(EnglishNum2Word, SpellsCardinalsDecimalsOrdinalsAndYears) {
  const EnglishNum2Word w;
  EXPECT_EQ(w.cards.size(), 5u);
  EXPECT_EQ(w.cards.rbegin()->second, "quintillion");
  struct Case {
    char op;  // c cardinal, d decimal, o ordinal, y year
    std::string input, words;
  };
  const std::vector<Case> cases{
      {'c', "0", "zero"},
      {'c', "21", "twenty-one"},
      {'c', "30", "thirty"},
      {'c', "100", "one hundred"},
      {'c', "105", "one hundred and five"},
      {'c', "1000", "one thousand"},
      {'c', "1234", "one thousand, two hundred and thirty-four"},
      {'c', "999999", "nine hundred and ninety-nine thousand, nine hundred and ninety-nine"},
      {'c', "1000001", "one million, one"},
      {'c', "1000000000000000000", "one quintillion"},
      {'c', "-5", "minus five"},
      {'c', "9223372036854775807",
       "nine quintillion, two hundred and twenty-three quadrillion, three hundred and seventy-two "
       "trillion, thirty-six billion, eight hundred and fifty-four million, seven hundred and "
       "seventy-five thousand, eight hundred and seven"},
      {'c', "-9223372036854775808",
       "minus nine quintillion, two hundred and twenty-three quadrillion, three hundred and "
       "seventy-two trillion, thirty-six billion, eight hundred and fifty-four million, seven "
       "hundred and seventy-five thousand, eight hundred and eight"},
      {'d', "3.14", "three point one four"},
      {'d', "0.5", "zero point five"},
      {'d', "-1.25", "minus one point two five"},
      {'d', "-0.5", "minus zero point five"},
      {'d', "7", "seven"},
      {'d', "7.50", "seven point five"},
      {'d', "12345678901234567890123.5",
       "one two three four five six seven eight nine zero one two three four five six seven eight "
       "nine zero one two three point five"},
      {'o', "1", "First"},
      {'o', "1.9", "First"},
      {'o', "12", "Twelfth"},
      {'o', "20", "Twentieth"},
      {'o', "21", "twenty-First"},
      {'o', "100", "one Hundredth"},
      {'o', "101", "one hundred and First"},
      {'o', "1002", "one thousand, Second"},
      {'o', "0", ""},
      {'o', "-3", ""},
      {'o', "99999999999999999999", "nine nine nine nine nine nine nine nine nine nine nine nine nine "
                                    "nine nine nine nine nine nine Ninth"},
      {'y', "99", "ninety-nine"},
      {'y', "1900", "nineteen hundred"},
      {'y', "1905", "nineteen oh-five"},
      {'y', "1984", "nineteen eighty-four"},
      {'y', "2000", "two thousand"},
      {'y', "2005", "two thousand, five"},
      {'y', "2015", "twenty fifteen"},
      {'y', "12345", "twelve thousand, three hundred and forty-five"},
      {'y', "-44", "forty-four BC"},
      {'y', "-0.5", "zero"},
  };
  for (const Case& c : cases) {
    std::string got;
    switch (c.op) {
      case 'c': got = w.cardinalWords(*dec(c.input).integerPart()); break;
      case 'd': got = w.decimalWords(dec(c.input)); break;
      case 'o': got = w.ordinalWords(dec(c.input)); break;
      default: got = w.yearWords(dec(c.input)); break;
    }
    EXPECT_EQ(got, c.words) << c.op << " " << c.input;
  }
  EXPECT_EQ(w.yearWords(dec("-44"), std::string("BCE")), "forty-four BCE");
  EXPECT_EQ(w.yearWords(dec("1066"), std::string("AD")), "ten sixty-six AD");
}

TEST(ExactDecimal, ParsesWithoutLocaleOrBinaryRounding) {
  struct Case {
    std::string text;
    std::optional<std::string> plain;
    std::optional<std::int64_t> integer;
  };
  for (const Case& c : std::vector<Case>{{"3.14", "3.14", 3},
                                         {"-1.25", "-1.25", -1},
                                         {"+.5", "0.5", 0},
                                         {"007.", "7", 7},
                                         {"-0.000", "0", 0},
                                         {"0.1000", "0.1", 0},
                                         {"9223372036854775808", "9223372036854775808", std::nullopt},
                                         {"-9223372036854775808", "-9223372036854775808",
                                          std::numeric_limits<std::int64_t>::min()},
                                         {"1,000", std::nullopt, std::nullopt},
                                         {"1e5", std::nullopt, std::nullopt},
                                         {"1.2.3", std::nullopt, std::nullopt},
                                         {".", std::nullopt, std::nullopt},
                                         {"", std::nullopt, std::nullopt},
                                         {"-", std::nullopt, std::nullopt}}) {
    const auto d = ExactDecimal::parse(c.text);
    ASSERT_EQ(d.has_value(), c.plain.has_value()) << c.text;
    if (!d) continue;
    EXPECT_EQ(d->text(), *c.plain) << c.text;
    EXPECT_EQ(d->integerPart(), c.integer) << c.text;
  }
  EXPECT_EQ(parseInteger("+12"), 12);
  EXPECT_EQ(parseInteger("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parseInteger("1.0"), std::nullopt);
  EXPECT_EQ(parseInteger("+-1"), std::nullopt);
}

}  // namespace
}  // namespace corvane
