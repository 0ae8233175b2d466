#pragma once

// The decoded "config.json" of a Cohere Transcribe folder: audio settings, quantization, the
// conformer encoder's section and the transformer decoder's section.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

struct CohereTranscribeAudioEncoderConfig {
  int64_t dModel = 0;
  int64_t ffExpansionFactor = 0;
  int64_t nHeads = 0;
  int64_t convKernelSize = 0;
  int64_t nLayers = 0;
  int64_t posEmbMaxLen = 0;
  int64_t subsamplingConvChannels = 0;
  int64_t subsamplingFactor = 0;
  int64_t featIn = 0;

  /// Every key required. Besides the types, refuses what the conformer cannot be built or run
  /// with: sizes that are not positive or too large, an odd dModel or one heads do not divide,
  /// and a featIn / subsamplingFactor other than the width three stride-2 stages leave.
  static CohereTranscribeAudioEncoderConfig decode(const nlohmann::json& object,
                                                   const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const CohereTranscribeAudioEncoderConfig&) const = default;
};

struct CohereTranscribeTextDecoderConfig {
  int64_t hiddenSize = 0;
  int64_t innerSize = 0;
  int64_t numAttentionHeads = 0;
  int64_t numLayers = 0;
  int64_t maxSequenceLength = 0;

  /// Every key required; hiddenSize even and a multiple of the heads, and at least as many
  /// positions as the longest prompt (nine ids).
  static CohereTranscribeTextDecoderConfig decode(const nlohmann::json& object,
                                                  const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const CohereTranscribeTextDecoderConfig&) const = default;
};

struct CohereTranscribeHeadConfig {
  int64_t numClasses = 0;
};

struct CohereTranscribeConfig {
  struct TransfDecoderWrapper {
    CohereTranscribeTextDecoderConfig configDict;

    static TransfDecoderWrapper decode(const nlohmann::json& object, const std::string& path = "");
    nlohmann::ordered_json encode() const;
    bool operator==(const TransfDecoderWrapper&) const = default;
  };

  std::string modelType;
  int64_t vocabSize = 0;
  int64_t sampleRate = 0;
  int64_t maxAudioClipS = 0;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;
  CohereTranscribeAudioEncoderConfig encoder;
  TransfDecoderWrapper transfDecoder;

  const CohereTranscribeTextDecoderConfig& decoder() const { return transfDecoder.configDict; }

  /// Throws DecodingError naming the key for a missing or mistyped value, and for sizes the
  /// networks cannot take (a sample rate below 1 among them).
  static CohereTranscribeConfig decode(const nlohmann::json& object);
};

}  // namespace corvane
