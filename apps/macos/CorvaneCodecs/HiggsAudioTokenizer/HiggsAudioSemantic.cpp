#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioSemantic.h"

#include <cmath>
#include <numeric>
#include <string>

#include "Tensor/Conv.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

Array placeholder(const tensor::Shape& shape, int fanIn) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(std::max(fanIn, 1)));
  return tensor::random::deferred_uniform(-scale, scale, shape);
}

int lastConvWidth(const HiggsAudioSemanticConfig& c) {
  return c.convDim.empty() ? 512 : static_cast<int>(c.convDim.back());
}

}  // namespace

HiggsAudioSemanticConv1d::HiggsAudioSemanticConv1d(int in, int out, int kernel, int stride,
                                                   int padding, int dilation, bool withBias)
    : weight(placeholder({out, in, kernel}, in * kernel)),
      strideVal(stride),
      paddingVal(padding),
      dilationVal(dilation) {
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array HiggsAudioSemanticConv1d::operator()(const Array& x) {
  const Array w = tensor::transpose(tensor::astype(weight, Dtype::Float32), {0, 2, 1});
  Array y = tensor::conv1d(tensor::astype(x, Dtype::Float32), w, strideVal, paddingVal,
                           dilationVal, groupsVal);
  if (bias) y = y + tensor::astype(*bias, Dtype::Float32);
  return tensor::astype(y, x.dtype());
}

HiggsAudioWeightNormConv1d::HiggsAudioWeightNormConv1d(int channels, int kernel, int padding,
                                                       int groups)
    : weightG(tensor::ones({1, 1, kernel})),
      weightV(tensor::random::deferred_uniform(-0.01f, 0.01f, {channels, channels / groups, kernel})),
      bias(tensor::zeros({channels})),
      kernelSize(kernel),
      paddingVal(padding),
      groupsVal(groups) {
  register_parameter("weight_g", weightG);
  register_parameter("weight_v", weightV);
  register_parameter("bias", bias);
}

Array HiggsAudioWeightNormConv1d::operator()(const Array& x) {
  const Array v = tensor::transpose(tensor::astype(weightV, Dtype::Float32), {0, 2, 1});
  const Array g = tensor::transpose(tensor::astype(weightG, Dtype::Float32), {0, 2, 1});
  const Array norm = tensor::sqrt(tensor::sum(v * v, std::vector<int>{0, 2}, true));
  const Array w = g * v / norm;
  Array y = tensor::conv1d(tensor::astype(x, Dtype::Float32), w, 1, paddingVal, 1, groupsVal);
  return tensor::astype(y + tensor::astype(bias, Dtype::Float32), x.dtype());
}

HiggsAudioHubertConvLayer::HiggsAudioHubertConvLayer(int in, int out, int kernel, int stride,
                                                     bool withNorm)
    : conv(in, out, kernel, stride, 0, 1, false) {
  if (withNorm) {
    groupNorm = nn::make<nn::GroupNorm>(out, out, 1e-5f, nn::GroupNorm::Affine::Yes, true);
  }
  register_module("conv", conv);
  register_module("layer_norm", groupNorm);
}

Array HiggsAudioHubertConvLayer::operator()(const Array& x) {
  Array y = conv(x);
  if (groupNorm) y = groupNorm(y);
  return nn::gelu(y);
}

HiggsAudioHubertFeatureExtractor::HiggsAudioHubertFeatureExtractor(const HiggsAudioSemanticConfig& c) {
  for (size_t i = 0; i < c.convDim.size(); ++i) {
    const int in = i == 0 ? 1 : static_cast<int>(c.convDim[i - 1]);
    convLayers.push_back(nn::make<HiggsAudioHubertConvLayer>(
        in, static_cast<int>(c.convDim[i]), static_cast<int>(c.convKernel[i]),
        static_cast<int>(c.convStride[i]), i == 0));
  }
  register_module("conv_layers", convLayers);
}

Array HiggsAudioHubertFeatureExtractor::operator()(const Array& x) {
  Array y = x;
  for (auto& layer : convLayers) y = (*layer)(y);
  return y;
}

HiggsAudioHubertFeatureProjection::HiggsAudioHubertFeatureProjection(const HiggsAudioSemanticConfig& c)
    : layerNorm(lastConvWidth(c), 1e-5f),
      projection(lastConvWidth(c), static_cast<int>(c.hiddenSize)) {
  register_module("layer_norm", layerNorm);
  register_module("projection", projection);
}

Array HiggsAudioHubertFeatureProjection::operator()(const Array& x) {
  return projection(layerNorm(x));
}

HiggsAudioHubertAttention::HiggsAudioHubertAttention(int hidden, int heads)
    : qProj(hidden, hidden),
      kProj(hidden, hidden),
      vProj(hidden, hidden),
      outProj(hidden, hidden),
      numHeads(heads),
      headDim(hidden / heads),
      scaling(std::pow(static_cast<float>(hidden / heads), -0.5f)) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

Array HiggsAudioHubertAttention::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1), C = x.shape(2);
  auto heads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, T, numHeads, headDim}), {0, 2, 1, 3});
  };
  const Array q = heads(qProj(x) * Array(scaling));
  const Array o = tensor::fast::scaled_dot_product_attention(q, heads(kProj(x)), heads(vProj(x)), 1.0f);
  return outProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, C}));
}

