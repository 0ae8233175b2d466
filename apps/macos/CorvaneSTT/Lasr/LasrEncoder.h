#pragma once

// LASR's conformer encoder: linear-and-convolution subsampling, blocks of two weighted
// feed-forward halves around rotary self-attention with grouped key-value heads and a
// batch-normalised convolution module, and a final layer norm.

#include <optional>
#include <utility>

#include "CorvaneSTT/Lasr/LasrConfig.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// The feed-forward and convolution activation: ReLU for "relu" in any case, SiLU otherwise.
enum class LasrActivation { relu, silu };
LasrActivation lasrActivation(const std::string& hiddenAct);

/// −x[…, n/2 …] then x[…, 0 ..< n/2] along the last axis, n/2 rounded down.
tensor::Array lasrRotateHalf(const tensor::Array& x);

class LasrRotaryEmbedding {
 public:
  LasrRotaryEmbedding(int headDim, float base) : headDim(headDim), base(base) {}
  /// (cos, sin), each [1, length, 1, headDim], computed in float32 and converted to dtype.
  std::pair<tensor::Array, tensor::Array> operator()(int length, tensor::Dtype dtype) const;
  int headDim;
  float base;
};

class LasrEncoderSubsampling : public tensor::nn::Module {
 public:
  explicit LasrEncoderSubsampling(const LasrEncoderConfig& config);
  /// [B, T, mels] -> [B, T₂, h], T₁ = ⌊(T − K) / S⌋ + 1 and T₂ likewise from T₁.
  tensor::Array operator()(const tensor::Array& x);
  /// The fewest feature frames both convolutions can take: K + S · (K − 1).
  int minimumFrames() const;
  tensor::nn::Child<tensor::nn::Linear> dense0, dense1;
  tensor::nn::Child<tensor::nn::Conv1d> conv0, conv1;
};

class LasrEncoderFeedForward : public tensor::nn::Module {
 public:
  explicit LasrEncoderFeedForward(const LasrEncoderConfig& config);
  tensor::Array operator()(const tensor::Array& x);
  LasrActivation activation;
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

class LasrEncoderAttention : public tensor::nn::Module {
 public:
  explicit LasrEncoderAttention(const LasrEncoderConfig& config);
  /// x [B, T, h] with rotary tables of LasrRotaryEmbedding; every frame attends to every frame
  /// the mask leaves.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const tensor::fast::AttentionMask& mask = {});
  int numHeads, numKeyValueHeads, numKeyValueGroups, headDim;
  float scale;
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, oProj;
};

class LasrEncoderConvolutionModule : public tensor::nn::Module {
 public:
  explicit LasrEncoderConvolutionModule(const LasrEncoderConfig& config);
  /// [B, T, h] -> [B, T, h]: gated pointwise, zero-padded depth-wise, batch norm, activation,
  /// pointwise.
  tensor::Array operator()(const tensor::Array& x);
  LasrActivation activation;
  int padLeft, padRight;
  tensor::nn::Child<tensor::nn::Conv1d> pointwiseConv1, depthwiseConv, pointwiseConv2;
  tensor::nn::Child<tensor::nn::BatchNorm> norm;
};

class LasrEncoderBlock : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument when a residual list holds fewer than two weights.
  explicit LasrEncoderBlock(const LasrEncoderConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos,
                           const tensor::Array& sin, const tensor::fast::AttentionMask& mask = {});
  std::vector<float> feedForwardResidualWeights, convResidualWeights;
  tensor::nn::Child<LasrEncoderFeedForward> feedForward1, feedForward2;
  tensor::nn::Child<LasrEncoderAttention> selfAttn;
  tensor::nn::Child<LasrEncoderConvolutionModule> conv;
  tensor::nn::Child<tensor::nn::LayerNorm> normFeedForward1, normSelfAtt, normConv,
      normFeedForward2, normOut;
};

class LasrEncoder : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument for zero heads or key-value heads, or residual lists of
  /// fewer than two weights (the configuration decoder refuses those already).
  explicit LasrEncoder(const LasrEncoderConfig& config);
  /// Features [B, T, mels] -> hidden states [B, T₂, h]; T must be at least
  /// subsampler->minimumFrames().
  tensor::Array operator()(const tensor::Array& features,
                           const tensor::fast::AttentionMask& mask = {});

  LasrEncoderConfig config;
  LasrRotaryEmbedding rotaryEmb;
  tensor::nn::Child<LasrEncoderSubsampling> subsampler;
  tensor::nn::List<LasrEncoderBlock> layers;
  tensor::nn::Child<tensor::nn::LayerNorm> outNorm;
};

}  // namespace corvane
