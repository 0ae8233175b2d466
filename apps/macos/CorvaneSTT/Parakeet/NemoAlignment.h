#pragma once

// Timed tokens, sentences and transcripts of the NeMo recognisers, and the merge of the token
// lists of two overlapping audio chunks.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

struct NemoAlignedToken {
  int64_t id = 0;
  std::string text;
  double start = 0;
  double duration = 0;
  double end() const { return start + duration; }
  bool operator==(const NemoAlignedToken&) const = default;
};

struct NemoAlignedSentence {
  std::string text;
  std::vector<NemoAlignedToken> tokens;  // sorted by start, stable

  NemoAlignedSentence(std::string text, std::vector<NemoAlignedToken> tokens);
  double start() const;
  double end() const;
  double duration() const;
  bool operator==(const NemoAlignedSentence&) const = default;
};

struct NemoAlignedResult {
  std::string text;  // trimmed of white space and line ends
  std::vector<NemoAlignedSentence> sentences;

  NemoAlignedResult(std::string text, std::vector<NemoAlignedSentence> sentences);
  /// The sentence texts joined without separator, then trimmed.
  explicit NemoAlignedResult(std::vector<NemoAlignedSentence> sentences);
  std::vector<STTSegment> segments() const;
  bool operator==(const NemoAlignedResult&) const = default;
};

struct NemoStreamingResult {
  std::string text;
  std::vector<int64_t> tokens;
  bool isFinal = false;
  double startTime = 0;
  double endTime = 0;
  double progress = 0;
  double audioPosition = 0;
  double audioDuration = 0;
  std::string language;
};

/// The longest contiguous run of matching overlap tokens is too short to trust.
class NemoAlignmentError : public std::runtime_error {
 public:
  enum class Kind { noStrongOverlap };
  NemoAlignmentError() : std::runtime_error("noStrongOverlap") {}
  Kind kind() const { return Kind::noStrongOverlap; }
  bool operator==(const NemoAlignmentError&) const { return true; }
};

bool endsSentence(const std::string& text, size_t index, const std::vector<NemoAlignedToken>& tokens);
std::vector<NemoAlignedSentence> sentencesFromTokens(const std::vector<NemoAlignedToken>& tokens);
std::vector<STTSegment> segmentsFromSentences(const std::vector<NemoAlignedSentence>& sentences);

/// Merges chunk tokens b after a on the longest contiguous matching run in their overlap;
/// throws NemoAlignmentError when that run is shorter than half the overlap of a.
std::vector<NemoAlignedToken> mergeLongestContiguous(const std::vector<NemoAlignedToken>& a,
                                                     const std::vector<NemoAlignedToken>& b,
                                                     double overlapDuration);
/// The same on the longest common subsequence of the overlaps; never throws.
std::vector<NemoAlignedToken> mergeLongestCommonSubsequence(const std::vector<NemoAlignedToken>& a,
                                                            const std::vector<NemoAlignedToken>& b,
                                                            double overlapDuration);

/// The longest prefix of tokens whose end is at most cutoff − margin seconds.
std::vector<NemoAlignedToken> stableTokens(const std::vector<NemoAlignedToken>& tokens,
                                           double cutoff, double margin);

}  // namespace corvane
