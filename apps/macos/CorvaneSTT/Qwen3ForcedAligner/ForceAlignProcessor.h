#pragma once

// The text side of the Qwen3 forced aligner: the transcript cut into words by a rule that
// depends on the language, the prompt in which every word is followed by a start and an end
// timestamp token, and the predicted times made monotonic and turned into word items.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

struct ForcedAlignItem {
  std::string text;
  double startTime = 0;  // seconds
  double endTime = 0;
  bool operator==(const ForcedAlignItem&) const = default;
};

struct ForcedAlignResult {
  std::vector<ForcedAlignItem> items;
  int64_t promptTokens = 0;
  double totalTime = 0;
  double peakMemoryUsage = 0;  // gigabytes

  /// The item texts joined with single spaces.
  std::string text() const;
  /// One map per item with "text", "start" and "end".
  std::vector<STTSegment> segments() const;
};

/// Stateless; characters are user-perceived characters (grapheme clusters), classified by the
/// Unicode properties of their first scalar.
class ForceAlignProcessor {
 public:
  ForceAlignProcessor() = default;
  virtual ~ForceAlignProcessor() = default;

  /// The ASCII apostrophe, a letter or a number.
  virtual bool isKeptChar(std::string_view character) const;
  /// The kept characters of `token`, in order.
  virtual std::string cleanToken(std::string_view token) const;
  /// The first scalar in one of the CJK ideograph blocks.
  virtual bool isCJKChar(std::string_view character) const;
  /// Every CJK character a word of its own, runs of other kept characters one word each.
  virtual std::vector<std::string> tokenizeChineseMixed(std::string_view text) const;
  /// Pieces between spaces (U+0020 only), cleaned, then CJK characters split off.
  virtual std::vector<std::string> tokenizeSpaceLang(std::string_view text) const;
  /// The longest non-decreasing subsequence kept; runs of other values interpolated (3 or more
  /// between two kept values), or set to the nearer kept neighbour. Milliseconds in and out.
  virtual std::vector<int64_t> fixTimestamp(const std::vector<double>& values) const;
  /// The words (the Chinese rule for "chinese" in any case) and the prompt
  /// "<|audio_start|><|audio_pad|><|audio_end|>" + each word followed by two "<timestamp>".
  virtual std::pair<std::vector<std::string>, std::string> encodeTimestamp(
      std::string_view text, std::string_view language) const;
  /// Word w spans fixed[2w] ... fixed[2w + 1], in seconds. Throws STTError::generationFailed
  /// naming both counts when there are fewer than two values per word.
  virtual std::vector<ForcedAlignItem> parseTimestamp(const std::vector<std::string>& words,
                                                      const std::vector<double>& values) const;
};

}  // namespace corvane
