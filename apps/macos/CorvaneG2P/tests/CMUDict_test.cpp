#include "CorvaneG2P/CMUDict.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace corvane {
namespace {

using Phones = std::vector<std::string>;

TEST(CMUDictParser, ParsesLines) {
  struct Case {
    std::string line;
    std::optional<CMUDictRawEntry> expected;
  };
  const Phones abandon{"AH0", "B", "AE1", "N", "D", "AH0", "N"};
  const std::vector<Case> cases{
      {"ABANDON  AH0 B AE1 N D AH0 N", CMUDictRawEntry("abandon", abandon)},
      {"ABANDON(1)  AH0 B AE1 N D AH0 N", CMUDictRawEntry("abandon", abandon, 1)},
      {"READ(x) R IY1 D", CMUDictRawEntry("read", {"R", "IY1", "D"})},
      {"READ() R IY1 D", CMUDictRawEntry("read", {"R", "IY1", "D"})},
      {"READ(2)tail R IY1 D", CMUDictRawEntry("read", {"R", "IY1", "D"}, 2)},
      {")CLOSE-PAREN  K L OW1 Z P ER0 EH1 N",
       CMUDictRawEntry(")close-paren", {"K", "L", "OW1", "Z", "P", "ER0", "EH1", "N"})},
      {"(2) AH0", CMUDictRawEntry("", {"AH0"}, 2)},
      {" \t ABANDON   AH0  B AE1 N D AH0 N \t ", CMUDictRawEntry("abandon", abandon)},
      {"READ  R iy1 D", CMUDictRawEntry("read", {"R", "iy1", "D"})},
      {"ÉCOLE  EY0 K OW1 L", CMUDictRawEntry("école", {"EY0", "K", "OW1", "L"})},
      {"\u00A0A AH0\u3000", CMUDictRawEntry("a", {"AH0"})},
      {"WORD\tW\tER1\tD", std::nullopt},
      {"WORD A\tB", CMUDictRawEntry("word", {"A\tB"})},
      {";;; # comment", std::nullopt},
      {"     ", std::nullopt},
      {"", std::nullopt},
      {"WORD", std::nullopt},
      {"WORD\t\tAH0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CMUDictParser::parseLine(c.line), c.expected) << c.line;
}

TEST(CMUDictParser, ParsesTextsKeepingOrderAndDuplicates) {
  const std::string text =
      ";;; header\r\nCAT  K AE1 T\r\n\nCAT  K AE1 T\nREAD(1)  R EH1 D\r\nbad\nDOG  D AO1 G";
  const auto all = CMUDictParser::parse(text, false);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], CMUDictRawEntry("cat", {"K", "AE1", "T"}));
  EXPECT_EQ(all[1], all[0]);
  EXPECT_EQ(all[2], CMUDictRawEntry("read", {"R", "EH1", "D"}, 1));
  EXPECT_EQ(all[3], CMUDictRawEntry("dog", {"D", "AO1", "G"}));

  const auto primary = CMUDictParser::parse(text, true);
  ASSERT_EQ(primary.size(), 3u);
  EXPECT_EQ(primary[2].word, "dog");
  EXPECT_TRUE(CMUDictParser::parse("", false).empty());
}

TEST(CMUDictParser, EntriesHashByAllFields) {
  std::unordered_set<CMUDictRawEntry> set{CMUDictRawEntry("a", {"AH0"}),
                                          CMUDictRawEntry("a", {"AH0"}, 1),
                                          CMUDictRawEntry("a", {"AH0"})};
  EXPECT_EQ(set.size(), 2u);
  std::unordered_set<LexiconEntry> lex{LexiconEntry("a", {"ə"}), LexiconEntry("a", {"A"})};
  EXPECT_EQ(lex.size(), 2u);
}

}  // namespace
}  // namespace corvane
