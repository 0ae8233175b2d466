#pragma once

// The decoded "config.json" of a LASR folder: the conformer encoder's record nested in the CTC
// recogniser's.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace corvane {

struct LasrEncoderConfig {
  int64_t hiddenSize = 512;
  int64_t numHiddenLayers = 17;
  int64_t numAttentionHeads = 8;
  int64_t numKeyValueHeads = 8;
  int64_t intermediateSize = 2048;
  std::string hiddenAct = "silu";
  int64_t convKernelSize = 32;
  bool convolutionBias = false;
  int64_t numMelBins = 128;
  int64_t subsamplingConvChannels = 256;
  int64_t subsamplingConvKernelSize = 5;
  int64_t subsamplingConvStride = 2;
  float dropout = 0.1f;
  float attentionDropout = 0.1f;
  float activationDropout = 0.1f;
  float layerNormEps = 1e-6f;
  float batchNormMomentum = 0.01f;
  int64_t maxPositionEmbeddings = 10000;
  bool attentionBias = false;
  float ropeTheta = 10000;
  std::string ropeType = "default";
  std::vector<float> convResidualWeights{2.0f, 1.0f};
  std::vector<float> feedForwardResidualWeights{1.5f, 0.5f};

  /// The keys read inside "rope_parameters", which replace the flat ones.
  struct RopeCodingKeys {
    static constexpr const char* ropeTheta = "rope_theta";
    static constexpr const char* ropeType = "rope_type";
  };

  /// Every key optional (null counts as absent); "num_key_value_heads" defaults to the decoded
  /// head count, and a "rope_parameters" object overrides the flat rotary keys (a value there
  /// that is not an object, null included, fails). Besides mistyped values, refuses what the
  /// encoder cannot be built or run with, naming the key under `path`: sizes below 1 or too
  /// large, a width its heads do not divide, heads their key-value heads do not divide, an odd
  /// head width (the rotary tables would not match it), a rotary base that is not positive and
  /// finite, and residual lists of fewer than two weights.
  static LasrEncoderConfig decode(const nlohmann::json& object, const std::string& path = "");
  bool operator==(const LasrEncoderConfig&) const = default;

  int64_t headDim() const { return hiddenSize / numAttentionHeads; }
};

struct LasrCTCConfig {
  int64_t vocabSize = 512;
  LasrEncoderConfig encoderConfig;
  std::string ctcLossReduction = "mean";
  bool ctcZeroInfinity = true;
  int64_t padTokenId = 0;
  float initializerRange = 0.02f;
  std::string modelType = "lasr";

  /// "encoder_config" when present and not null, else the encoder defaults (never the top
  /// level's keys). Refuses as the encoder's decoder does, and a blank id outside the vocabulary
  /// or a head too large, naming the key.
  static LasrCTCConfig decode(const nlohmann::json& object);
  bool operator==(const LasrCTCConfig&) const = default;
};

}  // namespace corvane
