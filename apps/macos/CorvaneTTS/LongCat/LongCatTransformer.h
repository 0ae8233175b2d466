#pragma once

// The velocity network of LongCat flow matching: a stack of adaptive-norm transformer blocks
// with self-attention over the latent frames, cross-attention to the text and rotary positions,
// driven by a sinusoidal time embedding.

#include <optional>
#include <utility>

#include "CorvaneTTS/LongCat/LongCatConfiguration.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/Tensor.h"

namespace corvane {

/// Parameter-free layer norm, statistics in float32, result in x's type.
tensor::Array longCatLayerNorm(const tensor::Array& x, float eps);
/// Rotate-half positions from 0, base 100000, over the last axis of [B, H, N, Dh].
tensor::Array longCatApplyRotary(const tensor::Array& x);

class LongCatRMSNorm : public tensor::nn::Module {
 public:
  LongCatRMSNorm(int width, float epsilon);
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight;
  float epsilon;
};

class LongCatEmbedder : public tensor::nn::Module {
 public:
  LongCatEmbedder(int input, int output);
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& mask = std::nullopt);
  tensor::nn::List<tensor::nn::Linear> proj;
};

class LongCatTimeEmbedding : public tensor::nn::Module {
 public:
  explicit LongCatTimeEmbedding(int width, int frequencyDim = 256);
  /// [B] to [B, D].
  tensor::Array operator()(const tensor::Array& t);
  tensor::nn::List<tensor::nn::Linear> mlp;
  int frequencyDim;
};

class LongCatAdaMLP : public tensor::nn::Module {
 public:
  explicit LongCatAdaMLP(int width);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::List<tensor::nn::Linear> mlp;
};

class LongCatGRN : public tensor::nn::Module {
 public:
  explicit LongCatGRN(int width);
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array gamma, beta;
};

class LongCatConvNeXt : public tensor::nn::Module {
 public:
  LongCatConvNeXt(int width, float eps, bool bias);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array depthwiseWeight, depthwiseBias;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> pwconv1, pwconv2;
  tensor::nn::Child<LongCatGRN> grn;
  int dim;
};

class LongCatAttention : public tensor::nn::Module {
 public:
  LongCatAttention(int width, int heads, bool bias, bool qkNorm, float eps);
  /// Self-attention without a context; `mask` [B, S] marks the valid keys.
  tensor::Array operator()(const tensor::Array& x,
                           const std::optional<tensor::Array>& context = std::nullopt,
                           const std::optional<tensor::Array>& mask = std::nullopt);
  tensor::nn::Child<tensor::nn::Linear> query, key, value, output;
  tensor::nn::Child<LongCatRMSNorm> queryNorm, keyNorm;
  int heads, headDim;
};

class LongCatFFN : public tensor::nn::Module {
 public:
  LongCatFFN(int width, float mult, bool bias);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::List<tensor::nn::Linear> ff;
};

class LongCatFinalNorm : public tensor::nn::Module {
 public:
  LongCatFinalNorm(int width, float epsilon);
  tensor::Array operator()(const tensor::Array& h, const tensor::Array& time);
  tensor::nn::Child<tensor::nn::Linear> linear;
  float epsilon;
};

class LongCatDiTBlock : public tensor::nn::Module {
 public:
  explicit LongCatDiTBlock(const LongCatConfiguration& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& time,
                           const tensor::Array& context, const std::optional<tensor::Array>& mask,
                           const std::optional<tensor::Array>& contextMask,
                           const std::optional<tensor::Array>& globalModulation);
  std::optional<tensor::Array> scaleShift;
  tensor::nn::Child<LongCatAdaMLP> adaln;
  tensor::nn::Child<LongCatAttention> selfAttention, crossAttention;
  tensor::nn::Child<tensor::nn::LayerNorm> crossNorm, crossConditionNorm;
  tensor::nn::Child<LongCatFFN> ffn;
  float epsilon;
};

class LongCatDiT : public tensor::nn::Module {
 public:
  explicit LongCatDiT(const LongCatConfiguration& config);

  /// (output [B, T, C], the hidden state after block `repaLayer` when it is inside 1 … depth).
  std::pair<tensor::Array, std::optional<tensor::Array>> operator()(
      const tensor::Array& x, const tensor::Array& text, const tensor::Array& textLengths,
      const tensor::Array& time, const std::optional<tensor::Array>& mask = std::nullopt,
      const std::optional<tensor::Array>& textMask = std::nullopt,
      const std::optional<tensor::Array>& latentCondition = std::nullopt,
      std::optional<std::int64_t> repaLayer = std::nullopt);

  tensor::nn::Child<LongCatTimeEmbedding> timeEmbedding;
  tensor::nn::Child<LongCatEmbedder> inputEmbedding, textEmbedding;
  tensor::nn::List<LongCatDiTBlock> blocks;
  tensor::nn::Child<LongCatFinalNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> projection;
  tensor::nn::Child<LongCatAdaMLP> globalAdaLN;
  tensor::nn::List<LongCatConvNeXt> textConvolution;
  tensor::nn::Child<LongCatEmbedder> latentEmbedding, latentConditionEmbedding;
  LongCatConfiguration config;
};

/// The feed-forward width: the whole part of `ditFfMult` × `ditDim` in float32.
int longCatFeedForwardWidth(float mult, int width);

}  // namespace corvane
