#pragma once

// The dual-autoregressive network of the Fish Speech S2 voice: a slow transformer over text
// and semantic tokens (its logits through the transposed text embedding) and a fast one that
// writes a frame's remaining codebooks from the slow hidden state.

#include <optional>
#include <utility>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/FishSpeech/FishSpeechConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// Returns its input.
class FishSpeechIdentity : public tensor::nn::UnaryLayer {
 public:
  tensor::Array operator()(const tensor::Array& x) override { return x; }
};

/// Interleaved-pair rotary tables in bfloat16, sliced per call.
class FishSpeechRotaryEmbedding {
 public:
  FishSpeechRotaryEmbedding(int dim, int maxSeqLen, float base);
  /// x [B, H, L, dim] rotated from position `offset`; same shape and type.
  tensor::Array operator()(const tensor::Array& x, int offset) const;

  tensor::Array cosCache, sinCache;
};

class FishSpeechAttention : public tensor::nn::Module {
 public:
  FishSpeechAttention(const FishTextConfig& section, int tableLength);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  int nHeads, nKVHeads, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> wqkv, wo;
  tensor::nn::Child<tensor::nn::UnaryLayer> qNorm, kNorm;
  FishSpeechRotaryEmbedding rope;
};

class FishSpeechFeedForward : public tensor::nn::UnaryLayer {
 public:
  explicit FishSpeechFeedForward(const FishTextConfig& section);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> w1, w2, w3;
};

class FishSpeechTransformerBlock : public tensor::nn::Module {
 public:
  FishSpeechTransformerBlock(const FishTextConfig& section, int tableLength);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  tensor::nn::Child<FishSpeechAttention> attention;
  tensor::nn::Child<FishSpeechFeedForward> feedForward;
  tensor::nn::Child<tensor::nn::RMSNorm> attentionNorm, ffnNorm;
};

class FishSpeechDualARTransformer : public tensor::nn::Module {
 public:
  explicit FishSpeechDualARTransformer(const FishSpeechConfig& config);

  /// Grid [B, 1 + numCodebooks, T] -> [B, T, text dim]; semantic columns get the codebook sum
  /// and are scaled by 1/sqrt(numCodebooks + 1).
  tensor::Array embed(const tensor::Array& grid);
  /// (logits [B, T, text vocab], hidden [B, T, audio dim]) of the grid; caches, one per slow
  /// layer, are extended.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& grid,
                                                     const KVCacheList* caches);
  /// [B, D] or [B, L, D] (last position only) -> logits [B, audio vocab].
  tensor::Array forwardFast(const tensor::Array& x, const KVCacheList* caches);
  KVCacheList makeCache() const;
  KVCacheList makeFastCache() const;

  FishSpeechConfig config;
  tensor::nn::Child<tensor::nn::Embedding> embeddings, codebookEmbeddings;
  tensor::nn::List<FishSpeechTransformerBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<tensor::nn::UnaryLayer> fastProjectIn;
  tensor::nn::Child<tensor::nn::Embedding> fastEmbeddings;
  tensor::nn::List<FishSpeechTransformerBlock> fastLayers;
  tensor::nn::Child<tensor::nn::RMSNorm> fastNorm;
  tensor::nn::Child<tensor::nn::Linear> fastOutput;
};

}  // namespace corvane
