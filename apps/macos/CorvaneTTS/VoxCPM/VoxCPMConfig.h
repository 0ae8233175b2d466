#pragma once

// The configuration records of the two VoxCPM voices: the component sections shared by both
// (language model, local encoder, local DiT with its flow-matching settings, audio VAE), the
// top levels of VoxCPM2 and VoxCPM, and VoxCPM's per-call generation settings. Decoding is
// lenient (defaults for absent keys, null as absent, mistyped values refused); the architecture
// checks are separate, so a decoded record may still be refused before any module is built.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

struct VoxCPM2LMConfig {
  int hiddenSize = 1024;
  int numHiddenLayers = 24;
  int numAttentionHeads = 16;
  int numKeyValueHeads = 2;
  int intermediateSize = 4096;
  int vocabSize = 73448;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::string ropeScalingType = "longrope";
  std::vector<float> ropeLongFactor;
  std::vector<float> ropeShortFactor;
  int scaleEmb = 12;
  int dimModelBase = 256;
  float scaleDepth = 1.4f;
  int originalMaxPositionEmbeddings = 32768;
  int maxPositionEmbeddings = 32768;
  int bosTokenId = 1;
  int eosTokenId = 2;
  bool useMup = true;
  std::optional<int> kvChannels;
  bool noRope = false;

  /// kvChannels, else hiddenSize / numAttentionHeads (0 for no heads; validate() refuses that).
  int headDim() const;
  bool operator==(const VoxCPM2LMConfig&) const = default;

  static VoxCPM2LMConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  /// Throws AudioGenerationError::invalidInput naming `section` and the key: non-positive sizes,
  /// key-value heads that do not divide the heads, shape products past 2^31 − 1, and with rotary
  /// positions on an odd head width, factor lists other than headDim / 2 values, or an original
  /// context of 1 or less.
  void validate(const std::string& section) const;
};

struct VoxCPM2EncoderConfig {
  int hiddenDim = 1024;
  int ffnDim = 4096;
  int numHeads = 16;
  int numLayers = 4;
  std::optional<int> kvChannels;

  bool operator==(const VoxCPM2EncoderConfig&) const = default;
  static VoxCPM2EncoderConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
};

struct VoxCPM2CFMConfig {
  float sigmaMin = 1e-6f;
  std::string solver = "euler";
  std::string tScheduler = "log-norm";
  float inferenceCfgRate = 2.0f;

  bool operator==(const VoxCPM2CFMConfig&) const = default;
  /// Every key is required.
  static VoxCPM2CFMConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
};

struct VoxCPM2DiTConfig {
  int hiddenDim = 1024;
  int ffnDim = 4096;
  int numHeads = 16;
  int numLayers = 4;
  std::optional<int> kvChannels;
  bool ditMeanMode = false;
  VoxCPM2CFMConfig cfmConfig;

  bool operator==(const VoxCPM2DiTConfig&) const = default;
  static VoxCPM2DiTConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
};

struct VoxCPM2AudioVAEConfig {
  int encoderDim = 128;
  std::vector<int> encoderRates{2, 5, 8, 8};
  int latentDim = 64;
  int decoderDim = 2048;
  std::vector<int> decoderRates{8, 6, 5, 2, 2, 2};
  bool depthwise = true;
  int sampleRate = 16000;
  int outSampleRate = 48000;
  bool useNoiseBlock = false;
  std::optional<std::vector<int>> srBinBoundaries;
  std::string condType = "scale_bias";
  int condDim = 128;
  bool condOutLayer = false;

  /// The record VoxCPM2 uses without a section: boundaries [20000, 30000, 40000].
  static VoxCPM2AudioVAEConfig defaultRecord();
  bool operator==(const VoxCPM2AudioVAEConfig&) const = default;
  static VoxCPM2AudioVAEConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  /// Non-positive widths, rates or rates of sampling, widths the decoder's stages halve to 0,
  /// strides whose products pass 2^31 − 1, "concat" conditioning without its out layer.
  void validate() const;
};

struct VoxCPM2Configuration {
  std::string modelType = "voxcpm2";
  VoxCPM2LMConfig lmConfig;
  VoxCPM2EncoderConfig encoderConfig;
  VoxCPM2DiTConfig ditConfig;
  VoxCPM2AudioVAEConfig audioVaeConfig = VoxCPM2AudioVAEConfig::defaultRecord();
  int patchSize = 4;
  int featDim = 64;
  int scalarQuantizationLatentDim = 512;
  int scalarQuantizationScale = 9;
  int residualLmNumLayers = 8;
  bool residualLmNoRope = false;
  int maxLength = 8192;
  int inferenceTimesteps = 10;
  float cfgScale = 2.0f;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  bool operator==(const VoxCPM2Configuration&) const = default;
  static VoxCPM2Configuration decode(const nlohmann::json& object);
  static VoxCPM2Configuration decode(std::string_view jsonText);
  nlohmann::ordered_json encode() const;

  /// The language-model records of the residual model, the local encoder and the DiT.
  VoxCPM2LMConfig residualConfig() const;
  VoxCPM2LMConfig encoderLMConfig() const;
  VoxCPM2LMConfig ditLMConfig() const;
  /// Every check the model needs before it is built; AudioGenerationError::invalidInput.
  void validate() const;
};

struct VoxCPMAudioVAEConfig {
  int encoderDim = 64;
  std::vector<int> encoderRates{2, 3, 6, 7, 7};
  int latentDim = 64;
  int decoderDim = 2048;
  std::vector<int> decoderRates{7, 7, 6, 3, 2};
  int sampleRate = 44100;

  bool operator==(const VoxCPMAudioVAEConfig&) const = default;
  static VoxCPMAudioVAEConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  /// The shared VAE record: decodes at the rate it encodes, no conditioning, depthwise.
  VoxCPM2AudioVAEConfig voxCPM2Config() const;
};

struct VoxCPMConfiguration {
  VoxCPM2LMConfig lmConfig = defaultLMConfig();
  VoxCPM2EncoderConfig encoderConfig{1024, 4096, 16, 8, std::nullopt};
  VoxCPM2DiTConfig ditConfig{1024, 4096, 16, 8, std::nullopt, false, {}};
  VoxCPMAudioVAEConfig audioVaeConfig;
  int patchSize = 4;
  int featDim = 64;
  int scalarQuantizationLatentDim = 256;
  int scalarQuantizationScale = 9;
  int residualLmNumLayers = 8;
  int maxLength = 8192;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// The language-model record without a section: `useMup` false.
  static VoxCPM2LMConfig defaultLMConfig();
  bool operator==(const VoxCPMConfiguration&) const = default;
  static VoxCPMConfiguration decode(const nlohmann::json& object);
  static VoxCPMConfiguration decode(std::string_view jsonText);
  nlohmann::ordered_json encode() const;

  /// The language model with both factor lists completed, and the records derived from it.
  VoxCPM2LMConfig baseConfig() const;
  VoxCPM2LMConfig residualConfig() const;
  VoxCPM2LMConfig encoderLMConfig() const;
  VoxCPM2LMConfig ditLMConfig() const;
  void validate() const;
};

/// Stored unchecked; generation checks the ranges.
struct VoxCPMGenerationParameters {
  int maxTokens;
  int inferenceTimesteps;
  float cfgValue;
};

/// Both factor lists, when empty, become headDim / 2 ones.
VoxCPM2LMConfig completingRopeFactors(VoxCPM2LMConfig c);

}  // namespace corvane
