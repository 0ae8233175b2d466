#pragma once

// The wav2vec2 network (XLSR-53 large layout) whose mixed hidden states feed the BiCodec's
// semantic tokenizer: a convolutional feature encoder, a feature projection and a pre-norm
// transformer encoder with a grouped, weight-normalised positional convolution.

#include <map>
#include <string>
#include <vector>

#include "CorvaneTTS/Spark/SparkConfiguration.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// 0.5 · x · (1 + erf(x / √2)) with √2 a float32 array, so half inputs give float32.
tensor::Array geluExact(const tensor::Array& x);

class SparkW2VConvLayer : public tensor::nn::Module {
 public:
  SparkW2VConvLayer(int in, int out, int kernel, int stride);
  /// Channels last [B, T, in] -> [B, T', out].
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Conv1d> conv;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
};

class SparkW2VFeatureEncoder : public tensor::nn::Module {
 public:
  explicit SparkW2VFeatureEncoder(const SparkWav2Vec2Sizes& sizes);
  /// Samples [B, N, 1] -> [B, frames, convChannels].
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::List<SparkW2VConvLayer> convLayers;
};

class SparkW2VFeatureProjection : public tensor::nn::Module {
 public:
  SparkW2VFeatureProjection(int in, int hidden);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<tensor::nn::Linear> projection;
};

/// weight = g · v / ‖v‖ with the norm over axes 0 and 2 (one per kernel tap), no epsilon.
class SparkW2VWNConv : public tensor::nn::Module {
 public:
  SparkW2VWNConv(int hidden, int kernel, int groups, int padding);
  /// Channels last [B, T, hidden].
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array weight_g, weight_v, bias;
  int padding, groups;
};

class SparkW2VPosConv : public tensor::nn::Module {
 public:
  SparkW2VPosConv(int hidden, int kernel, int groups);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<SparkW2VWNConv> conv;
  int padRemove;
};

class SparkW2VAttention : public tensor::nn::Module {
 public:
  SparkW2VAttention(int hidden, int heads);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, outProj;
  int numHeads, headDim;
  float scaling;
};

class SparkW2VFeedForward : public tensor::nn::Module {
 public:
  SparkW2VFeedForward(int hidden, int intermediate);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> intermediateDense, outputDense;
};

class SparkW2VEncoderLayer : public tensor::nn::Module {
 public:
  SparkW2VEncoderLayer(int hidden, int heads, int intermediate);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<SparkW2VAttention> attention;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<SparkW2VFeedForward> feedForward;
  tensor::nn::Child<tensor::nn::LayerNorm> finalLayerNorm;
};

class SparkW2VEncoder : public tensor::nn::Module {
 public:
  explicit SparkW2VEncoder(const SparkWav2Vec2Sizes& sizes);
  /// The mean of the hidden states at `mixed` (state 0 the input of layer 0, state i the output
  /// of layer i − 1, the last the normalised output). Layers after the last state needed are
  /// not run.
  tensor::Array operator()(const tensor::Array& x, const std::vector<int>& mixed);

  tensor::nn::Child<SparkW2VPosConv> posConvEmbed;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::List<SparkW2VEncoderLayer> layers;
};

class SparkWav2Vec2 : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument for sizes the network cannot hold (mixed states outside the
  /// layer count, heads or groups that do not divide the width).
  explicit SparkWav2Vec2(const SparkWav2Vec2Sizes& sizes = {});
  /// Samples [n] (or with every other axis of length 1) -> features [1, frames, hidden].
  /// Throws AudioGenerationError::invalidInput for several channels or too few samples.
  tensor::Array features(const tensor::Array& samples);
  /// Checkpoint keys and layouts to the network's; drops what it has no module for.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  const SparkWav2Vec2Sizes sizes;
  tensor::nn::Child<SparkW2VFeatureEncoder> featureExtractor;
  tensor::nn::Child<SparkW2VFeatureProjection> featureProjection;
  tensor::nn::Child<SparkW2VEncoder> encoder;
};

/// The samples of a recording of shape [n] or with every axis but one of length 1, as [n];
/// several channels are refused with AudioGenerationError::invalidInput naming the shape.
tensor::Array sparkMonoSamples(const tensor::Array& audio);

}  // namespace corvane
