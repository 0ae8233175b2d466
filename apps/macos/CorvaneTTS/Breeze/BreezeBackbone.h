#pragma once

// The two networks that write Breeze's audio frames: the cached Qwen3 backbone over frames
// (codebook 0 comes from its last state through the model's head) and the uncached depth
// decoder that predicts the other codebooks of a frame one after another.

#include <optional>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Breeze/BreezeConfig.h"
#include "CorvaneTTS/Qwen3/Qwen3Layers.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/NN/Positional.h"

namespace corvane {

/// The Qwen3 block settings of the backbone's layers.
Qwen3Configuration breezeBackboneQwen3Configuration(const BreezeBackboneConfig& backbone);

class BreezeAudioEmbedding : public tensor::nn::Module {
 public:
  BreezeAudioEmbedding(int numCodebooks, int vocabularySize, int embeddingSize, int hiddenSize);
  /// Codes [B, T, K] to the sum over codebooks of their rows (code + k·V), projected to the
  /// backbone's width when the sizes differ: [B, T, hiddenSize]. Codes outside [0, V) throw
  /// AudioGenerationError.invalidInput when `checkRange` (they would read another codebook's
  /// rows).
  tensor::Array operator()(const tensor::Array& codes, bool checkRange = false);

  int numCodebooks;
  int vocabSize;
  tensor::nn::Child<tensor::nn::Embedding> embedAudioTokens;
  tensor::nn::Child<tensor::nn::Linear> audioEmbedsProjector;
};

class BreezeBackbone : public tensor::nn::Module {
 public:
  explicit BreezeBackbone(const BreezeTTSConfig& config);
  /// Exactly one of codes [B, T, K] and input vectors [B, T, hiddenSize]; each given cache grows
  /// by T. Normalised hidden states [B, T, hiddenSize].
  tensor::Array operator()(const std::optional<tensor::Array>& codes,
                           const std::optional<tensor::Array>& inputsEmbeds,
                           KVCacheList* cache);
  /// One growing cache per layer, in layer order.
  KVCacheList makeCache() const;

  tensor::nn::Child<BreezeAudioEmbedding> embedTokens;
  tensor::nn::List<Qwen3TransformerBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

class BreezeDepthAttention : public tensor::nn::Module {
 public:
  explicit BreezeDepthAttention(const BreezeDepthDecoderConfig& config);
  /// Causal over the frame's positions, no cache.
  tensor::Array operator()(const tensor::Array& x);

  BreezeDepthDecoderConfig config;
  float scale;
  tensor::nn::RoPE rope;
  tensor::nn::Child<tensor::nn::Linear> query, key, value, output;
};

class BreezeDepthMLP : public tensor::nn::Module {
 public:
  BreezeDepthMLP(int hiddenSize, int intermediateSize);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gate, up, down;
};

class BreezeDepthLayer : public tensor::nn::Module {
 public:
  explicit BreezeDepthLayer(const BreezeDepthDecoderConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<BreezeDepthAttention> attention;
  tensor::nn::Child<BreezeDepthMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> inputNorm, postAttentionNorm;
};

class BreezeDepthModel : public tensor::nn::Module {
 public:
  explicit BreezeDepthModel(const BreezeDepthDecoderConfig& config);
  /// Depth ids [B, L] (position 0 a placeholder replaced by the projected backbone state) and
  /// the backbone state [B, backboneHiddenSize] to hidden states [B, L, hiddenSize].
  tensor::Array operator()(const tensor::Array& ids, const tensor::Array& backboneHiddenState);

  BreezeDepthDecoderConfig config;
  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::Child<tensor::nn::Linear> backboneProjector;
  tensor::nn::Child<tensor::nn::Linear> inputProjector;
  tensor::nn::List<BreezeDepthLayer> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

/// One [hiddenSize, vocabularySize] output matrix per predicted codebook 1 .. K-1.
class BreezeCodebooksHead : public tensor::nn::Module {
 public:
  BreezeCodebooksHead(int numHeads, int hiddenSize, int vocabularySize);

  tensor::Array weight;
};

class BreezeDepthDecoder : public tensor::nn::Module {
 public:
  explicit BreezeDepthDecoder(const BreezeDepthDecoderConfig& config);
  /// Depth ids [B, L] with 2 <= L <= numCodebooks and the backbone state: the logits
  /// [B, vocabSize] of codebook L - 1.
  tensor::Array operator()(const tensor::Array& ids, const tensor::Array& backboneHiddenState);

  tensor::nn::Child<BreezeDepthModel> model;
  tensor::nn::Child<BreezeCodebooksHead> codebooksHead;
};

}  // namespace corvane
