#pragma once

// The speech tokenizer's encoder, assembled from the Mimi codec's components: SEANet
// convolutions, a causal context-window transformer, a strided downsampling convolution and the
// split residual quantizer's nearest-code search.

#include <mutex>

#include "CorvaneCodecs/Mimi/MimiTransformer.h"
#include "CorvaneCodecs/Mimi/ResidualVectorQuantizer.h"
#include "CorvaneCodecs/Mimi/Seanet.h"
#include "CorvaneCodecs/Mimi/StreamableConv.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"

namespace corvane {

class Qwen3TTSSpeechTokenizerEncoder : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument (Qwen3TTSTokenizerEncoderConfig::validate) before building.
  Qwen3TTSSpeechTokenizerEncoder(const Qwen3TTSTokenizerEncoderConfig& config,
                                 int validNumQuantizers);
  /// Audio [B, audioChannels, N] (floating, finite, N >= 1) -> int32 codes
  /// [B, min(numQuantizers, validNumQuantizers), F]. Each call starts from silence at position
  /// 0; calls are serialised on the encoder's mutex. Throws AudioGenerationError (invalidInput)
  /// for other audio.
  tensor::Array encode(const tensor::Array& audio);

  static SeanetConfig seanetConfig(const Qwen3TTSTokenizerEncoderConfig& config);
  static TransformerConfig transformerConfig(const Qwen3TTSTokenizerEncoderConfig& config);

  Qwen3TTSTokenizerEncoderConfig config;
  int validNumQuantizers;
  tensor::nn::Child<SeanetEncoder> encoder;
  tensor::nn::Child<ProjectedTransformer> encoderTransformer;
  tensor::nn::Child<ConvDownsample1d> downsample;
  tensor::nn::Child<SplitResidualVectorQuantizer> quantizer;
  KVCacheList encoderCache;

 private:
  std::mutex mutex_;
};

}  // namespace corvane