HiggsAudioHubertFeedForward::HiggsAudioHubertFeedForward(int hidden, int intermediate)
    : intermediateDense(hidden, intermediate), outputDense(intermediate, hidden) {
  register_module("intermediate_dense", intermediateDense);
  register_module("output_dense", outputDense);
}

Array HiggsAudioHubertFeedForward::operator()(const Array& x) {
  return outputDense(nn::gelu(intermediateDense(x)));
}

HiggsAudioHubertEncoderLayer::HiggsAudioHubertEncoderLayer(const HiggsAudioSemanticConfig& c)
    : attention(static_cast<int>(c.hiddenSize), static_cast<int>(c.numAttentionHeads)),
      layerNorm(static_cast<int>(c.hiddenSize), 1e-5f),
      feedForward(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize)),
      finalLayerNorm(static_cast<int>(c.hiddenSize), 1e-5f) {
  register_module("attention", attention);
  register_module("layer_norm", layerNorm);
  register_module("feed_forward", feedForward);
  register_module("final_layer_norm", finalLayerNorm);
}

Array HiggsAudioHubertEncoderLayer::operator()(const Array& x) {
  const Array b = layerNorm(x + attention(x));
  return finalLayerNorm(b + feedForward(b));
}

HiggsAudioHubertPositionalConvEmbedding::HiggsAudioHubertPositionalConvEmbedding(int hidden)
    : conv(hidden, 128, 64, 16) {
  register_module("conv", conv);
}

Array HiggsAudioHubertPositionalConvEmbedding::operator()(const Array& x) {
  const Array y = conv(x);
  return nn::gelu(tensor::slice(y, {0, 0, 0}, {y.shape(0), y.shape(1) - 1, y.shape(2)}));
}

HiggsAudioHubertEncoder::HiggsAudioHubertEncoder(const HiggsAudioSemanticConfig& c)
    : posConvEmbed(static_cast<int>(c.hiddenSize)), layerNorm(static_cast<int>(c.hiddenSize), 1e-5f) {
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) {
    layers.push_back(nn::make<HiggsAudioHubertEncoderLayer>(c));
  }
  register_module("pos_conv_embed", posConvEmbed);
  register_module("layer_norm", layerNorm);
  register_module("layers", layers);
}

namespace {
const HiggsAudioSemanticConfig& validated(const HiggsAudioSemanticConfig& c) {
  c.validate();
  return c;
}
}  // namespace

HiggsAudioHubertModel::HiggsAudioHubertModel(const HiggsAudioSemanticConfig& c)
    : featureExtractor(validated(c)), featureProjection(c), encoder(c) {
  register_module("feature_extractor", featureExtractor);
  register_module("feature_projection", featureProjection);
  register_module("encoder", encoder);
}

Array HiggsAudioHubertModel::meanHiddenStates(const Array& waveform) {
  const Array features = featureProjection(featureExtractor(tensor::expand_dims(waveform, -1)));
  Array hidden = encoder->layerNorm(features + encoder->posConvEmbed(features));
  Array total = hidden;
  for (auto& layer : encoder->layers) {
    hidden = (*layer)(hidden);
    total = total + hidden;
  }
  return total / Array(static_cast<float>(encoder->layers.size() + 1));
}

HiggsAudioSemanticResidualUnit::HiggsAudioSemanticResidualUnit(int hidden, int dilation, int kernel)
    : conv1(hidden, hidden, kernel, 1, dilation * (kernel - 1) / 2, dilation, false),
      conv2(hidden, hidden, 1, 1, 0, 1, false) {
  register_module("conv1", conv1);
  register_module("conv2", conv2);
}

Array HiggsAudioSemanticResidualUnit::operator()(const Array& x) {
  return x + conv2(nn::elu(conv1(nn::elu(x))));
}

