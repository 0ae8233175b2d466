#pragma once

// The Breeze prompt reader: a bidirectional T5Gemma-style encoder. Scaled token rows with one
// learned row for the end-of-image token, four (1 + weight) RMS norms per layer, grouped-query
// attention with per-head query and key norms, and full or windowed attention per layer.

#include <optional>
#include <string>

#include "CorvaneTTS/Breeze/BreezeConfig.h"
#include "Tensor/Array.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Positional.h"

namespace corvane {

/// x / rms(x) · (1 + weight); the weight starts at zero.
class BreezeT5GemmaRMSNorm : public tensor::nn::Module {
 public:
  BreezeT5GemmaRMSNorm(int dimensions, float eps);
  tensor::Array operator()(const tensor::Array& x) const;

  float eps;
  tensor::Array weight;
};

class BreezeTTSTextEmbedding : public tensor::nn::Module {
 public:
  BreezeTTSTextEmbedding(int vocabularySize, int dimensions, int eoiTokenIndex);
  /// Ids [B, T] to rows · sqrt(dimensions), the end-of-image id's rows replaced by
  /// `eoiEmbedding` unscaled.
  tensor::Array operator()(const tensor::Array& ids) const;

  int dimensions;
  int eoiTokenIndex;
  tensor::Array weight;
  tensor::Array eoiEmbedding;
};

/// The band a layer kind attends over without padding: full attention sees every key; a
/// sliding layer of window W sees the ceil(W/2) - 1 keys before each query and the W div 2
/// after it. An unknown kind or a window below 1 throws std::invalid_argument.
tensor::fast::AttentionMask textEncoderAttentionBand(const std::string& layerType,
                                                     int slidingWindow);

/// The same visibility as a boolean array (true = may attend): [1, 1, L, L] for a sliding layer,
/// and-ed with a padding mask [B, T] (non-zero = real; T must be L) as [B, 1, 1, T]; none when
/// neither applies.
std::optional<tensor::Array> textEncoderAttentionMask(
    int sequenceLength, const std::string& layerType, int slidingWindow,
    const std::optional<tensor::Array>& attentionMask);

class BreezeTTSTextAttention : public tensor::nn::Module {
 public:
  BreezeTTSTextAttention(const BreezeTextEncoderConfig& config, int layerIndex);
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& attentionMask);

  BreezeTextEncoderConfig config;
  std::string layerType;
  float scale;
  tensor::nn::RoPE rope;
  tensor::nn::Child<tensor::nn::Linear> query, key, value, output;
  tensor::nn::Child<BreezeT5GemmaRMSNorm> queryNorm, keyNorm;
};

class BreezeTTSTextMLP : public tensor::nn::Module {
 public:
  BreezeTTSTextMLP(int hiddenSize, int intermediateSize);
  /// down(gelu_tanh(gate(x)) · up(x)).
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> gate, up, down;
};

class BreezeTTSTextLayer : public tensor::nn::Module {
 public:
  BreezeTTSTextLayer(const BreezeTextEncoderConfig& config, int layerIndex);
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& attentionMask);

  std::string layerType;
  tensor::nn::Child<BreezeTTSTextAttention> attention;
  tensor::nn::Child<BreezeT5GemmaRMSNorm> preAttentionNorm, postAttentionNorm;
  tensor::nn::Child<BreezeTTSTextMLP> mlp;
  tensor::nn::Child<BreezeT5GemmaRMSNorm> preFeedForwardNorm, postFeedForwardNorm;
};

class BreezeTTSTextEncoder : public tensor::nn::Module {
 public:
  explicit BreezeTTSTextEncoder(const BreezeTextEncoderConfig& config);
  /// Ids [B, T] and an optional padding mask [B, T] to hidden states [B, T, hiddenSize].
  tensor::Array operator()(const tensor::Array& ids,
                           const std::optional<tensor::Array>& attentionMask = std::nullopt);

  BreezeTextEncoderConfig config;
  tensor::nn::Child<BreezeTTSTextEmbedding> embedTokens;
  tensor::nn::List<BreezeTTSTextLayer> layers;
  tensor::nn::Child<BreezeT5GemmaRMSNorm> norm;
};

}  // namespace corvane
