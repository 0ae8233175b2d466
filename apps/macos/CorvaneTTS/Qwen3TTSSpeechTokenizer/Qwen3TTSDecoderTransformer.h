#pragma once

// The speech-tokenizer decoder's pre-transformer: pre-norm layers with rotate-half rotary
// positions, grouped-query causal attention, a SiLU-gated feed-forward and per-channel layer
// scales, projected in from and out to the latent width. Activations are [B, T, hidden].

#include <optional>
#include <utility>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane::qwen3tts {

/// RMS norm in float32 that multiplies by the weight before casting back.
class DecoderRMSNorm : public tensor::nn::Module {
 public:
  DecoderRMSNorm(int hiddenSize, float eps);
  tensor::Array operator()(const tensor::Array& x) const;

  tensor::Array weight;
  float eps;
};

class LayerScale : public tensor::nn::Module {
 public:
  LayerScale(int hiddenSize, float initialScale);
  tensor::Array scale;
};

class DecoderRotaryEmbedding {
 public:
  DecoderRotaryEmbedding(int headDim, float ropeTheta);
  /// (x, position ids [B, T]) -> (cos, sin), each [B, T, headDim] in x's dtype.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                     const tensor::Array& positionIds) const;

  tensor::Array _invFreq;
};

class DecoderAttention : public tensor::nn::Module {
 public:
  explicit DecoderAttention(const Qwen3TTSTokenizerDecoderConfig& config);
  /// x [B, T, hidden]; a cache, when given, receives the new keys and values first.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const std::optional<tensor::Array>& mask,
                           KVCache* cache);

  int headDim;
  int numHeads;
  int numKvHeads;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> qProj;
  tensor::nn::Child<tensor::nn::Linear> kProj;
  tensor::nn::Child<tensor::nn::Linear> vProj;
  tensor::nn::Child<tensor::nn::Linear> oProj;
};

class DecoderMLP : public tensor::nn::Module {
 public:
  explicit DecoderMLP(const Qwen3TTSTokenizerDecoderConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gateProj;
  tensor::nn::Child<tensor::nn::Linear> upProj;
  tensor::nn::Child<tensor::nn::Linear> downProj;
};

class DecoderTransformerLayer : public tensor::nn::Module {
 public:
  explicit DecoderTransformerLayer(const Qwen3TTSTokenizerDecoderConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const std::optional<tensor::Array>& mask,
                           KVCache* cache);

  tensor::nn::Child<DecoderAttention> selfAttn;
  tensor::nn::Child<DecoderMLP> mlp;
  tensor::nn::Child<DecoderRMSNorm> inputLayernorm;
  tensor::nn::Child<DecoderRMSNorm> postAttentionLayernorm;
  tensor::nn::Child<LayerScale> selfAttnLayerScale;
  tensor::nn::Child<LayerScale> mlpLayerScale;
};

class DecoderTransformer : public tensor::nn::Module {
 public:
  explicit DecoderTransformer(const Qwen3TTSTokenizerDecoderConfig& config);
  /// x [B, T, latentDim] -> [B, T, latentDim]. Without a mask, frames see themselves and every
  /// earlier frame (those of the caches included). Throws AudioGenerationError (invalidInput)
  /// for a cache list shorter than the layers, or positions past the int32 range.
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& mask = std::nullopt,
                           const KVCacheList* caches = nullptr);
  /// One fresh KVCacheSimple per layer.
  KVCacheList makeCache() const;

  Qwen3TTSTokenizerDecoderConfig config;
  tensor::nn::List<DecoderTransformerLayer> layers;
  tensor::nn::Child<DecoderRMSNorm> norm;
  DecoderRotaryEmbedding rotaryEmb;
  tensor::nn::Child<tensor::nn::Linear> inputProj;
  tensor::nn::Child<tensor::nn::Linear> outputProj;
};

}  // namespace corvane::qwen3tts
