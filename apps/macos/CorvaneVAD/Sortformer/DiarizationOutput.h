#pragma once

// What the Sortformer diarizer hands back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace corvane {

/// A speaker-labelled span in seconds, end exclusive.
struct DiarizationSegment {
  float start = 0;
  float end = 0;
  std::int64_t speaker = 0;
  bool operator==(const DiarizationSegment&) const = default;
};

struct DiarizationOutput {
  std::vector<DiarizationSegment> segments;
  /// [frames, speakers] evaluated probabilities, when given.
  std::optional<tensor::Array> speakerProbs;
  /// Distinct speakers among the segments.
  std::int64_t numSpeakers = 0;
  /// Wall-clock seconds of an offline diarization; 0 for streaming results.
  double totalTime = 0;

  DiarizationOutput() = default;
  /// Evaluates `speakerProbs` when present.
  DiarizationOutput(std::vector<DiarizationSegment> segments, std::optional<tensor::Array> speakerProbs,
                    std::int64_t numSpeakers, double totalTime);

  /// One line per segment in the RTTM speaker-turn layout, lines joined by line feeds.
  std::string text() const;
};

}  // namespace corvane
