#pragma once

// The Granite language model's rotary positions: plain rotation with a base, or YaRN's blended
// per-pair periods with an attention magnitude factor.

#include <optional>

#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"
#include "Tensor/Array.h"

namespace corvane {

class GraniteSpeechRotaryEmbedding {
 public:
  /// The rotation of heads of `dimensions` features under the text configuration's base and
  /// scaling; only the type "yarn" departs from plain rotation. A YaRN record the configuration
  /// check refuses (factor not above 0, original length below 1) is not expected here.
  GraniteSpeechRotaryEmbedding(int dimensions, const GraniteSpeechTextConfig& config);

  /// x [B, heads, T, dimensions] with its first step at position `offset`: scaled by the
  /// magnitude when it is not 1, then turned over the halves (feature j against j + d / 2).
  tensor::Array apply(const tensor::Array& x, int offset) const;

  int dimensions;
  float base;
  float magnitude = 1.0f;
  /// Per-pair periods (dimensions / 2 values, float32) that replace the base; absent for plain
  /// rotation.
  std::optional<tensor::Array> frequencies;
};

}  // namespace corvane
