#pragma once

// The decoded "config.json" of a Higgs Audio 3 recogniser: a Whisper-style audio encoder, the
// projector's down-sampling and a Qwen3 text decoder. Decoding is lenient; the loader runs
// validate() before anything is built.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"

namespace corvane {

struct HiggsAudio3EncoderConfig {
  int64_t numMelBins = 128;
  int64_t encoderLayers = 32;
  int64_t encoderAttentionHeads = 20;
  int64_t encoderFfnDim = 5120;
  int64_t dModel = 1280;
  int64_t maxSourcePositions = 1500;

  static HiggsAudio3EncoderConfig decode(const nlohmann::json& object,
                                         const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const HiggsAudio3EncoderConfig&) const = default;
};

struct HiggsAudio3Config {
  std::string modelType = "higgs_audio_3";
  HiggsAudio3EncoderConfig audioEncoderConfig;
  Qwen3TextConfig textConfig = defaultTextConfig();
  int64_t projectorTemporalDownsample = 2;
  int64_t audioInTokenIndex = 151672;
  float chunkSizeSeconds = 4.0f;
  int64_t sampleRate = 16000;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// The text section used when "text_config" is absent: wider than Qwen3TextConfig's own
  /// defaults.
  static Qwen3TextConfig defaultTextConfig();
  /// Each key with its default when missing or null; a present key of the wrong type throws
  /// DecodingError. A root that is no base configuration leaves the quantization absent.
  static HiggsAudio3Config decode(const nlohmann::json& root);
  /// Every key but the quantization table.
  nlohmann::ordered_json encode() const;
  bool operator==(const HiggsAudio3Config&) const = default;

  /// The loader's table (STTError::invalidInput "Unsupported Higgs model configuration"), then
  /// the size bounds that keep every shape product small (the same error naming the key).
  void validate() const;
};

}  // namespace corvane
