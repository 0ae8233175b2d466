#pragma once

// The semantic half of the Higgs audio tokenizer: a HuBERT-style speech model whose output is
// the mean of its hidden states, a small same-length convolution stack over those features, and
// the windowed-sinc resampler that brings audio to the semantic model's rate. Activations are
// [batch, time, channels].

#include <cstdint>
#include <optional>
#include <vector>

#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizerConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// A convolution whose weight stays in the checkpoint's [out, in, kernel] layout; it runs in
/// float32 and returns the input's element type.
class HiggsAudioSemanticConv1d : public tensor::nn::Module {
 public:
  HiggsAudioSemanticConv1d(int in, int out, int kernel, int stride, int padding, int dilation,
                           bool bias);
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array weight;
  std::optional<tensor::Array> bias;
  int strideVal, paddingVal, dilationVal, groupsVal = 1;
};

/// A grouped convolution with weight normalisation over each kernel position (no epsilon);
/// weight_g [1, 1, kernel], weight_v [channels, channels / groups, kernel].
class HiggsAudioWeightNormConv1d : public tensor::nn::Module {
 public:
  HiggsAudioWeightNormConv1d(int channels, int kernel, int padding, int groups);
  tensor::Array operator()(const tensor::Array& x);

  tensor::Array weightG, weightV, bias;
  int kernelSize, paddingVal, groupsVal;
};

class HiggsAudioHubertConvLayer : public tensor::nn::Module {
 public:
  HiggsAudioHubertConvLayer(int in, int out, int kernel, int stride, bool groupNorm);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsAudioSemanticConv1d> conv;
  tensor::nn::Child<tensor::nn::GroupNorm> groupNorm;
};

class HiggsAudioHubertFeatureExtractor : public tensor::nn::Module {
 public:
  explicit HiggsAudioHubertFeatureExtractor(const HiggsAudioSemanticConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::List<HiggsAudioHubertConvLayer> convLayers;
};

class HiggsAudioHubertFeatureProjection : public tensor::nn::Module {
 public:
  explicit HiggsAudioHubertFeatureProjection(const HiggsAudioSemanticConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<tensor::nn::Linear> projection;
};

class HiggsAudioHubertAttention : public tensor::nn::Module {
 public:
  HiggsAudioHubertAttention(int hidden, int heads);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> qProj, kProj, vProj, outProj;
  int numHeads, headDim;
  float scaling;
};

class HiggsAudioHubertFeedForward : public tensor::nn::Module {
 public:
  HiggsAudioHubertFeedForward(int hidden, int intermediate);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::Linear> intermediateDense, outputDense;
};

/// Post-norm transformer layer.
class HiggsAudioHubertEncoderLayer : public tensor::nn::Module {
 public:
  explicit HiggsAudioHubertEncoderLayer(const HiggsAudioSemanticConfig& config);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsAudioHubertAttention> attention;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<HiggsAudioHubertFeedForward> feedForward;
  tensor::nn::Child<tensor::nn::LayerNorm> finalLayerNorm;
};

class HiggsAudioHubertPositionalConvEmbedding : public tensor::nn::Module {
 public:
  explicit HiggsAudioHubertPositionalConvEmbedding(int hidden);
  /// The convolution without its extra last frame, through GELU.
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsAudioWeightNormConv1d> conv;
};

class HiggsAudioHubertEncoder : public tensor::nn::Module {
 public:
  explicit HiggsAudioHubertEncoder(const HiggsAudioSemanticConfig& config);

  tensor::nn::Child<HiggsAudioHubertPositionalConvEmbedding> posConvEmbed;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::List<HiggsAudioHubertEncoderLayer> layers;
};

class HiggsAudioHubertModel : public tensor::nn::Module {
 public:
  /// Throws HiggsAudioTokenizerError::invalidInput for a configuration validate() refuses.
  explicit HiggsAudioHubertModel(const HiggsAudioSemanticConfig& config);
  /// Waveform [B, samples] -> the mean of the numHiddenLayers + 1 hidden states [B, frames, h].
  tensor::Array meanHiddenStates(const tensor::Array& waveform);

  tensor::nn::Child<HiggsAudioHubertFeatureExtractor> featureExtractor;
  tensor::nn::Child<HiggsAudioHubertFeatureProjection> featureProjection;
  tensor::nn::Child<HiggsAudioHubertEncoder> encoder;
};

class HiggsAudioSemanticResidualUnit : public tensor::nn::Module {
 public:
  HiggsAudioSemanticResidualUnit(int hidden, int dilation, int kernel);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsAudioSemanticConv1d> conv1, conv2;
};

class HiggsAudioSemanticConvBlock : public tensor::nn::Module {
 public:
  HiggsAudioSemanticConvBlock(int hidden, int kernel, int stride, int dilation, int residualKernel);
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::List<HiggsAudioSemanticResidualUnit> resUnits;
  tensor::nn::Child<HiggsAudioSemanticConv1d> conv;
};

class HiggsAudioSemanticEncoder : public tensor::nn::Module {
 public:
  explicit HiggsAudioSemanticEncoder(const HiggsAudioSemanticConfig& config);
  /// [B, T, h] -> [B, T, h].
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<HiggsAudioSemanticConv1d> conv;
  tensor::nn::List<HiggsAudioSemanticConvBlock> convBlocks;
};

/// Windowed-sinc resampling with a squared-cosine window of `lowpassFilterWidth` zero crossings.
/// Equal rates return the input. Throws HiggsAudioTokenizerError::invalidInput, naming the
/// rates, for a rate, width or rolloff of 0 or less, and for rate pairs whose kernel table
/// would exceed 2^24 taps.
std::vector<float> higgsAudioSincResample(const std::vector<float>& samples, std::int64_t from,
                                          std::int64_t to, int lowpassFilterWidth, double rolloff);

}  // namespace corvane
