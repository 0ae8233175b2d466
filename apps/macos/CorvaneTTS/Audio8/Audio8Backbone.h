#pragma once

// The dual-autoregressive network of the Audio8 voice: a slow network (a transformer stack, or
// the Falcon-H1 hybrid stack) reads the token grid and gives each column's semantic logits and
// hidden state; a small fast transformer then predicts the frame's other codebooks one after
// another. The blocks here also make up the codec's transformer stages.

#include <optional>
#include <utility>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Audio8/Audio8Config.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class Audio8FalconSlowStack;

/// RMS normalisation in float32, cast back to the input's type before the weight.
class Audio8Norm : public tensor::nn::UnaryLayer {
 public:
  Audio8Norm(int dim, float eps);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array weight;
  float eps;
};

/// Interleaved-pair rotary tables, rounded to bfloat16 as the checkpoints were trained with.
class Audio8RoPE {
 public:
  Audio8RoPE(int length, int headDim, float base);
  /// x [B, T, H, D] rotated at positions offset ... offset + T − 1; same shape and dtype.
  tensor::Array apply(const tensor::Array& x, int offset) const;

  tensor::Array cosine;  // [length, headDim / 2], bfloat16
  tensor::Array sine;
};

/// Sizes and flags of one transformer block.
struct Audio8BlockSizes {
  int dim = 0;
  int heads = 0;
  int kvHeads = 0;
  int headDim = 0;
  int hidden = 0;
  float eps = 1e-6f;
  bool qkvBias = false;
  bool oBias = false;
  bool qkNorm = false;
  bool layerScale = false;
};

class Audio8Attention : public tensor::nn::Module {
 public:
  explicit Audio8Attention(const Audio8BlockSizes& sizes);
  /// x [B, T, width] -> [B, T, width]; queries start at `offset`. With a cache the new keys and
  /// values are appended and every cached position is attended.
  tensor::Array operator()(const tensor::Array& x, const Audio8RoPE& rope, int offset,
                           const AttentionMaskMode& mask, KVCache* cache);

  tensor::nn::Child<tensor::nn::Linear> wqkv, wo;
  tensor::nn::Child<Audio8Norm> qNorm, kNorm;
  int heads, kvHeads, headDim;
};

/// w2(silu(w1(x)) · w3(x)).
class Audio8FeedForward : public tensor::nn::UnaryLayer {
 public:
  Audio8FeedForward(int dim, int hidden);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> w1, w2, w3;
};

/// x · gamma, gamma starting at 0.01.
class Audio8LayerScale : public tensor::nn::UnaryLayer {
 public:
  explicit Audio8LayerScale(int dim);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array gamma;
};

/// Pre-norm residual block, with optional layer scales on both branches.
class Audio8Block : public tensor::nn::Module {
 public:
  explicit Audio8Block(const Audio8BlockSizes& sizes);
  tensor::Array operator()(const tensor::Array& x, const Audio8RoPE& rope, int offset,
                           const AttentionMaskMode& mask, KVCache* cache);

  tensor::nn::Child<Audio8Attention> attention;
  tensor::nn::Child<Audio8FeedForward> feedForward;
  tensor::nn::Child<Audio8Norm> attentionNorm, ffnNorm;
  tensor::nn::Child<Audio8LayerScale> attentionScale, ffnScale;
};

class Audio8Backbone : public tensor::nn::Module {
 public:
  /// `config` is expected to have passed validate().
  explicit Audio8Backbone(const Audio8Config& config);
  ~Audio8Backbone() override;

  /// Token grid [B, 1 + numCodebooks, T] (int32) -> input embeddings [B, T, dim]; code rows
  /// count only in columns whose row-0 id is a semantic token.
  tensor::Array embedGrid(const tensor::Array& grid);
  /// (logits, hidden) of the grid's columns, the first at position `offset`: logits
  /// [B, T, vocabSize] (transformer) or [B, T, codebookSize + 1] (Falcon-H1), hidden [B, T, dim].
  /// With caches (one per slow layer, from makeSlowCaches) the call extends them.
  std::pair<tensor::Array, tensor::Array> slowForward(const tensor::Array& grid, int offset,
                                                      const KVCacheList* caches);
  /// x [B, 1, fastDim] at codebook `position` -> logits [B, codebookSize]; one cache per fast
  /// layer.
  tensor::Array fastForward(const tensor::Array& x, int position, const KVCacheList& caches);
  /// The slow hidden state as the fast stage reads it ([B, T, fastDim]).
  tensor::Array projectToFast(const tensor::Array& hidden);
  /// One KVCacheSimple per slow layer (transformer), or per layer a CacheList of a two-slot
  /// ArraysCache and a KVCacheSimple (Falcon-H1).
  KVCacheList makeSlowCaches() const;
  /// One KVCacheSimple per fast layer.
  KVCacheList makeFastCaches() const;

  Audio8Config config;
  tensor::nn::Child<tensor::nn::Embedding> embeddings;
  tensor::nn::Child<Audio8FalconSlowStack> falcon;
  tensor::nn::Child<tensor::nn::Linear> semanticOutput;
  tensor::nn::Child<tensor::nn::Embedding> codebookEmbeddings;
  tensor::nn::List<Audio8Block> layers;
  tensor::nn::Child<Audio8Norm> norm;
  tensor::nn::Child<tensor::nn::Linear> fastProjectIn;
  tensor::nn::Child<tensor::nn::Embedding> fastEmbeddings;
  tensor::nn::List<Audio8Block> fastLayers;
  tensor::nn::Child<Audio8Norm> fastNorm;
  tensor::nn::Child<tensor::nn::Linear> fastOutput;
  std::optional<Audio8RoPE> slowRoPE;
  Audio8RoPE fastRoPE;
};

}  // namespace corvane
