#pragma once

// The pretrained ModernBERT text backbone of Irodori models whose text encoder is "pretrained":
// a bidirectional encoder alternating global and sliding-window attention layers, each kind with
// its own rotate-half rotary base, and gated GELU feed-forwards.

#include <optional>
#include <utility>

#include "CorvaneTTS/Irodori/IrodoriTTSConfig.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// Layer norm over the last axis computed in float32 (population variance), bias optional.
class IrodoriModernBertLayerNorm : public tensor::nn::UnaryLayer {
 public:
  IrodoriModernBertLayerNorm(int width, float eps, bool bias);
  tensor::Array operator()(const tensor::Array& x) override;

  float eps;
  tensor::Array weight;
  std::optional<tensor::Array> bias;
};

class IrodoriModernBertAttention : public tensor::nn::Module {
 public:
  IrodoriModernBertAttention(int hiddenSize, int numHeads, bool bias);
  /// x [B, S, h]; cos, sin [S, d]; an additive mask [B, 1, S, S] or none.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const std::optional<tensor::Array>& mask);

  int numHeads;
  int headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> wqkv, wo;
};

class IrodoriModernBertMLP : public tensor::nn::UnaryLayer {
 public:
  /// Throws generation for an activation other than "gelu", "gelu_new", "gelu_pytorch_tanh".
  IrodoriModernBertMLP(int hiddenSize, int intermediateSize, bool bias,
                       const std::string& activation);
  tensor::Array operator()(const tensor::Array& x) override;

  bool exactGelu;
  tensor::nn::Child<tensor::nn::Linear> wi, wo;
};

class IrodoriModernBertEmbeddings : public tensor::nn::Module {
 public:
  explicit IrodoriModernBertEmbeddings(const IrodoriModernBertConfig& config);
  tensor::Array operator()(const tensor::Array& ids);

  tensor::nn::Child<tensor::nn::Embedding> tokEmbeddings;
  tensor::nn::Child<IrodoriModernBertLayerNorm> norm;
};

class IrodoriModernBertEncoderLayer : public tensor::nn::Module {
 public:
  IrodoriModernBertEncoderLayer(const IrodoriModernBertConfig& config, int index);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const std::optional<tensor::Array>& mask);

  /// Absent at layer 0.
  tensor::nn::Child<IrodoriModernBertLayerNorm> attnNorm;
  tensor::nn::Child<IrodoriModernBertAttention> attn;
  tensor::nn::Child<IrodoriModernBertLayerNorm> mlpNorm;
  tensor::nn::Child<IrodoriModernBertMLP> mlp;
};

class IrodoriModernBertEncoder : public tensor::nn::Module {
 public:
  explicit IrodoriModernBertEncoder(const IrodoriModernBertConfig& config);
  /// ids [B, S]; mask [B, S] (non-zero: a real token) -> [B, S, h].
  tensor::Array operator()(const tensor::Array& ids, const std::optional<tensor::Array>& mask);
  /// (global mask or none, local mask), additive in dtype.
  std::pair<std::optional<tensor::Array>, tensor::Array> attentionMasks(
      const std::optional<tensor::Array>& mask, int length, tensor::Dtype dtype) const;

  IrodoriModernBertConfig config;
  tensor::nn::Child<IrodoriModernBertEmbeddings> embeddings;
  tensor::nn::List<IrodoriModernBertEncoderLayer> layers;
  tensor::nn::Child<IrodoriModernBertLayerNorm> finalNorm;
};

class IrodoriPretrainedTextBackbone : public tensor::nn::Module {
 public:
  /// Throws generation for a "t5gemma2" model type and for the encoder's refusals.
  explicit IrodoriPretrainedTextBackbone(const IrodoriModernBertConfig& config);

  int hiddenSize;
  tensor::nn::Child<IrodoriModernBertEncoder> backbone;
};

/// (cos, sin) float32 [length, d]: the angles of frequencies theta^(-2k/d) repeated over both
/// halves of the head.
std::pair<tensor::Array, tensor::Array> modernBertRopeTables(int headDim, int length, float theta);
/// x [B, H, S, d] rotated in the rotate-half layout.
tensor::Array applyRotateHalfRotary(const tensor::Array& x, const tensor::Array& cos,
                                    const tensor::Array& sin);
/// 0 where allowed, the dtype's lowest value elsewhere.
tensor::Array additiveAttentionMask(const tensor::Array& allowed, tensor::Dtype dtype);

}  // namespace corvane
