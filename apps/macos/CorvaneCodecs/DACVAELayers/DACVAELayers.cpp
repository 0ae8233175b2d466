#include "CorvaneCodecs/DACVAELayers/DACVAELayers.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "Tensor/Conv.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

Array normExceptAxis(const Array& v, int axis) {
  if (v.ndim() != 3) throw std::invalid_argument("Input tensor must have 3 dimensions");
  std::vector<int> axes;
  for (int a = 0; a < 3; ++a) {
    if (a != axis) axes.push_back(a);
  }
  return tensor::sqrt(tensor::sum(tensor::square(v), axes, true));
}

Array snake(const Array& x, const Array& alphaIn) {
  // A half-precision checkpoint's alpha is applied at the signal's precision: 1 / alpha rounded
  // to float16 drifts by 1e-3 per activation.
  const Array alpha = alphaIn.dtype() == x.dtype() ? alphaIn : tensor::astype(alphaIn, x.dtype());
  return x + (Array(1.0f) / (alpha + Array(1e-9f))) * tensor::square(tensor::sin(alpha * x));
}

namespace {

struct ConvShape {
  int inChannels, outChannels, kernelSize, stride, dilation;
};

void checkShape(const ConvShape& s) {
  dac::requirePositive(s.inChannels, "in channels");
  dac::requirePositive(s.outChannels, "out channels");
  dac::requirePositive(s.kernelSize, "kernel size");
  dac::requirePositive(s.stride, "stride");
  dac::requirePositive(s.dilation, "dilation");
}

// The initial kernel, uniform in [−b, b) with b = √(1 / (in · k)), in the layer's stored form.
void initialise(const ConvShape& s, bool weightNorm, int normAxis, std::optional<Array>& g, std::optional<Array>& v,
                std::optional<Array>& plain) {
  const float bound = static_cast<float>(std::sqrt(1.0 / (static_cast<double>(s.inChannels) * s.kernelSize)));
  const Array w = tensor::random::uniform(Array(-bound), Array(bound), {s.outChannels, s.kernelSize, s.inChannels});
  if (weightNorm) {
    g = normExceptAxis(w, normAxis);
    v = w / (*g + Array(1e-12f));
  } else {
    plain = w;
  }
}

Array effective(bool useWeightNorm, const std::optional<Array>& g, const std::optional<Array>& v,
                const std::optional<Array>& plain, int normAxis) {
  if (useWeightNorm && g && v) {
    const Array gf = tensor::astype(*g, tensor::Dtype::Float32), vf = tensor::astype(*v, tensor::Dtype::Float32);
    // The epsilon keeps a pruned (all-zero) channel at zero instead of 0 / 0.
    return gf * vf / (normExceptAxis(vf, normAxis) + Array(1e-12f));
  }
  if (!plain) throw std::logic_error("The convolution has neither a weight-normalised nor a plain kernel");
  return *plain;
}

}  // namespace

DACVAEWNConv1d::DACVAEWNConv1d(int inChannels, int outChannels, int kernelSize_, int stride, int dilation_,
                               bool bias, bool causal_, const std::string& padMode_, const std::string& norm)
    : kernelSize(kernelSize_),
      dilation(dilation_),
      strideVal(stride),
      causal(causal_),
      padMode(padMode_),
      useWeightNorm(norm == "weight_norm"),
      paddingVal(padMode_ == "none" ? (kernelSize_ - stride) * dilation_ / 2 : 0) {
  const ConvShape s{inChannels, outChannels, kernelSize, stride, dilation};
  checkShape(s);
  initialise(s, useWeightNorm, 0, weightG, weightV, weight);
  if (bias) biasParam = tensor::zeros({outChannels});
  register_parameter("weight_g", weightG);
  register_parameter("weight_v", weightV);
  register_parameter("weight", weight);
  register_parameter("bias", biasParam);
}

Array DACVAEWNConv1d::computeWeight() const { return effective(useWeightNorm, weightG, weightV, weight, 0); }

