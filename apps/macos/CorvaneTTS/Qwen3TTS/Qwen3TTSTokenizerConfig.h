#pragma once

// The speech tokenizer's "config.json" at its top level: the nested encoder and decoder records
// are kept as JSON text until the codec that reads them is built.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct Qwen3TTSTokenizerConfig {
  /// The "encoder_config" object as JSON text; present means the tokenizer has an encoder.
  std::optional<std::string> encoderConfig;
  /// The "decoder_config" object as JSON text.
  std::optional<std::string> decoderConfig;
  int encoderValidNumQuantizers = 16;
  int inputSampleRate = 24000;
  int outputSampleRate = 24000;
  int decodeUpsampleRate = 1920;
  int encodeDownsampleRate = 1920;

  /// Every key optional, null as absent; a value of the wrong type throws the DecodingError.
  static Qwen3TTSTokenizerConfig decode(const nlohmann::json& json);
};

}  // namespace corvane
