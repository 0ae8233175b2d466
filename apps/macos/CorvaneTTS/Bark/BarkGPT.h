#pragma once

// Bark's three token networks: GPT-style pre-norm transformers. The semantic and coarse networks
// are causal, cached between steps and scored at their last position only; the fine network is
// bidirectional, sums the embeddings of the codebooks it is given and scores one codebook at
// every position.

#include <optional>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Bark/BarkConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class BarkAttention : public tensor::nn::Module {
 public:
  BarkAttention(const BarkStageConfig& config, bool causal);
  /// x [B, L, C] -> [B, L, C]; with a cache the new keys and values are appended to it first.
  tensor::Array operator()(const tensor::Array& x, KVCache* cache);

  tensor::nn::Child<tensor::nn::Linear> input, output;
  int heads;
  bool causal;
};

class BarkMLP : public tensor::nn::Module {
 public:
  explicit BarkMLP(int width);
  /// output(gelu(input(x))) with the exact GELU.
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> input, output;
};

class BarkBlock : public tensor::nn::Module {
 public:
  /// The norms carry an offset only in a non-causal block.
  BarkBlock(const BarkStageConfig& config, bool causal);
  tensor::Array operator()(const tensor::Array& x, KVCache* cache);

  tensor::nn::Child<tensor::nn::LayerNorm> norm1, norm2;
  tensor::nn::Child<BarkAttention> attn;
  tensor::nn::Child<BarkMLP> mlp;
};

/// The semantic and coarse networks.
class BarkGPT : public tensor::nn::Module {
 public:
  explicit BarkGPT(const BarkStageConfig& config);
  /// Logits [B, 1, V_out] of the last position of ids [B, L]. With `mergeContext` on an empty
  /// cache, ids[:, 0..<256] and ids[:, 256..<512] are embedded and summed, so L - 256 positions
  /// run. `caches`, when given, holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, bool mergeContext, KVCacheList* caches);
  /// One fresh growing cache per block.
  KVCacheList makeCache() const;

  tensor::nn::Child<tensor::nn::Embedding> embedding, positions;
  tensor::nn::List<BarkBlock> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> head;
  BarkStageConfig config;
};

/// The fine network.
class BarkFineGPT : public tensor::nn::Module {
 public:
  /// Requires codebooks >= givenCodebooks (std::invalid_argument).
  explicit BarkFineGPT(const BarkStageConfig& config);
  /// Logits [B, T, V_out] for codebook k of codes [B, T, codebooks]; k lies in
  /// max(1, givenCodebooks) ..< codebooks (std::invalid_argument otherwise).
  tensor::Array operator()(const tensor::Array& codes, int k);

  tensor::nn::List<tensor::nn::Embedding> embeddings;
  tensor::nn::Child<tensor::nn::Embedding> positions;
  tensor::nn::List<BarkBlock> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::List<tensor::nn::Linear> heads;
  BarkStageConfig config;
};

}  // namespace corvane
