#pragma once

// Cuts a long recording into speech pieces short enough for a recogniser.

#include <cstdint>
#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace corvane {

class SileroVAD;

struct SpeechSegmentConfig {
  /// A 0.256 s window is speech when its combined probability is at least this.
  float threshold;
  /// Shortest run kept (rounded up to whole windows, at least one).
  std::int64_t minSpeechMs;
  /// Silence that ends a run (rounded up to whole windows, at least one).
  std::int64_t minSilenceMs;
  /// Padding before and after a run (rounded down to whole windows).
  std::int64_t speechPadMs;
  /// Runs at most this many seconds apart are joined.
  float mergeGapS;
  /// Longest piece returned, in seconds.
  float maxChunkS;
};

/// The speech pieces of `audio` ([N], or [N, C] averaged to mono) with their start times in
/// seconds, scored with `vadModel` at 8 or 16 kHz. No speech gives the whole mono signal at 0 s;
/// no samples give no pieces. Throws SileroVADError for another rate and std::invalid_argument
/// for settings whose sample counts do not fit an integer.
std::vector<std::pair<tensor::Array, float>> segmentSpeech(const tensor::Array& audio,
                                                           std::int64_t sampleRate,
                                                           SileroVAD& vadModel,
                                                           const SpeechSegmentConfig& config);

}  // namespace corvane
