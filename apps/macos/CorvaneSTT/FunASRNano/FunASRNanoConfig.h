#pragma once

// The decoded "config.json" of a Fun-ASR-Nano folder: the SenseVoice front end and encoder, the
// audio adaptor and the Qwen3 text decoder, with the consistency rules a checkpoint must pass
// before anything is built.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceConfig.h"

namespace corvane {

struct FunASRNanoAdaptorConfig {
  int64_t downsampleRate = 1;
  int64_t ffnDim = 2048;
  int64_t llmDim = 1024;
  int64_t encoderDim = 512;
  int64_t numLayers = 2;  // "n_layer"
  int64_t attentionHeads = 8;

  FunASRNanoAdaptorConfig() = default;
  FunASRNanoAdaptorConfig(int64_t downsampleRate, int64_t ffnDim, int64_t llmDim,
                          int64_t encoderDim, int64_t numLayers, int64_t attentionHeads);

  /// Every key optional; a mistyped one throws DecodingError.
  static FunASRNanoAdaptorConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
  bool operator==(const FunASRNanoAdaptorConfig&) const = default;
};

struct FunASRNanoConfig {
  std::string modelType = "fun_asr_nano";
  int64_t inputSize = 560;
  std::string tokenizerPath = "Qwen3-0.6B";
  SenseVoiceFrontendConfig frontend;
  SenseVoiceEncoderConfig audioEncoder;
  FunASRNanoAdaptorConfig audioAdaptor;
  Qwen3TextConfig textConfig;
  int64_t defaultMaxTokens = 512;

  FunASRNanoConfig() = default;
  /// The model type is "fun_asr_nano".
  FunASRNanoConfig(int64_t inputSize, std::string tokenizerPath, SenseVoiceFrontendConfig frontend,
                   SenseVoiceEncoderConfig audioEncoder, FunASRNanoAdaptorConfig audioAdaptor,
                   Qwen3TextConfig textConfig, int64_t defaultMaxTokens);

  /// Every key optional; the text decoder from "text_config", else "llm_config". A mistyped key
  /// throws DecodingError; the sections' own decoders refuse sizes they cannot hold.
  static FunASRNanoConfig decode(const nlohmann::json& root);
  nlohmann::ordered_json encode() const;
  bool operator==(const FunASRNanoConfig&) const = default;

  /// The five consistency rules, then the Qwen3 decoder's own checks and sizes the front end
  /// can frame with (a window of at least two samples, a rate above 40 Hz so the mel bands lie
  /// above 20 Hz). Throws STTError::invalidInput "Unsupported or inconsistent Fun-ASR-Nano
  /// configuration." for every rule of the family.
  void validate() const;
};

inline constexpr const char* kFunASRNanoConfigurationMessage =
    "Unsupported or inconsistent Fun-ASR-Nano configuration.";

}  // namespace corvane
