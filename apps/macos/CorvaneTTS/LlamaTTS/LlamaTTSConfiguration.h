#pragma once

// The configuration of the Llama voice's decoder, decoded from a "config.json". Higgs Audio 2
// embeds it whole as its text configuration.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

struct LlamaTTSConfiguration {
  /// The seventeen keys of "config.json" in declaration order.
  enum class CodingKeys {
    hiddenSize,
    hiddenLayers,
    intermediateSize,
    attentionHeads,
    headDimensions,
    rmsNormEps,
    vocabularySize,
    kvHeads,
    maxPositionEmbeddings,
    ropeTheta,
    ropeTraditional,
    ropeScaling,
    tieWordEmbeddings,
    attentionBias,
    mlpBias,
    sampleRate,
    tokenizerName,
  };
  static const char* rawValue(CodingKeys key);
  static const std::vector<CodingKeys>& allCodingKeys();

  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  std::optional<int> headDimensions;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  int kvHeads = 0;
  std::optional<int> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RopeScaling> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;
  int sampleRate = 24000;
  std::optional<std::string> tokenizerName;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  LlamaTTSConfiguration() = default;
  LlamaTTSConfiguration(int hiddenSize, int hiddenLayers, int intermediateSize, int attentionHeads,
                        std::optional<int> headDimensions, float rmsNormEps, int vocabularySize,
                        int kvHeads, std::optional<int> maxPositionEmbeddings, float ropeTheta,
                        bool ropeTraditional, std::optional<RopeScaling> ropeScaling,
                        bool tieWordEmbeddings, bool attentionBias, bool mlpBias, int sampleRate,
                        std::optional<std::string> tokenizerName);

  /// `headDimensions` when given, else hiddenSize / attentionHeads.
  int resolvedHeadDimensions() const;

  /// Reads the keys; a missing required key, a wrong type, a failed "rope_scaling" test or a size
  /// the network cannot be built with throws the DecodingError naming the key. The per-layer
  /// quantization comes from the same document read as the base configuration, and is absent
  /// when that reading fails.
  static LlamaTTSConfiguration decode(const nlohmann::json& json);
  /// The seventeen keys in order; the optional ones only when present, never the quantization.
  nlohmann::ordered_json encode() const;

  /// Refuses sizes the network cannot be built with, or whose weights would not fit an int
  /// element count: DecodingError dataCorrupted naming the key.
  void validate() const;
};

/// The Llama 3 rotary periods for `dims` features (dims / 2 values, float32 arithmetic): factor,
/// low_freq_factor, high_freq_factor and original_max_position_embeddings from `scaling` with
/// the defaults 32, 1, 4 and 8192, also when there is no "rope_scaling" at all. Throws the
/// "rope_scaling" DecodingError for a value that is not finite and positive, and
/// std::invalid_argument for an odd or non-positive `dims`.
std::vector<float> llama3ScaledPeriods(int dims, float base,
                                       const std::optional<RopeScaling>& scaling);

}  // namespace corvane
