#pragma once

// The Zonos2 network layers: the multi-channel embedding and the transformer block with its
// gated attention and dense or mixture-of-experts feed-forward (router state carried between
// expert layers).

#include <optional>
#include <tuple>
#include <utility>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneCore/LanguageModel/ExpertLinear.h"
#include "CorvaneTTS/Zonos2/Zonos2Configuration.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class Zonos2MultiEmbedding : public tensor::nn::Module {
 public:
  explicit Zonos2MultiEmbedding(const Zonos2Configuration& config);
  /// Rows [B, T, nCodebooks + 1] (text channel last) -> [B, T, dim].
  tensor::Array operator()(const tensor::Array& rows);

  tensor::nn::List<tensor::nn::Embedding> embedders;
};

class Zonos2Attention : public tensor::nn::Module {
 public:
  explicit Zonos2Attention(const Zonos2Configuration& config);
  tensor::Array operator()(const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache);

  int heads, kvHeads, headDim;
  float ropeTheta;
  tensor::nn::Child<tensor::nn::Linear> wq, wkv, wo, gater;
  tensor::Array temp;
};

class Zonos2RouterMLP : public tensor::nn::Module {
 public:
  Zonos2RouterMLP(int width, int experts);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> l0, l2, l4;
};

struct Zonos2Routing {
  tensor::Array weights;  // [B, T, k]
  tensor::Array indices;  // [B, T, k]
  tensor::Array state;    // [B, T, R]
};

class Zonos2Router : public tensor::nn::Module {
 public:
  Zonos2Router(const Zonos2Configuration& config, bool hasStateScale, int topK);
  Zonos2Routing operator()(const tensor::Array& x, const std::optional<tensor::Array>& state);

  tensor::nn::Child<tensor::nn::Linear> down;
  tensor::nn::Child<Zonos2RouterMLP> mlp;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  std::optional<tensor::Array> stateScale;
  tensor::Array balancingBiases;
  int topK;
  bool legacy;
};

class Zonos2Experts : public tensor::nn::Module {
 public:
  /// From this many routed rows on, rows are sorted by expert before the gathered products.
  static constexpr int kSortThreshold = 64;

  Zonos2Experts(int dim, int hidden, int experts);
  /// x [B, T, dim], indices [B, T, k] -> [B, T, k, dim].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices);

  tensor::nn::Child<ExpertLinear> gate, up, down;
};

class Zonos2FeedForward : public tensor::nn::Module {
 public:
  Zonos2FeedForward(const Zonos2Configuration& config, int layer);
  std::pair<tensor::Array, std::optional<tensor::Array>> operator()(
      const tensor::Array& x, const std::optional<tensor::Array>& state);

  tensor::nn::Child<tensor::nn::Linear> input, output;
  tensor::nn::Child<Zonos2Router> router;
  tensor::nn::Child<Zonos2Experts> experts;
  bool normalize;
};

class Zonos2Block : public tensor::nn::Module {
 public:
  Zonos2Block(const Zonos2Configuration& config, int layer);
  std::pair<tensor::Array, std::optional<tensor::Array>> operator()(
      const tensor::Array& x, const AttentionMaskMode& mask, KVCache* cache,
      const std::optional<tensor::Array>& state);

  tensor::nn::Child<Zonos2Attention> attention;
  tensor::nn::Child<tensor::nn::RMSNorm> attentionNorm, ffnNorm;
  tensor::nn::Child<Zonos2FeedForward> feedForward;
};

}  // namespace corvane
