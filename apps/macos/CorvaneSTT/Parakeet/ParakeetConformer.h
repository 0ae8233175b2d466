#pragma once

// The Parakeet FastConformer encoder: a striding convolutional (or linear) pre-encode, optional
// relative positions, and macaron conformer blocks.

#include <optional>
#include <utility>

#include "CorvaneSTT/Parakeet/NemoAttention.h"
#include "CorvaneSTT/Parakeet/ParakeetConfig.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

class ParakeetDwStridingSubsampling : public tensor::nn::Module {
 public:
  explicit ParakeetDwStridingSubsampling(const ParakeetConformerConfig& args);
  /// Features [B, T, featIn] and int32 lengths [B] -> ([B, T', dModel], int32 lengths).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                     const tensor::Array& lengths);

  int subsamplingFactor;
  int samplingNum;
  int stride = 2;
  int kernelSize = 3;
  int padding = 1;
  int convChannels;
  bool maskPadding;
  tensor::nn::Child<tensor::nn::Conv2d> conv0;
  tensor::nn::List<tensor::nn::Conv2d> depthwiseLayers;
  tensor::nn::List<tensor::nn::Conv2d> pointwiseLayers;
  tensor::nn::Child<tensor::nn::Linear> out;
};

class ParakeetFeedForward : public tensor::nn::Module {
 public:
  ParakeetFeedForward(int dModel, int hidden, bool bias);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::UnaryLayer> linear1, linear2;
};

class ParakeetConvolution : public tensor::nn::Module {
 public:
  ParakeetConvolution(int dModel, int kernelSize, bool bias);
  /// padMask [B, T] (true for real frames) zeroes padded frames before the depthwise convolution.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& padMask = std::nullopt);
  tensor::nn::Child<tensor::nn::UnaryLayer> pointwiseConv1;
  tensor::nn::Child<tensor::nn::Conv1d> depthwiseConv;
  tensor::nn::Child<tensor::nn::BatchNorm> batchNorm;
  tensor::nn::Child<tensor::nn::UnaryLayer> pointwiseConv2;
};

class ParakeetConformerBlock : public tensor::nn::Module {
 public:
  explicit ParakeetConformerBlock(const ParakeetConformerConfig& args);
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& posEmb,
                           const std::optional<tensor::Array>& mask,
                           const std::optional<tensor::Array>& padMask);

  tensor::nn::Child<tensor::nn::LayerNorm> normFeedForward1;
  tensor::nn::Child<ParakeetFeedForward> feedForward1;
  tensor::nn::Child<tensor::nn::LayerNorm> normSelfAtt;
  tensor::nn::Child<NemoRelPositionMultiHeadAttention> relSelfAttn;
  tensor::nn::Child<NemoMultiHeadAttention> selfAttn;
  tensor::nn::Child<tensor::nn::LayerNorm> normConv;
  tensor::nn::Child<ParakeetConvolution> conv;
  tensor::nn::Child<tensor::nn::LayerNorm> normFeedForward2;
  tensor::nn::Child<ParakeetFeedForward> feedForward2;
  tensor::nn::Child<tensor::nn::LayerNorm> normOut;
  bool usesRelPos;
};

class ParakeetConformer : public tensor::nn::Module {
 public:
  explicit ParakeetConformer(const ParakeetConformerConfig& args);
  /// Features [B, T, featIn] and optional int32 lengths [B] -> (frames [B, T', dModel], int32
  /// lengths). Without lengths every row counts T frames, T − 1 with maskPadding.
  std::pair<tensor::Array, tensor::Array> operator()(
      const tensor::Array& x, const std::optional<tensor::Array>& lengths = std::nullopt);

  ParakeetConformerConfig args;
  std::optional<NemoRelPositionalEncoding> posEnc;
  tensor::nn::Child<ParakeetDwStridingSubsampling> preEncodeDw;
  tensor::nn::Child<tensor::nn::Linear> preEncodeLinear;
  tensor::nn::List<ParakeetConformerBlock> layers;
};

/// The frame lengths the striding pre-encode gives: samplingNum times floor((L − 1) / 2) + 1.
tensor::Array stridedLengths(const tensor::Array& lengths, int samplingNum);

}  // namespace corvane
