#pragma once

// The Llama-style decoder GLM-ASR writes its transcript with: grouped-query attention with
// rotary positions over the whole head, a SiLU-gated feed-forward, RMS norms, and an output
// head of its own unless the embedding is tied. Voxtral's text decoder is this same model, so
// the constructor from a LlamaConfig and the forward are public contracts.

#include <optional>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneSTT/GLMASR/GLMASRConfig.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// The rotary settings the attention hands to the fused rotation; no parameters.
class GLMASRRoPE : public tensor::nn::Module {
 public:
  GLMASRRoPE(int dims, bool traditional, float base, float scale)
      : dims(dims), traditional(traditional), base(base), scale(scale) {}
  int dims;
  bool traditional;
  float base;
  float scale;
};

class GLMASRAttention : public tensor::nn::Module {
 public:
  explicit GLMASRAttention(const LlamaConfig& config);
  /// [B, L, hiddenSize] -> [B, L, hiddenSize]; rotates from the cache's offset and appends the
  /// new keys and values to it.
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  LlamaConfig config;
  int numHeads, numKvHeads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> wq, wk, wv, wo;
  GLMASRRoPE rope;
};

class GLMASRMLP : public tensor::nn::Module {
 public:
  explicit GLMASRMLP(const LlamaConfig& config);
  /// down(silu(gate(x)) · up(x)).
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> gate, down, up;
};

class GLMASRTransformerBlock : public tensor::nn::Module {
 public:
  explicit GLMASRTransformerBlock(const LlamaConfig& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  tensor::nn::Child<GLMASRAttention> attention;
  tensor::nn::Child<GLMASRMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class GLMASRModelInner : public tensor::nn::Module {
 public:
  explicit GLMASRModelInner(const LlamaConfig& config);
  /// Normed hidden states [B, L, hiddenSize] of the embeddings when given, else of the ids.
  /// Throws std::invalid_argument "Either inputs or inputEmbeddings must be provided" without
  /// either, and for a cache list shorter than the layers.
  tensor::Array operator()(const std::optional<tensor::Array>& inputs, KVCacheList* cache,
                           const std::optional<tensor::Array>& inputEmbeddings);

  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<GLMASRTransformerBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

class GLMASRLanguageModel : public tensor::nn::Module, public KVCacheDimensionProvider {
 public:
  /// `config` is expected to have passed LlamaConfig::validate().
  explicit GLMASRLanguageModel(const LlamaConfig& config);
  /// Logits [B, L, vocabSize]: the output head, or the tied embedding.
  tensor::Array operator()(const std::optional<tensor::Array>& inputs, KVCacheList* cache = nullptr,
                           const std::optional<tensor::Array>& inputEmbeddings = std::nullopt);
  tensor::nn::Embedding& embedTokens() { return *model->embedTokens; }
  std::vector<int> kvHeads() const override;

  LlamaConfig config;
  tensor::nn::Child<GLMASRModelInner> model;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
};

}  // namespace corvane
