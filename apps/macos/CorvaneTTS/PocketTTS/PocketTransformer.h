#pragma once

// The causal pre-norm transformer of the PocketTTS flow model: rotary positions on adjacent
// pairs and one growing key-value cache per layer, owned by the caller.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/NN/Linear.h"

namespace corvane {

using PocketCacheList = std::vector<std::shared_ptr<KVCacheSimple>>;

/// Layer norm over the last axis, with or without `weight` and `bias`.
class PocketLayerNorm : public tensor::nn::UnaryLayer {
 public:
  PocketLayerNorm(int channels, float eps, bool elementwiseAffine);
  tensor::Array operator()(const tensor::Array& x) override;

  float eps;
  std::optional<tensor::Array> weight;
  std::optional<tensor::Array> bias;
};

class PocketLayerScale : public tensor::nn::UnaryLayer {
 public:
  PocketLayerScale(int channels, float initValue);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array scale;
};

class PocketRotaryEmbedding {
 public:
  explicit PocketRotaryEmbedding(double maxPeriod) : maxPeriod(maxPeriod) {}
  /// q, k [B, T, H, D] turned by (t + offset) · maxPeriod^(−2i/D) on pairs (2i, 2i+1), in
  /// float32; throws std::invalid_argument for an odd D.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& q, const tensor::Array& k,
                                                     std::int64_t offset) const;
  double maxPeriod;
};

class PocketStreamingMultiheadAttention : public tensor::nn::Module {
 public:
  PocketStreamingMultiheadAttention(int embedDim, int numHeads,
                                    std::shared_ptr<PocketRotaryEmbedding> rope);
  tensor::Array operator()(const tensor::Array& x, KVCacheSimple* cache);

  int embedDim, numHeads, headDim;
  float scale;
  std::shared_ptr<PocketRotaryEmbedding> rope;
  tensor::nn::Child<tensor::nn::Linear> in_proj;
  tensor::nn::Child<tensor::nn::Linear> out_proj;
};

class PocketStreamingTransformerLayer : public tensor::nn::Module {
 public:
  PocketStreamingTransformerLayer(int dModel, int numHeads, int dimFeedforward,
                                  std::shared_ptr<PocketRotaryEmbedding> rope,
                                  std::optional<float> layerScale, const std::string& gelu);
  tensor::Array operator()(const tensor::Array& x, KVCacheSimple* cache);

  bool _useExactGELU;
  tensor::nn::Child<PocketStreamingMultiheadAttention> self_attn;
  tensor::nn::Child<PocketLayerNorm> norm1;
  tensor::nn::Child<PocketLayerNorm> norm2;
  tensor::nn::Child<tensor::nn::Linear> linear1;
  tensor::nn::Child<tensor::nn::Linear> linear2;
  tensor::nn::Child<PocketLayerScale> layer_scale_1;
  tensor::nn::Child<PocketLayerScale> layer_scale_2;
};

class PocketStreamingTransformer : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument for no heads, heads that do not divide `dModel`, a negative
  /// layer count or a gelu other than "erf" and "tanh".
  PocketStreamingTransformer(int dModel, int numHeads, int numLayers, int dimFeedforward,
                             double maxPeriod, std::optional<float> layerScale,
                             const std::string& gelu);
  PocketCacheList makeCache() const;
  /// [B, T, dModel] -> [B, T, dModel]; layer i with cache i, as far as both lists reach. Without
  /// caches the call leaves no trace.
  tensor::Array operator()(const tensor::Array& x, const PocketCacheList* cache = nullptr);

  int dModel, numHeads, numLayers, headDim;
  std::shared_ptr<PocketRotaryEmbedding> rope;
  tensor::nn::List<PocketStreamingTransformerLayer> layers;
};

}  // namespace corvane
