#pragma once

// The decoded "config.json" of a Canary folder: front end, conformer encoder, transformer
// decoder, prompt ids, languages and quantization. Every key is optional.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneSTT/Parakeet/ParakeetConfig.h"

namespace corvane {

struct CanaryPreprocessConfig {
  int64_t sampleRate = 16000;
  std::string normalize = "per_feature";
  int64_t features = 128;
  int64_t nFft = 512;
  float windowSize = 0.025f;
  float windowStride = 0.01f;
  std::string window = "hann";
  float dither = 0.0f;
  int64_t padTo = 0;
  float padValue = 0.0f;
  float preemph = 0.97f;

  static CanaryPreprocessConfig decode(const nlohmann::json& object, const std::string& path = "");
  /// The NeMo front end's record: these fields, a guard of 2^-24, statistics over every frame.
  ParakeetPreprocessConfig parakeetConfig() const;
  bool operator==(const CanaryPreprocessConfig&) const = default;
};

struct CanaryEncoderConfig {
  int64_t featIn = 128;
  int64_t nLayers = 32;
  int64_t dModel = 1024;
  int64_t nHeads = 8;
  int64_t ffExpansionFactor = 4;
  int64_t subsamplingFactor = 8;
  std::string selfAttentionModel = "rel_pos";
  std::string subsampling = "dw_striding";
  int64_t convKernelSize = 9;
  int64_t subsamplingConvChannels = 256;
  int64_t posEmbMaxLen = 5000;
  bool causalDownsampling = false;
  bool useBias = true;
  bool xscaling = true;
  int64_t subsamplingConvChunkingFactor = 1;

  static CanaryEncoderConfig decode(const nlohmann::json& object, const std::string& path = "");
  /// The conformer's record: the same fields, without padding masks.
  ParakeetConformerConfig conformerConfig() const;
  bool operator==(const CanaryEncoderConfig&) const = default;
};

struct CanaryDecoderConfig {
  int64_t numLayers = 8;
  int64_t hiddenSize = 1024;
  int64_t numAttentionHeads = 16;
  int64_t innerSize = 4096;
  float ffnDropout = 0.0f;
  float attnScoreDropout = 0.0f;
  float attnLayerDropout = 0.0f;

  /// Reads the fields from the object under "decoder" when there is one, else from `object`.
  static CanaryDecoderConfig decode(const nlohmann::json& object, const std::string& path = "");
  bool operator==(const CanaryDecoderConfig&) const = default;
};

/// A bare {"bits", "group_size"} quantization member.
struct CanaryFlatQuantization {
  int64_t bits = 0;
  std::optional<int64_t> groupSize;
};

struct CanaryConfig {
  std::string modelType = "canary";
  CanaryPreprocessConfig preprocessor;
  CanaryEncoderConfig encoder;
  CanaryDecoderConfig decoder;
  int64_t vocabSize = 16384;
  int64_t encoderOutputDim = 1024;
  int64_t startOfContextId = 0;
  int64_t startOfTranscriptId = 1;
  int64_t emotionUndefinedId = 2;
  int64_t endOfTextId = 3;
  std::vector<std::string> supportedLanguages = defaultSupportedLanguages();
  std::optional<std::string> tokenizerModelBase64;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// The 25 languages of the released model, in the order the language tokens are registered.
  static const std::vector<std::string>& defaultSupportedLanguages();

  /// Decodes a document; absent and null keys take their defaults. A mistyped value throws
  /// DecodingError, and so does a size the networks cannot be built with (non-positive, too
  /// large, decoder width unlike the encoder output, heads that do not divide a width, a sample
  /// rate below 1), naming the key.
  static CanaryConfig decode(const nlohmann::json& object);

  /// One of supportedLanguages for a code, a tag ("en-US", "pt_BR") or an English language
  /// name; otherwise the input unchanged.
  std::string languageCode(const std::string& language) const;
};

}  // namespace corvane
