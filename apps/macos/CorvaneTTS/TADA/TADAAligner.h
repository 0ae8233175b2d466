#pragma once

// The wav2vec2-style aligner: per-frame token scores of 16 kHz speech, from which reference
// encoding finds the frame of each transcript token.

#include "CorvaneTTS/TADA/TADACodec.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// One group per channel: statistics over time only.
class TADAW2VGroupNorm : public tensor::nn::Module {
 public:
  explicit TADAW2VGroupNorm(int channels);
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array weight, bias;
};

class TADAW2VConvLayer : public tensor::nn::Module {
 public:
  TADAW2VConvLayer(int in, int out, int kernel, int stride, bool groupNorm);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv1d> conv;
  tensor::nn::Child<TADAW2VGroupNorm> norm;
};

class TADAW2VFeatureEncoder : public tensor::nn::Module {
 public:
  explicit TADAW2VFeatureEncoder(int channels);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::List<TADAW2VConvLayer> convLayers;
};

class TADAW2VFeatureProjection : public tensor::nn::Module {
 public:
  TADAW2VFeatureProjection(int in, int width);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<tensor::nn::Linear> projection;
};

class TADAW2VPosConv : public tensor::nn::Module {
 public:
  TADAW2VPosConv(int width, int kernel, int groups);
  /// Exactly as many steps out as in.
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Conv1d> conv;
  int padRemove = 1;
};

class TADAW2VAttention : public tensor::nn::Module {
 public:
  TADAW2VAttention(int width, int heads);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, outProj;
  int numHeads, headDim;
  float scaling;
};

class TADAW2VFeedForward : public tensor::nn::Module {
 public:
  TADAW2VFeedForward(int width, int inner);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> intermediateDense, outputDense;
};

class TADAW2VEncoderLayer : public tensor::nn::Module {
 public:
  TADAW2VEncoderLayer(int width, int heads, int inner);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<TADAW2VAttention> attention;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm, finalLayerNorm;
  tensor::nn::Child<TADAW2VFeedForward> feedForward;
};

class TADAW2VEncoder : public tensor::nn::Module {
 public:
  explicit TADAW2VEncoder(const TADAComponentSizes& sizes);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<TADAW2VPosConv> posConvEmbed;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::List<TADAW2VEncoderLayer> layers;
};

class TADAW2VNetwork : public tensor::nn::Module {
 public:
  explicit TADAW2VNetwork(const TADAComponentSizes& sizes = {});
  /// 16 kHz samples (any shape, N ≥ 400) -> states [1, (N − 400) / 320 + 1, width]; the head
  /// is applied by the caller.
  tensor::Array operator()(const tensor::Array& waveform);
  tensor::nn::Child<TADAW2VFeatureEncoder> extractor;
  tensor::nn::Child<TADAW2VFeatureProjection> projection;
  tensor::nn::Child<TADAW2VEncoder> encoder;
  tensor::nn::Child<tensor::nn::Linear> head;
};

class TADAAligner : public tensor::nn::Module {
 public:
  explicit TADAAligner(const TADAComponentSizes& sizes = {});
  tensor::nn::Child<TADAW2VNetwork> wav2vec2;
};

}  // namespace corvane
