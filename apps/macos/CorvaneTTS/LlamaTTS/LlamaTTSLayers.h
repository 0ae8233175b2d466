#pragma once

// The layers of the Llama voice's decoder: the Llama 3 scaled rotary embedding, grouped-query
// attention, the gated feed-forward, the pre-norm block and the embedding-plus-layers stack.
// Parameters are found by the Hugging Face Llama keys.

#include <optional>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/LlamaTTS/LlamaTTSConfiguration.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Rotation by the Llama 3 periods, computed once at construction and never loaded.
class Llama3ScaledRoPE {
 public:
  /// Throws the "rope_scaling" DecodingError for a scaling value that is not finite and
  /// positive, std::invalid_argument for an odd `dims`.
  Llama3ScaledRoPE(int dims, const LlamaTTSConfiguration& configuration);
  /// x [B, heads, L, D] rotated from position `offset` on.
  tensor::Array operator()(const tensor::Array& x, int offset) const;

  int dims;
  bool traditional;
  tensor::Array _freqs;
};

class LlamaTTSAttention : public tensor::nn::Module {
 public:
  explicit LlamaTTSAttention(const LlamaTTSConfiguration& args);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  LlamaTTSConfiguration args;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> wq, wk, wv, wo;
  Llama3ScaledRoPE rope;
};

class LlamaTTSMLP : public tensor::nn::Module {
 public:
  explicit LlamaTTSMLP(const LlamaTTSConfiguration& args);
  /// down(silu(gate(x)) * up(x)).
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gate, down, up;
};

class LlamaTTSTransformerBlock : public tensor::nn::Module {
 public:
  explicit LlamaTTSTransformerBlock(const LlamaTTSConfiguration& args);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  tensor::nn::Child<LlamaTTSAttention> attention;
  tensor::nn::Child<LlamaTTSMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class LlamaTTSModelInner : public tensor::nn::Module {
 public:
  /// Validates the configuration first (DecodingError naming the key).
  explicit LlamaTTSModelInner(const LlamaTTSConfiguration& args);
  /// Normalised hidden states [B, L, hidden] of ids [B, L]; the mask follows the first cache. A
  /// cache list shorter than the layer count is refused (std::invalid_argument).
  tensor::Array operator()(const tensor::Array& ids, KVCacheList* cache);

  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<LlamaTTSTransformerBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

}  // namespace corvane
