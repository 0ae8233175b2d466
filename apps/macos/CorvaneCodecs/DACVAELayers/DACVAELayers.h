#pragma once

// The layers of the DACVAE codec over channels-last signals [batch, time, channels]: plain or
// weight-normalised convolutions padded symmetrically or causally, the snake and ELU
// activations, residual units, the encoder and the decoder blocks (which also carry one stage of
// the watermark network), and the stacked LSTM of the watermarker.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tensor/NN/LSTM.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// sqrt(Σ v²) over the two axes other than `axis`, kept; v must have three axes.
tensor::Array normExceptAxis(const tensor::Array& v, int axis);
/// x + sin²(alpha · x) / (alpha + 1e-9).
tensor::Array snake(const tensor::Array& x, const tensor::Array& alpha);

/// padMode "none": the convolution pads itself by `paddingVal`; any other mode pads per call
/// (causal: all history on the left). norm "weight_norm" stores `weight_g`/`weight_v`, any
/// other a plain `weight`.
class DACVAEWNConv1d : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument for channels, kernel size, stride or dilation below 1.
  DACVAEWNConv1d(int inChannels, int outChannels, int kernelSize, int stride, int dilation, bool bias, bool causal,
                 const std::string& padMode, const std::string& norm);
  /// The effective kernel [out, k, in]. A zero direction channel gives a zero kernel, not NaN.
  tensor::Array computeWeight() const;
  tensor::Array padInput(const tensor::Array& x) const;
  tensor::Array operator()(const tensor::Array& x) override;

  int kernelSize, dilation, strideVal;
  bool causal;
  std::string padMode;
  bool useWeightNorm;
  int paddingVal;
  std::optional<tensor::Array> weightG, weightV, weight, biasParam;
};

/// The transposed convolution; `weight_g` is per input channel [1, 1, in].
class DACVAEWNConvTranspose1d : public tensor::nn::UnaryLayer {
 public:
  DACVAEWNConvTranspose1d(int inChannels, int outChannels, int kernelSize, int stride, int dilation, bool bias,
                          bool causal, const std::string& padMode, const std::string& norm);
  tensor::Array computeWeight() const;
  tensor::Array cropOutput(const tensor::Array& y) const;
  tensor::Array operator()(const tensor::Array& x) override;

  int kernelSize, dilation, strideVal;
  bool causal;
  std::string padMode;
  bool useWeightNorm;
  int paddingVal;
  std::optional<tensor::Array> weightG, weightV, weight, biasParam;
};

class DACVAESnake1d : public tensor::nn::UnaryLayer {
 public:
  explicit DACVAESnake1d(int channels);
  tensor::Array operator()(const tensor::Array& x) override { return snake(x, alpha); }

  tensor::Array alpha;  // [1, 1, channels]
};

class DACVAEElu : public tensor::nn::UnaryLayer {
 public:
  explicit DACVAEElu(float alpha = 1.0f) : alpha(alpha) {}
  tensor::Array operator()(const tensor::Array& x) override;

  float alpha;
};

class DACVAEResidualUnit : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument for a `compress` below 1 or one that leaves no hidden channel.
  DACVAEResidualUnit(int dim, int kernel, int dilation, const std::string& act, int compress, bool causal,
                     const std::string& padMode, const std::string& norm, bool trueSkip);
  tensor::Array operator()(const tensor::Array& x) override;

  bool trueSkip;
  std::string actType;
  tensor::nn::Child<tensor::nn::UnaryLayer> act1;
  tensor::nn::Child<DACVAEWNConv1d> conv1;
  tensor::nn::Child<tensor::nn::UnaryLayer> act2;
  tensor::nn::Child<DACVAEWNConv1d> conv2;
};

class DACVAEEncoderBlock : public tensor::nn::UnaryLayer {
 public:
  DACVAEEncoderBlock(int dim, int stride);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<DACVAEResidualUnit> res1, res2, res3;
  tensor::nn::Child<DACVAESnake1d> snakeAct;
  tensor::nn::Child<DACVAEWNConv1d> conv;
};

/// [batch, samples, 1] → [batch, frames, dLatent].
class DACVAEEncoder : public tensor::nn::UnaryLayer {
 public:
  DACVAEEncoder(int dModel, const std::vector<int>& strides, int dLatent);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::nn::Child<DACVAEWNConv1d> convIn;
  tensor::nn::List<DACVAEEncoderBlock> blocks;
  tensor::nn::Child<DACVAESnake1d> snakeOut;
  tensor::nn::Child<DACVAEWNConv1d> convOut;
  int encDim;
};

/// One decoder step (snake, transposed convolution, three residual units) and, under the same
/// module, one stage of each direction of the watermark network.
class DACVAEDecoderBlock : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument for a `downsamplingFactor` below 1.
  DACVAEDecoderBlock(int inputDim, int outputDim, int stride, int strideWM, int downsamplingFactor);
  tensor::Array operator()(const tensor::Array& x) override;
  /// [batch, T, inputDim / f] → [batch, T · strideWM, outputDim / f].
  tensor::Array upsampleGroup(const tensor::Array& x);
  /// [batch, T, outputDim / f] → [batch, ceil(T / strideWM), inputDim / f].
  tensor::Array downsampleGroup(const tensor::Array& x);

  int stride, strideWM, downsamplingFactor;
  tensor::nn::Child<DACVAESnake1d> block0;
  tensor::nn::Child<DACVAEWNConvTranspose1d> block1;
  tensor::nn::Child<DACVAEElu> block2;
  tensor::nn::Child<DACVAEWNConvTranspose1d> block3;
  tensor::nn::Child<DACVAEResidualUnit> block4, block5, block6, block7, block8;
  tensor::nn::Child<DACVAEElu> block10;
  tensor::nn::Child<DACVAEWNConv1d> block11;
};

/// LSTM layers applied in turn; states are [numLayers, batch, hiddenSize].
class DACVAEStackedLSTM : public tensor::nn::Module {
 public:
  struct Result {
    tensor::Array output;
    std::optional<tensor::Array> hidden, cell;
  };
  using State = std::pair<std::optional<tensor::Array>, std::optional<tensor::Array>>;

  /// Throws std::invalid_argument for a negative layer count.
  DACVAEStackedLSTM(int inputSize, int hiddenSize, int numLayers);
  /// Throws std::invalid_argument "Expected hidden state shape [numLayers, batch, hiddenSize]"
  /// (or the cell-state message) when a state's first axis is not numLayers.
  Result operator()(const tensor::Array& x, const std::optional<tensor::Array>& hidden = std::nullopt,
                    const std::optional<tensor::Array>& cell = std::nullopt);
  Result operator()(const tensor::Array& x, const State& hiddenState) {
    return (*this)(x, hiddenState.first, hiddenState.second);
  }

  int inputSize, hiddenSize, numLayers;
  tensor::nn::List<tensor::nn::LSTM> layers;
};

/// The stack from zero state, plus its input when `skip`.
class DACVAELSTMBlock : public tensor::nn::UnaryLayer {
 public:
  DACVAELSTMBlock(int inputSize, int hiddenSize, int numLayers, bool skip);
  tensor::Array operator()(const tensor::Array& x) override;

  bool skip;
  tensor::nn::Child<DACVAEStackedLSTM> lstm;
};

}  // namespace corvane
