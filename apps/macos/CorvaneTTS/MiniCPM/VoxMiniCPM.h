#pragma once

// The MiniCPM decoder stack both VoxCPM voices are built around: pre-norm layers of grouped
// attention with LongRoPE positions and a SwiGLU feed-forward, each branch added back with a
// depth scale. It serves as base and residual language model (causal, on a key-value memory
// that the caller threads through its calls) and inside the local encoder and DiT
// (bidirectional, no memory).

#include <optional>
#include <utility>
#include <vector>

#include "CorvaneTTS/VoxCPM/VoxCPMConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// Per layer (keys, values), each [B, S, kvHeads, headDim].
using VoxKeyValueMemory = std::vector<std::pair<tensor::Array, tensor::Array>>;

class VoxRMSNorm : public tensor::nn::UnaryLayer {
 public:
  VoxRMSNorm(int size, float eps);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array weight;
  float eps;
};

class VoxCPMLongRoPE : public tensor::nn::Module {
 public:
  /// The configuration must have passed VoxCPM2LMConfig::validate.
  explicit VoxCPMLongRoPE(const VoxCPM2LMConfig& config);
  /// Positions [L] -> (cos, sin), each [L, headDim].
  std::pair<tensor::Array, tensor::Array> operator()(const std::vector<int>& positions);

  int dim;
  float base;
  int maxPositionEmbeddings, originalMaxPositionEmbeddings;
  tensor::Array shortFactor, longFactor;
  float scalingFactor;
  tensor::Array invFreq;
};

class VoxAttention : public tensor::nn::Module {
 public:
  explicit VoxAttention(const VoxCPM2LMConfig& config);
  /// x [B, L, hidden] -> (output, keys, values), keys and values with the cached positions.
  struct Result {
    tensor::Array output, keys, values;
  };
  Result operator()(const tensor::Array& x, const std::optional<tensor::Array>& cos,
                    const std::optional<tensor::Array>& sin,
                    const std::optional<tensor::Array>& mask, bool causal,
                    const std::pair<tensor::Array, tensor::Array>* cached);

  int numHeads, numKVHeads, headDim;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
};

class VoxMLP : public tensor::nn::UnaryLayer {
 public:
  VoxMLP(int hidden, int intermediate);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::Linear> gateProj, upProj, downProj;
};

class VoxMiniCPMDecoderLayer : public tensor::nn::Module {
 public:
  explicit VoxMiniCPMDecoderLayer(const VoxCPM2LMConfig& config);
  tensor::nn::Child<VoxAttention> selfAttn;
  tensor::nn::Child<VoxMLP> mlp;
  tensor::nn::Child<VoxRMSNorm> inputLayernorm, postAttentionLayernorm;
  float scaleDepth;
  int numHiddenLayers;
  bool useMup;
};

class VoxMiniCPMModel : public tensor::nn::Module {
 public:
  /// The configuration must have passed VoxCPM2LMConfig::validate.
  explicit VoxMiniCPMModel(const VoxCPM2LMConfig& config);

  struct Output {
    tensor::Array hidden;
    VoxKeyValueMemory memory;
  };
  /// Embeddings [B, L, hidden] (or ids [B, L] through the embedding table). Without a mask and
  /// with `isCausal`, several new positions attend causally; one new position sees everything.
  Output operator()(const std::optional<tensor::Array>& inputsEmbeds,
                    const std::optional<tensor::Array>& inputIds,
                    const std::optional<tensor::Array>& mask, const VoxKeyValueMemory* cache,
                    bool isCausal);
  /// Embeddings only, no mask.
  Output operator()(const tensor::Array& inputsEmbeds, const VoxKeyValueMemory* cache,
                    bool isCausal);

  VoxCPM2LMConfig config;
  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<VoxMiniCPMDecoderLayer> layers;
  tensor::nn::Child<VoxRMSNorm> norm;
  tensor::nn::Child<VoxCPMLongRoPE> rope;
};

}  // namespace corvane
