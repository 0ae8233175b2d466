#pragma once

// The Qwen3-TTS 12 Hz speech tokenizer as its users see it: codes [B, T, K] to samples and, with
// an encoder, audio to codes [B, K, R]. Until its networks are built it has no parameters and
// both directions refuse; subclasses provide them.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace corvane {

inline constexpr const char* kQwen3TTSSpeechTokenizerNotBuilt =
    "Qwen3-TTS speech tokenizer is not built yet";

/// The encoding half, present when the configuration has an "encoder_config".
class Qwen3TTSSpeechTokenizerEncoder : public tensor::nn::Module {
 public:
  /// Audio [B, C, N] to codes [B, K', R].
  virtual tensor::Array encode(const tensor::Array& audio);
};

class Qwen3TTSSpeechTokenizer : public tensor::nn::Module {
 public:
  explicit Qwen3TTSSpeechTokenizer(Qwen3TTSTokenizerConfig config);

  /// The checkpoint's tensors keyed for the modules (none yet).
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  /// Codes [B, T, K] (int32) to (waveform [B, samples], valid lengths [B] int32).
  virtual std::pair<tensor::Array, tensor::Array> decode(const tensor::Array& codes);
  /// Audio [B, C, N] to codes [B, K', R] through `encoderModel`; throws
  /// AudioGenerationError.invalidInput "Encoder not available for this speech tokenizer"
  /// without one.
  virtual tensor::Array encode(const tensor::Array& audio);

  Qwen3TTSTokenizerConfig config;
  int decodeUpsampleRate;
  std::shared_ptr<Qwen3TTSSpeechTokenizerEncoder> encoderModel;
};

}  // namespace corvane
