// The forced aligner's word rules, prompt text and timestamp repair.

#include <gtest/gtest.h>

#include "CorvaneSTT/Qwen3ForcedAligner/ForceAlignProcessor.h"

namespace corvane {
namespace {

using Words = std::vector<std::string>;

TEST(ForceAlignProcessor, WordRules) {
  const ForceAlignProcessor p;
  struct Case {
    const char* text;
    const char* language;
    Words words;
  };
  const Case cases[] = {
      {"Hello, world!", "English", {"Hello", "world"}},
      {"don't stop", "English", {"don't", "stop"}},
      {"abc中文def", "English", {"abc", "中", "文", "def"}},
      {"你好,world", "CHINESE", {"你", "好", "world"}},
      {"ab-cd", "Chinese", {"ab", "cd"}},
      {"ab-cd", "English", {"abcd"}},
      {"... ok", "English", {"ok"}},
      {"hello\nworld", "English", {"helloworld"}},
      {"hello\tworld", "Chinese", {"hello", "world"}},
      {"don\u2019t", "English", {"dont"}},
      {"don\u2019t", "Chinese", {"don", "t"}},
      {"x  2024 \u00e9t\u00e9", "English", {"x", "2024", "\u00e9t\u00e9"}},
      {"", "English", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p.encodeTimestamp(c.text, c.language).first, c.words);
  }
  EXPECT_EQ(p.encodeTimestamp("hello world", "English").second,
            "<|audio_start|><|audio_pad|><|audio_end|>hello<timestamp><timestamp>world"
            "<timestamp><timestamp>");
  EXPECT_EQ(p.encodeTimestamp("", "English").second,
            "<|audio_start|><|audio_pad|><|audio_end|><timestamp><timestamp>");
  // A combining mark stays with its letter: one character, kept as a whole.
  EXPECT_EQ(p.cleanToken("e\u0301!"), "e\u0301");
  EXPECT_TRUE(p.isCJKChar("\U00020000"));
  EXPECT_FALSE(p.isCJKChar("\u3042"));  // kana is not in the ideograph blocks
}

TEST(ForceAlignProcessor, FixTimestamp) {
  const ForceAlignProcessor p;
  struct Case {
    std::vector<double> in;
    std::vector<int64_t> out;
  };
  const Case cases[] = {
      {{100, 200, 50, 300}, {100, 200, 200, 300}},
      {{100, 900, 950, 990, 200, 300, 400, 500}, {100, 125, 150, 175, 200, 300, 400, 500}},
      {{0, 500, 100, 200, 300, 1000}, {0, 0, 100, 200, 300, 1000}},
      // Anomalies at the start take the first kept value, at the end the last one.
      {{900, 800, 700, 10, 20, 30, 40}, {10, 10, 10, 10, 20, 30, 40}},
      {{10, 20, 30, 40, 5, 4, 3, 2}, {10, 20, 30, 40, 40, 40, 40, 40}},
      // A run of two between kept values: each takes its nearer neighbour, ties to the left.
      {{100, 900, 800, 200, 300}, {100, 100, 200, 200, 300}},
      {{}, {}},
      {{12.9}, {12}},
      {{-3.7, 5}, {-3, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(p.fixTimestamp(c.in), c.out);
}

TEST(ForceAlignProcessor, ParseTimestampAndResult) {
  const ForceAlignProcessor p;
  const auto items = p.parseTimestamp({"a", "b"}, {0, 480, 480, 960, 7});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (ForcedAlignItem{"a", 0.0, 0.48}));
  EXPECT_EQ(items[1], (ForcedAlignItem{"b", 0.48, 0.96}));
  EXPECT_TRUE(p.parseTimestamp({}, {1, 2}).empty());
  try {
    p.parseTimestamp({"a", "b"}, {0, 480, 480});
    ADD_FAILURE();
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::generationFailed);
    EXPECT_NE(std::string(e.what()).find("3 timestamps for 2 words"), std::string::npos);
  }
  ForcedAlignResult r;
  r.items = items;
  EXPECT_EQ(r.text(), "a b");
  const auto segments = r.segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(std::get<std::string>(segments[1].at("text")), "b");
  EXPECT_EQ(std::get<double>(segments[1].at("start")), 0.48);
  EXPECT_EQ(std::get<double>(segments[1].at("end")), 0.96);
}

}  // namespace
}  // namespace corvane