Array DACVAEWNConv1d::padInput(const Array& x) const {
  if (padMode == "none") return x;
  const std::int64_t length = x.shape()[1];
  const std::int64_t k = static_cast<std::int64_t>(kernelSize - 1) * dilation + 1;
  const std::int64_t p = k - strideVal;
  const float frames = std::ceil(static_cast<float>(length - k + p) / static_cast<float>(strideVal) + 1.0f);
  const std::int64_t target = (static_cast<std::int64_t>(frames) - 1) * strideVal + kernelSize - p;
  const std::int64_t extra = std::max<std::int64_t>(0, target - length);
  const std::int64_t before = std::max<std::int64_t>(0, p);
  if (before == 0 && extra == 0) return x;
  // Non-causal automatic padding splits the history evenly; no layer of the codec uses it.
  const std::int64_t left = causal ? before : before / 2;
  const std::int64_t right = causal ? extra : before - before / 2 + extra;
  return tensor::pad(x, {1}, {static_cast<int>(left)}, {static_cast<int>(right)});
}

Array DACVAEWNConv1d::operator()(const Array& x) {
  dac::requireRank(x, 3, "The convolution's input [batch, time, channels]");
  Array y = tensor::conv1d(padInput(x), computeWeight(), strideVal, paddingVal, dilation);
  return biasParam ? y + *biasParam : y;
}

DACVAEWNConvTranspose1d::DACVAEWNConvTranspose1d(int inChannels, int outChannels, int kernelSize_, int stride,
                                                 int dilation_, bool bias, bool causal_, const std::string& padMode_,
                                                 const std::string& norm)
    : kernelSize(kernelSize_),
      dilation(dilation_),
      strideVal(stride),
      causal(causal_),
      padMode(padMode_),
      useWeightNorm(norm == "weight_norm"),
      paddingVal(padMode_ == "none" ? (stride + 1) / 2 : 0) {
  const ConvShape s{inChannels, outChannels, kernelSize, stride, dilation};
  checkShape(s);
  initialise(s, useWeightNorm, 2, weightG, weightV, weight);
  if (bias) biasParam = tensor::zeros({outChannels});
  register_parameter("weight_g", weightG);
  register_parameter("weight_v", weightV);
  register_parameter("weight", weight);
  register_parameter("bias", biasParam);
}

Array DACVAEWNConvTranspose1d::computeWeight() const { return effective(useWeightNorm, weightG, weightV, weight, 2); }

Array DACVAEWNConvTranspose1d::cropOutput(const Array& y) const {
  if (padMode == "none") return y;
  const int length = y.shape()[1];
  const int p = kernelSize - strideVal;
  const int start = causal ? 0 : p / 2;
  const int stop = causal ? length - p : length - (p - p / 2);
  if (stop <= start) return y;
  return tensor::slice(y, {0, start, 0}, {y.shape()[0], stop, y.shape()[2]});
}

Array DACVAEWNConvTranspose1d::operator()(const Array& x) {
  dac::requireRank(x, 3, "The transposed convolution's input [batch, time, channels]");
  Array y = tensor::conv_transpose1d(x, computeWeight(), strideVal, paddingVal, dilation);
  if (biasParam) y = y + *biasParam;
  return cropOutput(y);
}

DACVAESnake1d::DACVAESnake1d(int channels) : alpha(tensor::ones({1, 1, channels})) {
  register_parameter("alpha", alpha);
}

Array DACVAEElu::operator()(const Array& x) { return nn::elu(x, alpha); }

namespace {
std::shared_ptr<nn::UnaryLayer> activation(const std::string& kind, int channels) {
  if (kind == "Snake") return nn::make<DACVAESnake1d>(channels);
  return nn::make<DACVAEElu>(1.0f);
}
}  // namespace

