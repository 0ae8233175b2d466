#pragma once

// The Falcon-H1 slow network of the Audio8 voice: every layer runs a Mamba-2 mixer and a rotary
// self-attention side by side on one normalised input, then a gated MLP. Per-layer state lives
// in the caller's CacheList (a two-slot ArraysCache for the mixer, a KVCacheSimple for the
// attention).

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Audio8/Audio8Config.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/NN/Positional.h"

namespace corvane {

class ArraysCache;
class CacheList;

class Audio8FalconAttention : public tensor::nn::Module {
 public:
  explicit Audio8FalconAttention(const Audio8Config& config);
  /// x [B, L, dim] -> [B, L, dim]; rotates from the cache's offset and extends it.
  tensor::Array operator()(const tensor::Array& x, KVCache* cache);

  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  tensor::nn::RoPE rope;
  int heads, kvHeads, headDim;
};

class Audio8FalconMixer : public tensor::nn::Module {
 public:
  explicit Audio8FalconMixer(const Audio8Config& config);
  /// x [B, L, dim] -> [B, L, dim]; with a cache, slot 0 keeps the last kernelSize − 1 rows
  /// before the convolution and slot 1 the state-space state.
  tensor::Array operator()(const tensor::Array& x, ArraysCache* cache);

  int inner, stateSize, groups, heads, headDim, kernelSize, convDim;
  bool normBeforeGate;
  tensor::nn::Child<tensor::nn::Linear> inProj, outProj;
  tensor::nn::Child<tensor::nn::Conv1d> conv1d;
  tensor::Array A_log, D, dt_bias;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
};

class Audio8FalconMLP : public tensor::nn::UnaryLayer {
 public:
  explicit Audio8FalconMLP(const Audio8Config& config);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<tensor::nn::Linear> gateProj, upProj, downProj;
};

class Audio8FalconBlock : public tensor::nn::Module {
 public:
  explicit Audio8FalconBlock(const Audio8Config& config);
  /// x + mixer(n) + attention(n), then the MLP residual; a cache of another kind runs uncached.
  tensor::Array operator()(const tensor::Array& x, KVCache* cache);

  tensor::nn::Child<Audio8FalconMixer> mamba;
  tensor::nn::Child<Audio8FalconAttention> selfAttn;
  tensor::nn::Child<Audio8FalconMLP> feedForward;
  tensor::nn::Child<tensor::nn::RMSNorm> inputLayernorm, preFFLayernorm;
};

class Audio8FalconSlowStack : public tensor::nn::UnaryLayer {
 public:
  explicit Audio8FalconSlowStack(const Audio8Config& config);
  /// Input embeddings [B, L, dim] -> hidden [B, L, dim] after the final norm; caches, when
  /// given, hold one CacheList per layer.
  tensor::Array operator()(const tensor::Array& x, const KVCacheList* caches);
  tensor::Array operator()(const tensor::Array& x) override { return (*this)(x, nullptr); }

  tensor::nn::Child<tensor::nn::Embedding> embedTokens;
  tensor::nn::List<Audio8FalconBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> finalLayernorm;
  float embeddingMultiplier;
};

/// silu(a) · b, the gate of the mixer and the MLP.
tensor::Array audio8SiluGate(const tensor::Array& a, const tensor::Array& b);

}  // namespace corvane
