#pragma once

// Configuration of the Sortformer speaker diarizer: the FastConformer encoder, the Transformer
// encoder, the speaker head with the streaming settings, and the audio front end.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct FCEncoderConfig {
  std::int64_t hiddenSize = 512;
  std::int64_t numHiddenLayers = 18;
  std::int64_t numAttentionHeads = 8;
  std::int64_t numKeyValueHeads = 8;
  std::int64_t intermediateSize = 2048;
  std::int64_t numMelBins = 80;
  std::int64_t convKernelSize = 9;
  std::int64_t subsamplingFactor = 8;
  std::int64_t subsamplingConvChannels = 256;
  std::int64_t subsamplingConvKernelSize = 3;
  std::int64_t subsamplingConvStride = 2;
  std::int64_t maxPositionEmbeddings = 5000;
  bool attentionBias = true;
  bool scaleInput = true;

  bool operator==(const FCEncoderConfig&) const = default;
  static FCEncoderConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
};

struct TFEncoderConfig {
  std::int64_t dModel = 192;
  std::int64_t encoderLayers = 18;
  std::int64_t encoderAttentionHeads = 8;
  std::int64_t encoderFfnDim = 768;
  float layerNormEps = 1e-5f;
  std::int64_t maxSourcePositions = 1500;
  bool kProjBias = false;

  bool operator==(const TFEncoderConfig&) const = default;
  static TFEncoderConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
};

struct ModulesConfig {
  std::int64_t numSpeakers = 4;
  std::int64_t fcDModel = 512;
  std::int64_t tfDModel = 192;
  std::int64_t subsamplingFactor = 8;
  std::int64_t chunkLen = 188;
  std::int64_t fifoLen = 0;
  std::int64_t spkcacheLen = 188;
  std::int64_t spkcacheUpdatePeriod = 188;
  std::int64_t chunkLeftContext = 1;
  std::int64_t chunkRightContext = 1;
  std::int64_t spkcacheSilFramesPerSpk = 5;
  float predScoreThreshold = 1e-6f;
  std::int64_t maxIndex = 10000;
  float scoresBoostLatest = 0.5f;
  float silThreshold = 0.1f;
  float strongBoostRate = 0.3f;
  float weakBoostRate = 0.7f;
  float minPosScoresRate = 0.5f;
  bool useAosc = false;

  ModulesConfig() = default;
  /// The four leading fields; every other field takes its default.
  ModulesConfig(std::int64_t numSpeakers, std::int64_t fcDModel, std::int64_t tfDModel,
                std::int64_t subsamplingFactor)
      : numSpeakers(numSpeakers), fcDModel(fcDModel), tfDModel(tfDModel), subsamplingFactor(subsamplingFactor) {}

  bool operator==(const ModulesConfig&) const = default;
  static ModulesConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
};

struct ProcessorConfig {
  std::int64_t featureSize = 80;
  std::int64_t samplingRate = 16000;
  std::int64_t hopLength = 160;
  std::int64_t nFft = 512;
  std::int64_t winLength = 400;
  float preemphasis = 0.97f;

  bool operator==(const ProcessorConfig&) const = default;
  static ProcessorConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
};

/// "config.json". Each nested configuration comes from its own object, or, when that key is
/// missing or null, from the top-level keys themselves.
struct SortformerConfig {
  std::string modelType = "sortformer";
  std::int64_t numSpeakers = 4;
  FCEncoderConfig fcEncoderConfig;
  TFEncoderConfig tfEncoderConfig;
  ModulesConfig modulesConfig;
  ProcessorConfig processorConfig;

  bool operator==(const SortformerConfig&) const = default;

  /// Also refuses what the networks cannot run: heads not dividing the widths, an odd hidden
  /// size, projection widths other than the encoders', mel bands other than the features', a
  /// subsampling stride other than 2, even kernels, no speakers, sizes beyond array dimensions.
  static SortformerConfig decode(const nlohmann::json& document);
  nlohmann::ordered_json encode() const;
  void validate() const;
};

}  // namespace corvane
