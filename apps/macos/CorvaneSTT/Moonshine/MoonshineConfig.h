#pragma once

// The decoded "config.json" of a Moonshine folder.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace corvane {

struct MoonshineConfig {
  std::string modelType = "moonshine";
  int64_t vocabSize = 32768;
  int64_t hiddenSize = 288;
  int64_t intermediateSize = 1152;
  int64_t encoderNumHiddenLayers = 6;
  int64_t decoderNumHiddenLayers = 6;
  int64_t encoderNumAttentionHeads = 8;
  int64_t decoderNumAttentionHeads = 8;
  int64_t encoderNumKeyValueHeads = 8;
  int64_t decoderNumKeyValueHeads = 8;
  std::string encoderHiddenAct = "gelu";
  std::string decoderHiddenAct = "silu";
  int64_t maxPositionEmbeddings = 512;
  bool attentionBias = false;
  float attentionDropout = 0;
  float partialRotaryFactor = 0.9f;
  float ropeTheta = 10000;
  int64_t bosTokenId = 1;
  int64_t eosTokenId = 2;
  int64_t decoderStartTokenId = 1;
  bool tieWordEmbeddings = true;
  std::optional<int64_t> padHeadDimToMultipleOf;

  /// Every key optional; the key-value head counts default to the matching attention head
  /// counts. Besides mistyped values, refuses what the networks cannot be built or run with,
  /// naming the key: sizes below 1 or too large, a hidden size its heads do not divide, heads
  /// their key-value heads do not divide, a rotary width beyond the head width, a rotary base
  /// that is not positive and finite, and end or start ids outside the vocabulary.
  static MoonshineConfig decode(const nlohmann::json& object);
  nlohmann::ordered_json encode() const;
  bool operator==(const MoonshineConfig&) const = default;

  int64_t encoderHeadDim() const { return hiddenSize / encoderNumAttentionHeads; }
  int64_t decoderHeadDim() const { return hiddenSize / decoderNumAttentionHeads; }
};

/// The rotary width of heads of headDim features: ⌊partialRotaryFactor · headDim⌋ (in float32)
/// rounded down to an even number, and 2 when that is below 3.
int64_t moonshineRotaryDim(int64_t headDim, float partialRotaryFactor);

}  // namespace corvane
