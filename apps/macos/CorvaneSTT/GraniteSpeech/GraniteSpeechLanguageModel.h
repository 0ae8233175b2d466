#pragma once

// Granite Speech's language model: a decoder-only Granite transformer (RMSNorm, grouped-query
// attention with rotary positions, gated SiLU MLP) with Granite's four multipliers: embeddings
// times embeddingMultiplier, attentionMultiplier as the softmax scale, residual branches times
// residualMultiplier, logits divided by logitsScaling.

#include <optional>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechRotaryEmbedding.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class GraniteSpeechLMAttention : public tensor::nn::Module {
 public:
  explicit GraniteSpeechLMAttention(const GraniteSpeechTextConfig& config);
  /// x [B, L, hiddenSize]; rotated from the cache's offset (0 without one), stored in the cache
  /// when one is given, attending over everything it holds -> [B, L, hiddenSize].
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  float scale;
  int numHeads, numKVHeads, headDim;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  GraniteSpeechRotaryEmbedding rope;
};

class GraniteSpeechLMMLP : public tensor::nn::UnaryLayer {
 public:
  explicit GraniteSpeechLMMLP(const GraniteSpeechTextConfig& config);
  /// down_proj(SiLU(gate_proj(x)) · up_proj(x)).
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> gateProj, upProj, downProj;
};

/// Whether a block casts each residual branch back to the stream's dtype before adding it.
enum class PreserveDType { No, Yes };

class GraniteSpeechLMBlock : public tensor::nn::Module {
 public:
  GraniteSpeechLMBlock(const GraniteSpeechTextConfig& config, PreserveDType preserveDType);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  float residualMultiplier;
  PreserveDType preserveDType;
  tensor::nn::Child<GraniteSpeechLMAttention> selfAttn;
  tensor::nn::Child<GraniteSpeechLMMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayernorm, postAttentionLayernorm;
};

class GraniteSpeechLMModelInner : public tensor::nn::Module {
 public:
  /// The shared rule (causal for several new positions, none for one, after the first cache)
  /// or no mask at all.
  enum class Mask { Default, None };

  GraniteSpeechLMModelInner(const GraniteSpeechTextConfig& config, PreserveDType preserveDType);
  /// Token ids [B, L] or embeddings [B, L, hiddenSize] (which win when both are given), times
  /// embeddingMultiplier, through every block with its cache of `cache` (one per layer when
  /// given), then the final norm. Throws std::invalid_argument "Either inputs or
  /// inputEmbeddings must be provided" when neither is given.
  tensor::Array operator()(const std::optional<tensor::Array>& inputs, KVCacheList* cache,
                           const std::optional<tensor::Array>& inputEmbeddings,
                           Mask mask = Mask::Default);

  float embeddingMultiplier;
  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<GraniteSpeechLMBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

class GraniteSpeechLanguageModel : public tensor::nn::Module, public KVCacheDimensionProvider {
 public:
  /// "lm_head" exists only when the embeddings are not tied. The configuration is expected to
  /// have passed GraniteSpeechTextConfig::validate.
  GraniteSpeechLanguageModel(const GraniteSpeechTextConfig& config, PreserveDType preserveDType);

  /// head(hidden) / logitsScaling, the head being "lm_head" or the embedding table.
  tensor::Array logits(const tensor::Array& hidden);
  /// numKeyValueHeads for every layer.
  std::vector<int> kvHeads() const override;

  GraniteSpeechTextConfig config;
  float logitsScaling;
  tensor::nn::Child<GraniteSpeechLMModelInner> model;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
};

}  // namespace corvane
