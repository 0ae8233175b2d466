#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "CorvaneTTS/fuzz/EnglishFuzzTargets.h"
#include "CorvaneTTS/tests/LexiconTestSupport.h"

namespace corvane {
namespace {

std::string mutated(std::mt19937& rng, std::string s, const char* alphabet, std::size_t letters) {
  for (int m = 0, n = 1 + static_cast<int>(rng() % 4); m < n && !s.empty(); ++m) {
    const std::size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = alphabet[rng() % letters]; break;
      case 1: s.resize(at); break;
      case 2: s.insert(at, 1, alphabet[rng() % letters]); break;
      default: s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 8)); break;
    }
  }
  return s;
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(EnglishFuzz, TokenisationNeverCrashesAndStaysBounded) {
  EnglishTagger tagger;
  const std::vector<std::string> seeds{
      "Say [tomato](/təmˈAtO/) and [the cat](-2) on iPhone's $5.50 \u2014 don\u2019t, U.S.A!",
      "[[a](#n#)](2) ''quoted'' ``this'' 1,234.5% cat2box -12 \xF0\x9F\x98\x80\r\n\n\nE=mc\xC2\xB2",
  };
  static const char kAlphabet[] = "[]()/#-'_.,$2aZ \n\xC3\xA9\xE2\x80\x99\xFF";
  std::mt19937 rng(109);
  std::size_t words = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string s = mutated(rng, seeds[rng() % seeds.size()], kAlphabet, sizeof(kAlphabet) - 1);
    words += fuzz::tokenisationTarget(tagger, bytes(s), s.size());
  }
  EXPECT_GT(words, 0u);
  // Long runs that make the patterns' lazy alternatives and open brackets quadratic.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& s : {std::string(100000, 'a') + "B", std::string(10000, '[') + "a](b",
                               std::string(10000, '\'') + "x"}) {
    EXPECT_GT(fuzz::tokenisationTarget(tagger, bytes(s), s.size()), 0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(EnglishFuzz, NumberReadingNeverCrashes) {
  const Lexicon lexicon(false, testing::lexiconFixtures());
  const std::vector<std::string> seeds{"1,234.50", "-12345678901234567890123.5", "1990s", "21st", ".75", "1.2.3",
                                       "9223372036854775808", "-9223372036854775808", "0.000", "3'd"};
  static const char kAlphabet[] = "0123456789.,-'sdt\xD9\xA3";
  std::mt19937 rng(110);
  int answered = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string s = mutated(rng, seeds[rng() % seeds.size()], kAlphabet, sizeof(kAlphabet) - 1);
    answered += fuzz::numberTarget(lexicon, bytes(s), s.size());
  }
  EXPECT_GT(answered, 0);
  const std::string long1 = std::string(5000, '9') + ".5";
  EXPECT_GT(fuzz::numberTarget(lexicon, bytes(long1), long1.size()), 0);
}

}  // namespace
}  // namespace corvane
