#pragma once

// The "config.json" of a LongCat voice: the diffusion transformer, latent framing and text
// handling, with the waveform VAE and the UMT5 text encoder as nested sections. Every key is
// optional; an absent or null key keeps its default, so "{}" is the full default architecture.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

struct LongCatVAEConfiguration {
  std::int64_t inChannels = 1;
  std::int64_t channels = 128;
  std::vector<std::int64_t> cMults = {1, 2, 4, 8, 16};
  std::vector<std::int64_t> strides = {2, 4, 4, 8, 8};
  std::int64_t latentDim = 64;
  std::int64_t encoderLatentDim = 128;
  bool useSnake = true;
  std::string downsampleShortcut = "averaging";
  std::string upsampleShortcut = "duplicating";
  std::string outShortcut = "averaging";
  std::string inShortcut = "duplicating";
  bool finalTanh = false;
  std::int64_t downsamplingRatio = 2048;
  std::int64_t sampleRate = 24000;
  float scale = 0.71f;

  LongCatVAEConfiguration() = default;
  LongCatVAEConfiguration(std::int64_t inChannels, std::int64_t channels,
                          std::vector<std::int64_t> cMults, std::vector<std::int64_t> strides,
                          std::int64_t latentDim, std::int64_t encoderLatentDim, bool useSnake,
                          std::string downsampleShortcut, std::string upsampleShortcut,
                          std::string outShortcut, std::string inShortcut, bool finalTanh,
                          std::int64_t downsamplingRatio, std::int64_t sampleRate, float scale);

  /// Throws DecodingError for a value of the wrong JSON type; missing keys take the defaults.
  static LongCatVAEConfiguration decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const LongCatVAEConfiguration&) const = default;
};

struct LongCatTextEncoderConfiguration {
  std::int64_t vocabSize = 256384;
  std::int64_t dModel = 768;
  std::int64_t dKv = 64;
  std::int64_t dFf = 2048;
  std::int64_t numLayers = 12;
  std::int64_t numHeads = 12;
  std::int64_t relativeAttentionNumBuckets = 32;
  std::int64_t relativeAttentionMaxDistance = 128;
  float dropoutRate = 0.1f;
  float layerNormEpsilon = 1e-6f;
  bool isGatedAct = true;
  std::string denseActFn = "gelu_new";

  LongCatTextEncoderConfiguration() = default;
  LongCatTextEncoderConfiguration(std::int64_t vocabSize, std::int64_t dModel, std::int64_t dKv,
                                  std::int64_t dFf, std::int64_t numLayers, std::int64_t numHeads,
                                  std::int64_t relativeAttentionNumBuckets,
                                  std::int64_t relativeAttentionMaxDistance, float dropoutRate,
                                  float layerNormEpsilon, bool isGatedAct, std::string denseActFn);

  static LongCatTextEncoderConfiguration decode(const nlohmann::json& object,
                                                const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const LongCatTextEncoderConfiguration&) const = default;
};

struct LongCatConfiguration {
  /// Never read from the file.
  std::string modelType = "longcat_audiodit";
  std::int64_t ditDim = 1536;
  std::int64_t ditDepth = 24;
  std::int64_t ditHeads = 24;
  float ditFfMult = 4.0f;
  std::int64_t ditTextDim = 768;
  float ditDropout = 0.0f;
  bool ditBias = true;
  bool ditCrossAttn = true;
  std::string ditAdalnType = "global";
  bool ditAdalnUseTextCond = true;
  bool ditLongSkip = true;
  bool ditTextConv = true;
  bool ditQkNorm = true;
  bool ditCrossAttnNorm = false;
  float ditEps = 1e-6f;
  bool ditUseLatentCondition = true;
  std::int64_t repaDitLayer = 8;
  std::int64_t latentDim = 64;
  float sigma = 0.0f;
  std::int64_t samplingRate = 24000;
  std::int64_t latentHop = 2048;
  float maxWavDuration = 30.0f;
  std::string textEncoderModel = "google/umt5-base";
  bool textAddEmbed = true;
  bool textNormFeat = true;
  LongCatVAEConfiguration vaeConfig;
  LongCatTextEncoderConfiguration textEncoderConfig;
  std::optional<BaseConfiguration::Quantization> quantization;

  LongCatConfiguration() = default;
  /// Every field but `modelType`, in declaration order.
  LongCatConfiguration(std::int64_t ditDim, std::int64_t ditDepth, std::int64_t ditHeads,
                       float ditFfMult, std::int64_t ditTextDim, float ditDropout, bool ditBias,
                       bool ditCrossAttn, std::string ditAdalnType, bool ditAdalnUseTextCond,
                       bool ditLongSkip, bool ditTextConv, bool ditQkNorm, bool ditCrossAttnNorm,
                       float ditEps, bool ditUseLatentCondition, std::int64_t repaDitLayer,
                       std::int64_t latentDim, float sigma, std::int64_t samplingRate,
                       std::int64_t latentHop, float maxWavDuration, std::string textEncoderModel,
                       bool textAddEmbed, bool textNormFeat, LongCatVAEConfiguration vaeConfig,
                       LongCatTextEncoderConfiguration textEncoderConfig,
                       std::optional<BaseConfiguration::Quantization> quantization);

  static LongCatConfiguration decode(const nlohmann::json& object);
  /// Parses and decodes; malformed JSON is a dataCorrupted DecodingError.
  static LongCatConfiguration decode(std::string_view jsonText);
  nlohmann::ordered_json encode() const;
  bool operator==(const LongCatConfiguration&) const = default;
};

}  // namespace corvane
