// The streaming transcript record: which bytes wait for the rest of their character, and which
// text each step yields.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CorvaneCore/Tokenizers/Utf8.h"
#include "CorvaneSTT/VoxtralRealtime/VoxtralRealtimeTranscriptText.h"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One step of the recogniser's calling order; returns the delta it would yield.
std::string step(VoxtralRealtimeTranscriptText& record, const Bytes& token) {
  const TranscriptSnapshot before = record.snapshot();
  if (!token.empty()) record.append(token);
  return record.textDelta(before);
}

TEST(VoxtralRealtimeTranscriptText, CompletePrefixLength) {
  struct Case {
    Bytes bytes;
    std::int64_t expected;
  };
  const Case cases[] = {
      {{}, 0},
      {{0x41}, 1},
      {{0xC3}, 0},
      {{0xC3, 0xA9}, 2},
      {{0xE4, 0xBD}, 0},
      {{0xE4, 0xBD, 0xA0}, 3},
      {{0xF0, 0x9F, 0x98}, 0},
      {{0xF0, 0x9F, 0x98, 0x80}, 4},
      {{0x41, 0xF0, 0x9F}, 1},
      {{0x41, 0x42, 0xE4}, 2},
      // Stray continuation bytes are decoded at once.
      {{0x80}, 1},
      {{0x80, 0x80, 0x80}, 3},
      {{0x80, 0x80, 0x80, 0x80}, 4},
      {{0xF0, 0x80, 0x80, 0x80, 0x80}, 5},
      // Bytes that never lead.
      {{0xC0}, 1},
      {{0xC1}, 1},
      {{0xF5}, 1},
      {{0xFF}, 1},
      {{0xC3, 0xA9, 0xA9}, 3},
      // Held back until it has its full length, though it can never be well-formed.
      {{0xE0, 0x80}, 0},
      {{0xED, 0xBF}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(completeUTF8PrefixLength(c.bytes), c.expected)
        << testing::PrintToString(c.bytes);
  }
}

TEST(VoxtralRealtimeTranscriptText, StepsYieldOnlyTheNewText) {
  VoxtralRealtimeTranscriptText record;
  EXPECT_EQ(step(record, bytesOf("Hello")), "Hello");
  EXPECT_EQ(step(record, bytesOf(" world")), " world");
  // A special token has no bytes and adds nothing.
  EXPECT_EQ(step(record, {}), "");
  EXPECT_EQ(record.settled, "Hello world");
  EXPECT_TRUE(record.unsettledBytes.empty());
}

TEST(VoxtralRealtimeTranscriptText, ACharacterSplitAcrossTokensReplacesItsPlaceholder) {
  VoxtralRealtimeTranscriptText record;
  EXPECT_EQ(step(record, bytesOf("caf\xC3")), "caf\uFFFD");
  EXPECT_EQ(record.settled, "caf");
  EXPECT_EQ(record.unsettledBytes, (Bytes{0xC3}));
  // The completed character changes text already shown, so the whole text comes back.
  EXPECT_EQ(step(record, {0xA9}), "caf\u00E9");
  EXPECT_EQ(step(record, bytesOf("!")), "!");

  // A four-byte character in three tokens.
  VoxtralRealtimeTranscriptText emoji;
  EXPECT_EQ(step(emoji, {0xF0}), "\uFFFD");
  EXPECT_EQ(step(emoji, {0x9F, 0x98}), "");  // still one placeholder
  EXPECT_EQ(emoji.unsettledBytes.size(), 3u);
  EXPECT_EQ(step(emoji, {0x80}), "\U0001F600");
}

TEST(VoxtralRealtimeTranscriptText, BytesThatCannotContinueSettleAsReplacements) {
  VoxtralRealtimeTranscriptText record;
  EXPECT_EQ(step(record, {0xE0, 0x80}), "\uFFFD\uFFFD");  // two maximal subparts
  // The pending text already showed what settles, so only the new letter follows.
  EXPECT_EQ(step(record, bytesOf("A")), "A");
  EXPECT_EQ(record.settled, "\uFFFD\uFFFDA");

  VoxtralRealtimeTranscriptText cut;
  EXPECT_EQ(step(cut, {0xE4, 0xBD}), "\uFFFD");
  EXPECT_EQ(step(cut, bytesOf("x")), "x");
  EXPECT_EQ(cut.settled, "\uFFFDx");

  VoxtralRealtimeTranscriptText stray;
  EXPECT_EQ(step(stray, {0xC3, 0xA9, 0xA9}), "\u00E9\uFFFD");
  EXPECT_EQ(step(stray, {0xFF}), "\uFFFD");
}

TEST(VoxtralRealtimeTranscriptText, AMarkJoiningTheLastCharacterReturnsTheWholeText) {
  VoxtralRealtimeTranscriptText record;
  EXPECT_EQ(step(record, bytesOf("re")), "re");
  EXPECT_EQ(step(record, bytesOf("\u0301")), "re\u0301");
  EXPECT_EQ(step(record, bytesOf("sum\u00E9")), "sum\u00E9");

  // Regional indicators: the tail is the last flag, so a third indicator starts a new cluster.
  VoxtralRealtimeTranscriptText flags;
  EXPECT_EQ(step(flags, bytesOf("\U0001F1EB\U0001F1F7")), "\U0001F1EB\U0001F1F7");
  EXPECT_EQ(flags.snapshot().settledTail, "\U0001F1EB\U0001F1F7");
  EXPECT_EQ(step(flags, bytesOf("\U0001F1E9")), "\U0001F1E9");
  EXPECT_EQ(step(flags, bytesOf("\U0001F1EA")), "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA");
}

TEST(VoxtralRealtimeTranscriptText, SnapshotsHoldTheTailNotTheTranscript) {
  VoxtralRealtimeTranscriptText record;
  record.append(bytesOf("Long transcript so far, e\u0301"));
  record.append(Bytes{0xE4});
  const TranscriptSnapshot s = record.snapshot();
  EXPECT_EQ(s.settledUTF8Count, static_cast<std::int64_t>(record.settled.size()));
  EXPECT_EQ(s.settledTail, "e\u0301");
  EXPECT_EQ(s.pendingText, "\uFFFD");
  EXPECT_EQ(VoxtralRealtimeTranscriptText{}.snapshot().settledTail, "");
}

// Random streams of well-formed text, combining marks, joiners and garbage, cut into random tokens.
// A client that appends each delta, or lets a whole-text delta replace what it shows, always shows
// the record's current text.
TEST(VoxtralRealtimeTranscriptText, ShownTextFollowsTheRecordOverRandomStreams) {
  const std::vector<std::string> pieces = {
      "a", " ", "\u00E9", "e\u0301", "\u0301", "\u4F60", "\U0001F600", "\u200D", "\U0001F1EB",
      "\r", "\n", "\xFF", "\x80", "\xE0\x80", "\xC3", "\xF0\x9F", "\u0915\u094D\u0937"};
  std::mt19937 rng(20261217);
  for (int stream = 0; stream < 200; ++stream) {
    std::string all;
    const int n = std::uniform_int_distribution<int>(0, 24)(rng);
    for (int i = 0; i < n; ++i) all += pieces[rng() % pieces.size()];

    VoxtralRealtimeTranscriptText record;
    std::string shown, previousSettled;
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t len = std::min<std::size_t>(all.size() - at, 1 + rng() % 5);
      const std::string delta = step(record, bytesOf(std::string_view(all).substr(at, len)));
      at += len;
      const std::string current = record.text();
      ASSERT_TRUE(shown + delta == current || delta == current)
          << "stream " << stream << " shown \"" << shown << "\" delta \"" << delta << "\"";
      shown = current;
      ASSERT_LE(record.unsettledBytes.size(), 3u);
      ASSERT_TRUE(utf8::isValid(record.settled));
      ASSERT_EQ(record.settled.compare(0, previousSettled.size(), previousSettled), 0);
      previousSettled = record.settled;
    }
    // Everything settled and pending decodes as the whole stream would, short of a cut tail.
    if (record.unsettledBytes.empty()) {
      EXPECT_EQ(record.settled, utf8::repaired(all));
    }
  }
}

}  // namespace
}  // namespace corvane
