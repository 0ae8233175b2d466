#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The text a byte-level token stream has shown so far. A token's bytes can stop inside a
// multi-byte character that the next token finishes, so the bytes of an incomplete last character
// wait apart from the settled text, and each step yields only the text that changed.
namespace corvane {

// What a stream step compares against: the byte length of the settled text (never a copy of it),
// its last user-perceived character and the decoding of the bytes still waiting.
struct TranscriptSnapshot {
  std::int64_t settledUTF8Count = 0;
  std::string settledTail;
  std::string pendingText;
};

// The length of the longest prefix of `bytes` that does not end inside an incomplete multi-byte
// sequence; at least n - 3. Only the last sequence is examined: earlier ill-formed bytes are left
// to the repaired decoding.
std::int64_t completeUTF8PrefixLength(std::span<const std::uint8_t> bytes);

struct VoxtralRealtimeTranscriptText {
  std::string settled;                       // only grows
  std::vector<std::uint8_t> unsettledBytes;  // a lead byte and fewer continuations than it needs

  TranscriptSnapshot snapshot() const;

  // Takes one token's bytes: settles every complete character and keeps the rest waiting.
  void append(std::span<const std::uint8_t> tokenBytes);

  // `settled` followed by the repaired decoding of the waiting bytes.
  std::string text() const;

  // The text to yield after a step. When the characters shown at `since` are still the first
  // ones now, the text after them; otherwise (a waiting character completed, or a combining mark
  // joined the last settled character) the whole current text, which replaces what was shown.
  // Requires since.settledUTF8Count <= settled.size(), which any earlier snapshot meets.
  std::string textDelta(const TranscriptSnapshot& since) const;
};

}  // namespace corvane