DACVAEResidualUnit::DACVAEResidualUnit(int dim, int kernel, int dilation, const std::string& act, int compress,
                                       bool causal, const std::string& padMode, const std::string& norm,
                                       bool trueSkip_)
    : trueSkip(trueSkip_), actType(act) {
  dac::requirePositive(compress, "compress");
  const int hidden = dim / compress;
  dac::requirePositive(hidden, "residual unit hidden width (dim / compress)");
  act1 = activation(act, dim);
  conv1 = nn::make<DACVAEWNConv1d>(dim, hidden, kernel, 1, dilation, true, causal, padMode, norm);
  act2 = activation(act, hidden);
  conv2 = nn::make<DACVAEWNConv1d>(hidden, dim, 1, 1, 1, true, causal, padMode, norm);
  register_module("act1", act1);
  register_module("conv1", conv1);
  register_module("act2", act2);
  register_module("conv2", conv2);
}

Array DACVAEResidualUnit::operator()(const Array& x) {
  const Array y = conv2(act2(conv1(act1(x))));
  if (trueSkip) return x + y;
  const int length = x.shape()[1];
  const int d = length - y.shape()[1];
  if (d < 2) return x + y;
  const int p = d / 2;
  return tensor::slice(x, {0, p, 0}, {x.shape()[0], length - p, x.shape()[2]}) + y;
}

namespace {
std::shared_ptr<DACVAEResidualUnit> snakeUnit(int dim, int dilation) {
  return nn::make<DACVAEResidualUnit>(dim, 7, dilation, "Snake", 1, false, "none", "weight_norm", false);
}
}  // namespace

DACVAEEncoderBlock::DACVAEEncoderBlock(int dim, int stride) {
  const int h = dim / 2;
  dac::requirePositive(h, "encoder block width / 2");
  res1 = snakeUnit(h, 1);
  res2 = snakeUnit(h, 3);
  res3 = snakeUnit(h, 9);
  snakeAct = nn::make<DACVAESnake1d>(h);
  conv = nn::make<DACVAEWNConv1d>(h, dim, 2 * stride, stride, 1, true, false, "none", "weight_norm");
  register_module("res1", res1);
  register_module("res2", res2);
  register_module("res3", res3);
  register_module("snake", snakeAct);
  register_module("conv", conv);
}

Array DACVAEEncoderBlock::operator()(const Array& x) { return conv(snakeAct(res3(res2(res1(x))))); }

DACVAEEncoder::DACVAEEncoder(int dModel, const std::vector<int>& strides, int dLatent) {
  convIn = nn::make<DACVAEWNConv1d>(1, dModel, 7, 1, 1, true, false, "none", "weight_norm");
  int d = dModel;
  for (int s : strides) {
    d *= 2;
    blocks.push_back(nn::make<DACVAEEncoderBlock>(d, s));
  }
  encDim = d;
  snakeOut = nn::make<DACVAESnake1d>(encDim);
  convOut = nn::make<DACVAEWNConv1d>(encDim, dLatent, 3, 1, 1, true, false, "none", "weight_norm");
  register_module("conv_in", convIn);
  register_module("blocks", blocks);
  register_module("snake_out", snakeOut);
  register_module("conv_out", convOut);
}

Array DACVAEEncoder::operator()(const Array& x) {
  Array h = convIn(x);
  for (auto& block : blocks) h = (*block)(h);
  return convOut(snakeOut(h));
}

