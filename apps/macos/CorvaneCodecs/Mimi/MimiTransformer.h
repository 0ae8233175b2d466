#pragma once

// The small causal transformer the Mimi codec runs over its latent frames, with rotary
// positions, per-layer key-value caches and a sliding attention window.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "Tensor/NN/Linear.h"

namespace corvane {

struct TransformerConfig {
  int dModel = 512;
  int numHeads = 8;
  int numLayers = 8;
  bool causal = true;
  bool normFirst = true;
  bool biasFF = false;
  bool biasAttn = false;
  std::optional<float> layerScale = 0.01f;
  std::string positionalEmbedding = "rope";
  bool useConvBlock = false;
  bool crossAttention = false;
  int convKernelSize = 3;
  bool useConvBias = true;
  bool gating = false;
  std::string norm = "layer_norm";
  int context = 250;
  int maxPeriod = 10000;
  int maxSeqLen = 8192;
  int kvRepeat = 1;
  int dimFeedforward = 2048;
  bool convLayout = true;
  std::string gelu = "erf";

  int headDim() const { return dModel / numHeads; }
  /// Throws std::invalid_argument for what cannot be built: `kvRepeat` other than 1, a
  /// convolution block or cross attention, `numHeads` below 1, a `dModel` the heads do not
  /// divide, an odd head width under "rope", an unknown `gelu`, and "unsupported norm type ".
  void validate() const;
};

class Attention : public tensor::nn::Module {
 public:
  explicit Attention(const TransformerConfig& cfg);
  /// x [B, T, dModel] with the layer's cache; an explicit mask overrides the window rule.
  tensor::Array operator()(const tensor::Array& x, KVCache& cache,
                           const std::optional<tensor::Array>& mask = std::nullopt);

  TransformerConfig cfg;
  tensor::nn::Child<tensor::nn::Linear> in_proj;
  tensor::nn::Child<tensor::nn::Linear> out_proj;
  bool rope;
  float scale;
};

/// Per-channel scale `scale` [dim], starting at ones.
class LayerScale : public tensor::nn::UnaryLayer {
 public:
  explicit LayerScale(int dim);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array scale;
};

class Id : public tensor::nn::UnaryLayer {
 public:
  tensor::Array operator()(const tensor::Array& x) override { return x; }
};

class MlpGating : public tensor::nn::UnaryLayer {
 public:
  explicit MlpGating(const TransformerConfig& cfg);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> linear_in;
  tensor::nn::Child<tensor::nn::Linear> linear_out;
};

class MlpNoGating : public tensor::nn::UnaryLayer {
 public:
  explicit MlpNoGating(const TransformerConfig& cfg);
  tensor::Array operator()(const tensor::Array& x) override;

  bool _useExactGELU;
  tensor::nn::Child<tensor::nn::Linear> linear1;
  tensor::nn::Child<tensor::nn::Linear> linear2;
};

class TransformerLayer : public tensor::nn::Module {
 public:
  explicit TransformerLayer(const TransformerConfig& cfg);
  tensor::Array operator()(const tensor::Array& x, KVCache& cache);

  tensor::nn::Child<tensor::nn::UnaryLayer> gating;
  tensor::nn::Child<tensor::nn::UnaryLayer> norm1;
  tensor::nn::Child<tensor::nn::UnaryLayer> norm2;
  tensor::nn::Child<tensor::nn::UnaryLayer> layer_scale_1;
  tensor::nn::Child<tensor::nn::UnaryLayer> layer_scale_2;
  tensor::nn::Child<Attention> self_attn;
};

class Transformer : public tensor::nn::Module {
 public:
  explicit Transformer(const TransformerConfig& cfg);
  /// [B, T, dModel] -> [B, T, dModel]; layer i uses cache i, as far as both lists reach.
  tensor::Array operator()(const tensor::Array& x, const KVCacheList& cache);
  KVCacheList makeCache() const;

  TransformerConfig cfg;
  tensor::nn::List<TransformerLayer> layers;
};

class ProjectedTransformer : public tensor::nn::Module {
 public:
  ProjectedTransformer(const TransformerConfig& cfg, int inputDim,
                       const std::vector<int>& outputDims);
  /// One output per projection that exists, or the transformer output alone when none does;
  /// channels-first in and out with `convLayout`.
  std::vector<tensor::Array> operator()(const tensor::Array& x, const KVCacheList& cache);
  KVCacheList makeCache() const { return transformer->makeCache(); }

  bool convLayout;
  tensor::nn::Child<Transformer> transformer;
  tensor::nn::Child<tensor::nn::Linear> input_proj;
  /// A Linear per output width other than dModel; the other entries are parameterless
  /// placeholders (keeping the checkpoint indices) that yield no output.
  tensor::nn::List<tensor::nn::UnaryLayer> output_projs;
};

/// Empties every cache of the list. Fresh caches replace the old ones, whose buffers keep the
/// batch size of the stream they served, so the next stream may have another batch.
void emptyCaches(KVCacheList& caches);

}  // namespace corvane
