#include <gtest/gtest.h>

#include <random>
#include <string>

#include "CorvaneG2P/fuzz/CMUDictFuzzTarget.h"

namespace corvane {
namespace {

TEST(CMUDictParser, MutationFuzzNeverCrashes) {
  const std::vector<std::string> seeds{
      ";;; comment\nABANDON  AH0 B AE1 N D AH0 N\r\nREAD(1)  R EH1 D\n(2) AH0\n",
      ")CLOSE-PAREN  K L OW1 Z\n\t WORD\tX  Y \n\xC3\x89" "COLE  EY0\n",  // a word starting with É
  };
  std::mt19937 rng(35);
  std::size_t entries = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    for (int m = 0, n = 1 + static_cast<int>(rng() % 4); m < n && !s.empty(); ++m) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = " \t\n\r()0123;A\xC3\xFF"[rng() % 15]; break;
        case 1: s.resize(at); break;
        case 2: s.insert(at, 1, static_cast<char>(rng())); break;
        default: s.erase(at, 1); break;
      }
    }
    entries += fuzz::cmuDictTarget(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  EXPECT_GT(entries, 0u);
  const std::string huge = std::string(100000, 'A') + " " + std::string(100000, 'B');
  EXPECT_EQ(fuzz::cmuDictTarget(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()), 1u);
}

}  // namespace
}  // namespace corvane
