#pragma once

// The Qwen3 decoder-only language model: token embedding, pre-norm blocks of grouped-query
// attention (per-head RMS norms on queries and keys before the half-split rotation) and a SwiGLU
// feed-forward, then a final RMS norm. It has no output head: callers apply their own, or the
// tied embedding through embedTokens->as_linear. Several recogniser families build it from a
// Qwen3TextConfig of their own and call the layers directly, so every piece here is public.

#include <optional>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/NN/Positional.h"

namespace corvane {

/// The mask every layer of one forward pass shares: for several new positions after a quantized
/// cache, an additive [L, offset + L] array (0 where a query may attend, -1e9 elsewhere) in the
/// hidden states' dtype; otherwise createAttentionMask's rule (none for one position, else the
/// implicit causal mode or what the cache asks for).
AttentionMaskMode makeTextAttentionMask(const tensor::Array& h, const KVCache* cache);

class Qwen3ASRTextAttention : public tensor::nn::Module {
 public:
  /// Projections without bias whatever attentionBias says; head width from headDim.
  explicit Qwen3ASRTextAttention(const Qwen3TextConfig& config);
  /// x [B, L, hiddenSize] -> [B, L, hiddenSize]; with a cache, rotates from its offset and
  /// appends the new keys and values to it.
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  int hiddenSize;
  int numHeads;
  int numKvHeads;
  int headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  tensor::nn::Child<tensor::nn::RMSNorm> qNorm, kNorm;
  tensor::nn::RoPE rope;
};

class Qwen3ASRTextMLP : public tensor::nn::Module {
 public:
  explicit Qwen3ASRTextMLP(const Qwen3TextConfig& config);
  /// downProj(silu(gateProj(x)) * upProj(x)).
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gateProj, upProj, downProj;
};

class Qwen3ASRTextDecoderLayer : public tensor::nn::Module {
 public:
  explicit Qwen3ASRTextDecoderLayer(const Qwen3TextConfig& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  tensor::nn::Child<Qwen3ASRTextAttention> selfAttn;
  tensor::nn::Child<Qwen3ASRTextMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
};

class Qwen3ASRTextModel : public tensor::nn::Module {
 public:
  /// `config` is expected to have passed validate().
  explicit Qwen3ASRTextModel(const Qwen3TextConfig& config);

  /// Final hidden states [B, L, hiddenSize] of the embeddings when given, else of the ids
  /// [B, L]. With a cache list (one entry per layer) every layer reads and extends its own
  /// cache. Throws std::invalid_argument "Either inputIds or inputsEmbeds must be provided"
  /// when both are absent, and for a cache list shorter than the layers.
  tensor::Array operator()(const std::optional<tensor::Array>& inputIds,
                           const std::optional<tensor::Array>& inputsEmbeds = std::nullopt,
                           KVCacheList* cache = nullptr);

  Qwen3TextConfig config;
  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<Qwen3ASRTextDecoderLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

}  // namespace corvane
