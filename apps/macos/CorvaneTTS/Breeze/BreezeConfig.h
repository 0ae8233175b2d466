#pragma once

// The Breeze voice's "config.json": the audio vocabulary and the four nested records of the
// backbone, depth decoder, text encoder and codec. Every key but "backbone_config" has a default;
// an absent nested record is the one "{}" decodes to.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"

namespace corvane {

struct BreezeBackboneConfig {
  std::string modelType = "qwen3";
  int vocabSize = 151936;
  int hiddenSize = 2048;
  int intermediateSize = 6144;
  int numHiddenLayers = 28;
  int numAttentionHeads = 16;
  int numKeyValueHeads = 8;
  int headDim = 128;
  float rmsNormEps = 1e-5f;
  int maxPositionEmbeddings = 40960;
  float ropeTheta = 500000.0f;
  std::optional<RopeScaling> ropeScaling;

  static BreezeBackboneConfig decode(const nlohmann::json& json, const std::string& path = "");
  /// Every field under its key in declaration order; "rope_scaling" only when present.
  nlohmann::ordered_json encode() const;
};

struct BreezeDepthDecoderConfig {
  int vocabSize = 2051;
  int numCodebooks = 16;
  int audioEmbedSize = 2048;
  int backboneHiddenSize = 2048;
  int hiddenSize = 1024;
  int numHiddenLayers = 12;
  int intermediateSize = 8192;
  int numAttentionHeads = 8;
  int numKeyValueHeads = 2;
  int headDim = 128;
  float rmsNormEps = 1e-5f;
  int maxPositionEmbeddings = 33;
  float ropeTheta = 500000.0f;
  std::optional<RopeScaling> ropeScaling;

  static BreezeDepthDecoderConfig decode(const nlohmann::json& json, const std::string& path = "");
  nlohmann::ordered_json encode() const;
};

struct BreezeTextEncoderConfig {
  int vocabSize = 262208;
  int hiddenSize = 2304;
  int intermediateSize = 9216;
  int numHiddenLayers = 26;
  int numAttentionHeads = 8;
  int numKeyValueHeads = 4;
  int headDim = 256;
  float rmsNormEps = 1e-6f;
  float queryPreAttentionScalar = 256.0f;
  int maxPositionEmbeddings = 131072;
  int slidingWindow = 4096;
  int slidingWindowPattern = 6;
  int eoiTokenIndex = 256000;
  /// "sliding_attention" or "full_attention" per layer.
  std::vector<std::string> layerTypes;

  /// Derives `layerTypes` from the pattern when the document has no "layer_types"; a negative
  /// layer count then has no list and is a decoding error.
  static BreezeTextEncoderConfig decode(const nlohmann::json& json, const std::string& path = "");
  /// Layer n (1-based) is full attention when n is a multiple of `pattern` (only 0 is a multiple
  /// of 0).
  static std::vector<std::string> derivedLayerTypes(int layers, int pattern);
};

struct BreezeCodecConfig {
  int samplingRate = 24000;
  int codebookSize = 2048;

  static BreezeCodecConfig decode(const nlohmann::json& json, const std::string& path = "");
};

struct BreezeTTSConfig {
  std::string modelType = "breeze";
  int audioNumCodebooks = 16;
  int audioVocabSize = 2051;
  int audioEmbedSize = 2048;
  int textVocabSize = 262158;
  int audioTokenID = 262144;
  int audioEOSTokenID = 262145;
  int codebookPadTokenID = 2050;
  int codebookEOSTokenID = 0;
  bool tieCodebooksEmbeddings = true;
  BreezeBackboneConfig backboneConfig;
  BreezeCodecConfig codecConfig;
  BreezeDepthDecoderConfig depthDecoderConfig;
  BreezeTextEncoderConfig textEncoderConfig;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// Throws the DecodingError naming the key; "backbone_config" is required. The quantization
  /// comes from a second, failure-tolerant read as a BaseConfiguration.
  static BreezeTTSConfig decode(const nlohmann::json& json);
  /// decode() of the file's document (the file's name in front of a DecodingError).
  static BreezeTTSConfig load(const std::filesystem::path& file);

  /// Refuses sizes the networks cannot be built or run with (std::invalid_argument naming the
  /// field): non-positive sizes, negative layer counts, heads that do not divide, odd head
  /// widths, windows below 1, unknown layer kinds, a depth decoder that cannot serve the
  /// backbone's codebooks, and weights whose element count overflows.
  void validate() const;
};

}  // namespace corvane