DACVAEDecoderBlock::DACVAEDecoderBlock(int inputDim, int outputDim, int stride_, int strideWM_, int factor)
    : stride(stride_), strideWM(strideWM_), downsamplingFactor(factor) {
  dac::requirePositive(factor, "downsamplingFactor");
  const int a = inputDim / factor, b = outputDim / factor;
  block0 = nn::make<DACVAESnake1d>(inputDim);
  block1 = nn::make<DACVAEWNConvTranspose1d>(inputDim, outputDim, 2 * stride, stride, 1, true, false, "none",
                                             "weight_norm");
  block2 = nn::make<DACVAEElu>(1.0f);
  block3 = nn::make<DACVAEWNConvTranspose1d>(a, b, 2 * strideWM, strideWM, 1, true, true, "auto", "none");
  block4 = snakeUnit(outputDim, 1);
  block5 = snakeUnit(outputDim, 3);
  block6 = nn::make<DACVAEResidualUnit>(b, 3, 1, "ELU", 2, true, "auto", "none", true);
  block7 = nn::make<DACVAEResidualUnit>(b, 3, 1, "ELU", 2, true, "auto", "none", true);
  block8 = snakeUnit(outputDim, 9);
  block10 = nn::make<DACVAEElu>(1.0f);
  block11 = nn::make<DACVAEWNConv1d>(b, a, 2 * strideWM, strideWM, 1, true, true, "auto", "none");
  register_module("block_0", block0);
  register_module("block_1", block1);
  register_module("block_2", block2);
  register_module("block_3", block3);
  register_module("block_4", block4);
  register_module("block_5", block5);
  register_module("block_6", block6);
  register_module("block_7", block7);
  register_module("block_8", block8);
  register_module("block_10", block10);
  register_module("block_11", block11);
}

Array DACVAEDecoderBlock::operator()(const Array& x) { return block8(block5(block4(block1(block0(x))))); }

Array DACVAEDecoderBlock::upsampleGroup(const Array& x) { return block7(block6(block3(block2(x)))); }

Array DACVAEDecoderBlock::downsampleGroup(const Array& x) { return block11(block10(x)); }

DACVAEStackedLSTM::DACVAEStackedLSTM(int inputSize_, int hiddenSize_, int numLayers_)
    : inputSize(inputSize_), hiddenSize(hiddenSize_), numLayers(numLayers_) {
  if (numLayers < 0) throw std::invalid_argument("numLayers must not be negative");
  for (int i = 0; i < numLayers; ++i) layers.push_back(nn::make<nn::LSTM>(i == 0 ? inputSize : hiddenSize, hiddenSize));
  register_module("layers", layers);
}

DACVAEStackedLSTM::Result DACVAEStackedLSTM::operator()(const Array& x, const std::optional<Array>& hidden,
                                                        const std::optional<Array>& cell) {
  auto perLayer = [&](const std::optional<Array>& state, const char* message) {
    std::vector<std::optional<Array>> out(static_cast<size_t>(numLayers));
    if (!state) return out;
    if (state->ndim() < 1 || state->shape()[0] != numLayers) throw std::invalid_argument(message);
    for (int i = 0; i < numLayers; ++i) out[static_cast<size_t>(i)] = tensor::take(*state, i, 0);
    return out;
  };
  const auto h0 = perLayer(hidden, "Expected hidden state shape [numLayers, batch, hiddenSize]");
  const auto c0 = perLayer(cell, "Expected cell state shape [numLayers, batch, hiddenSize]");
  Array out = x;
  std::vector<Array> hs, cs;
  auto last = [](const Array& a) { return a.ndim() == 3 ? tensor::take(a, a.shape()[1] - 1, 1) : a; };
  for (int i = 0; i < numLayers; ++i) {
    auto [h, c] = layers[static_cast<size_t>(i)](out, h0[static_cast<size_t>(i)], c0[static_cast<size_t>(i)]);
    out = h;
    hs.push_back(last(h));
    cs.push_back(last(c));
  }
  Result result{out, std::nullopt, std::nullopt};
  if (numLayers > 0) {
    result.hidden = tensor::stack(hs, 0);
    result.cell = tensor::stack(cs, 0);
  }
  return result;
}

DACVAELSTMBlock::DACVAELSTMBlock(int inputSize, int hiddenSize, int numLayers, bool skip_)
    : skip(skip_), lstm(inputSize, hiddenSize, numLayers) {
  register_module("lstm", lstm);
}

Array DACVAELSTMBlock::operator()(const Array& x) {
  const Array y = (*lstm)(x).output;
  return skip ? y + x : y;
}

}  // namespace corvane