HiggsAudioSemanticConvBlock::HiggsAudioSemanticConvBlock(int hidden, int kernel, int stride,
                                                         int dilation, int residualKernel)
    : conv(hidden, hidden, kernel, stride, (kernel - 1) / 2, 1, true) {
  for (int i = 0; i < 2; ++i) {
    resUnits.push_back(nn::make<HiggsAudioSemanticResidualUnit>(hidden, dilation, residualKernel));
  }
  register_module("res_units", resUnits);
  register_module("conv", conv);
}

Array HiggsAudioSemanticConvBlock::operator()(const Array& x) {
  Array y = x;
  for (auto& unit : resUnits) y = (*unit)(y);
  return conv(y);
}

HiggsAudioSemanticEncoder::HiggsAudioSemanticEncoder(const HiggsAudioSemanticConfig& c)
    : conv(static_cast<int>(validated(c).hiddenSize), static_cast<int>(c.hiddenSize),
           static_cast<int>(c.kernelSize), 1, static_cast<int>(c.kernelSize - 1) / 2, 1, false) {
  const int h = static_cast<int>(c.hiddenSize), k = static_cast<int>(c.kernelSize);
  for (int i = 0; i < 2; ++i) convBlocks.push_back(nn::make<HiggsAudioSemanticConvBlock>(h, k, 1, 1, k));
  register_module("conv", conv);
  register_module("conv_blocks", convBlocks);
}

Array HiggsAudioSemanticEncoder::operator()(const Array& x) {
  Array y = conv(x);
  for (auto& block : convBlocks) y = (*block)(y);
  return y;
}

std::vector<float> higgsAudioSincResample(const std::vector<float>& samples, std::int64_t from,
                                          std::int64_t to, int lowpassFilterWidth, double rolloff) {
  const std::string rates = std::to_string(from) + " Hz to " + std::to_string(to) + " Hz";
  if (from <= 0 || to <= 0 || lowpassFilterWidth <= 0 || !(rolloff > 0.0) || !std::isfinite(rolloff)) {
    throw HiggsAudioTokenizerError::invalidInput(
        "Cannot resample " + rates + ": rates, filter width and rolloff must be positive");
  }
  if (from == to) return samples;
  const std::int64_t g = std::gcd(from, to);
  const std::int64_t o = from / g, n = to / g;
  const double base = static_cast<double>(std::min(o, n)) * rolloff;
  const double widthReal = std::ceil(lowpassFilterWidth * static_cast<double>(o) / base);
  // The kernel table holds n rows of o + 2·width taps; refuse tables that would not fit.
  constexpr double kMaxTaps = static_cast<double>(1 << 24);
  if (!(widthReal < kMaxTaps) ||
      static_cast<double>(n) * (static_cast<double>(o) + 2.0 * widthReal) > kMaxTaps) {
    throw HiggsAudioTokenizerError::invalidInput("Cannot resample " + rates +
                                                 ": the filter would exceed 2^24 taps");
  }
  const std::int64_t width = static_cast<std::int64_t>(widthReal);
  const std::int64_t K = o + 2 * width;
  const double pi = 3.14159265358979323846;
  std::vector<float> kernels(static_cast<size_t>(n * K));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < K; ++j) {
      double t = base * (static_cast<double>(j - width) / static_cast<double>(o) -
                         static_cast<double>(i) / static_cast<double>(n));
      t = std::clamp(t, -static_cast<double>(lowpassFilterWidth), static_cast<double>(lowpassFilterWidth));
      t *= pi;
      const double c = std::cos(t / lowpassFilterWidth / 2.0);
      const double sinc = t == 0.0 ? 1.0 : std::sin(t) / t;
      kernels[static_cast<size_t>(i * K + j)] = static_cast<float>((base / o) * c * c * sinc);
    }
  }
  const std::int64_t len = static_cast<std::int64_t>(samples.size());
  std::vector<float> padded(static_cast<size_t>(len + 2 * width + o), 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin() + width);
  const std::int64_t outLength = (len * n + o - 1) / o;
  std::vector<float> out(static_cast<size_t>(outLength), 0.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    const float* kernel = kernels.data() + i * K;
    for (std::int64_t f = 0;; ++f) {
      const std::int64_t m = f * n + i;
      if (m >= outLength) break;
      const float* x = padded.data() + f * o;
      float acc = 0.0f;
      for (std::int64_t j = 0; j < K; ++j) acc += x[j] * kernel[j];
      out[static_cast<size_t>(m)] = acc;
    }
  }
  return out;
}

}  // namespace corvane
