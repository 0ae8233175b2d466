#pragma once

// The Qwen3-style decoder of the MOSS-TTS family and of Higgs Audio 3: token ids or ready input
// embeddings to hidden states after the final norm, with one key/value cache per layer. It has
// no output head; callers apply their own.

#include <optional>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/MossQwen3/MossQwen3Config.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/NN/Positional.h"

namespace corvane {

class MossQwen3Attention : public tensor::nn::Module {
 public:
  explicit MossQwen3Attention(const MossQwen3Config& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  int numHeads, numKVHeads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  tensor::nn::Child<tensor::nn::RMSNorm> qNorm, kNorm;
  tensor::nn::RoPE rope;
};

class MossQwen3MLP : public tensor::nn::Module {
 public:
  explicit MossQwen3MLP(const MossQwen3Config& config);
  /// downProj(silu(gateProj(x)) * upProj(x)).
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gateProj, upProj, downProj;
};

class MossQwen3DecoderLayer : public tensor::nn::Module {
 public:
  explicit MossQwen3DecoderLayer(const MossQwen3Config& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  tensor::nn::Child<MossQwen3Attention> selfAttention;
  tensor::nn::Child<MossQwen3MLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class MossQwen3Model : public tensor::nn::Module {
 public:
  /// Validates the configuration first (DecodingError naming the key).
  explicit MossQwen3Model(const MossQwen3Config& config);
  /// One new simple cache per layer.
  KVCacheList makeCache() const;
  /// Hidden states [B, L, hidden] of input embeddings (which win) or ids; neither throws
  /// AudioGenerationError.invalidInput, and so does a cache list shorter than the layers (naming
  /// both counts).
  tensor::Array operator()(const std::optional<tensor::Array>& inputIDs,
                           const std::optional<tensor::Array>& inputEmbeddings, KVCacheList* cache);

  MossQwen3Config config;
  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<MossQwen3DecoderLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

}  // namespace corvane
