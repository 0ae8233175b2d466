#include "CorvaneSTT/Lasr/LasrEncoder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "CorvaneCodecs/SNAC/Layers.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

int i(int64_t v) {
  return static_cast<int>(v);
}

nn::Linear::Bias linearBias(bool on) {
  return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}

nn::Conv1d::Bias convBias(bool on) {
  return on ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No;
}

Array activate(LasrActivation a, const Array& x) {
  return a == LasrActivation::relu ? nn::relu(x) : nn::silu(x);
}

std::vector<float> residualWeights(const std::vector<float>& w, const char* name) {
  if (w.size() < 2)
    throw std::invalid_argument(std::string("[LasrEncoderBlock] ") + name +
                                " needs at least two weights");
  return w;
}

}  // namespace

LasrActivation lasrActivation(const std::string& hiddenAct) {
  std::string lower = hiddenAct;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return lower == "relu" ? LasrActivation::relu : LasrActivation::silu;
}

Array lasrRotateHalf(const Array& x) {
  const int n = x.shape(-1);
  if (n % 2 == 0) return snac::rotateHalf(x);
  // An odd axis is cut at ⌊n / 2⌋, which the even split cannot express.
  const auto parts = tensor::split(x, tensor::Shape{n / 2}, -1);
  return tensor::concatenate({tensor::negative(parts[1]), parts[0]}, -1);
}

std::pair<Array, Array> LasrRotaryEmbedding::operator()(int length, tensor::Dtype dtype) const {
  const Array exponents =
      tensor::arange(0.0, static_cast<double>(headDim), 2.0) / Array(static_cast<float>(headDim));
  const Array inv = Array(1.0f) / tensor::power(Array(base), exponents);
  const Array positions = tensor::arange(0.0, static_cast<double>(length), 1.0);
  const Array angles = tensor::outer(positions, inv);
  const Array emb = tensor::concatenate({angles, angles}, -1);
  const int width = emb.shape(-1);
  const auto table = [&](const Array& t) {
    return tensor::astype(tensor::reshape(t, {1, length, 1, width}), dtype);
  };
  return {table(tensor::cos(emb)), table(tensor::sin(emb))};
}

LasrEncoderSubsampling::LasrEncoderSubsampling(const LasrEncoderConfig& c)
    : dense0(i(c.numMelBins), i(c.hiddenSize)),
      dense1(i(c.subsamplingConvChannels), i(c.hiddenSize)),
      conv0(i(c.hiddenSize), i(c.hiddenSize), i(c.subsamplingConvKernelSize),
            i(c.subsamplingConvStride)),
      conv1(i(c.hiddenSize), i(c.subsamplingConvChannels), i(c.subsamplingConvKernelSize),
            i(c.subsamplingConvStride)) {
  register_module("dense_0", dense0);
  register_module("conv_0", conv0);
  register_module("conv_1", conv1);
  register_module("dense_1", dense1);
}

int LasrEncoderSubsampling::minimumFrames() const {
  const int k = conv0->weight.shape(1), s = conv0->stride;
  return k + s * (k - 1);
}

Array LasrEncoderSubsampling::operator()(const Array& x) {
  Array h = nn::relu(dense0(x));
  h = nn::relu(conv0(h));
  h = nn::relu(conv1(h));
  return dense1(h);
}

LasrEncoderFeedForward::LasrEncoderFeedForward(const LasrEncoderConfig& c)
    : activation(lasrActivation(c.hiddenAct)),
      linear1(i(c.hiddenSize), i(c.intermediateSize), linearBias(c.attentionBias)),
      linear2(i(c.intermediateSize), i(c.hiddenSize), linearBias(c.attentionBias)) {
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array LasrEncoderFeedForward::operator()(const Array& x) {
  return linear2(activate(activation, linear1(x)));
}

LasrEncoderAttention::LasrEncoderAttention(const LasrEncoderConfig& c)
    : numHeads(i(c.numAttentionHeads)),
      numKeyValueHeads(i(c.numKeyValueHeads)),
      numKeyValueGroups(0),
      headDim(0),
      scale(0) {
  if (numHeads < 1 || numKeyValueHeads < 1)
    throw std::invalid_argument("[LasrEncoderAttention] Needs at least one head of each kind");
  numKeyValueGroups = std::max(numHeads / numKeyValueHeads, 1);
  headDim = i(c.hiddenSize) / numHeads;
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  const int h = i(c.hiddenSize);
  qProj = nn::make<nn::Linear>(h, numHeads * headDim, linearBias(c.attentionBias));
  kProj = nn::make<nn::Linear>(h, numKeyValueHeads * headDim, linearBias(c.attentionBias));
  vProj = nn::make<nn::Linear>(h, numKeyValueHeads * headDim, linearBias(c.attentionBias));
  oProj = nn::make<nn::Linear>(numHeads * headDim, h, linearBias(c.attentionBias));
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
}

Array LasrEncoderAttention::operator()(const Array& x, const Array& cos, const Array& sin,
                                       const tensor::fast::AttentionMask& mask) {
  const int B = x.shape(0), T = x.shape(1);
  Array q = tensor::reshape(qProj(x), {B, T, numHeads, headDim});
  Array k = tensor::reshape(kProj(x), {B, T, numKeyValueHeads, headDim});
  Array v = tensor::reshape(vProj(x), {B, T, numKeyValueHeads, headDim});
  q = q * cos + lasrRotateHalf(q) * sin;
  k = k * cos + lasrRotateHalf(k) * sin;
  q = tensor::transpose(q, {0, 2, 1, 3});
  k = tensor::transpose(k, {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  // Query head j reads key-value head ⌊j / groups⌋ inside the kernel: the consecutive repeat
  // without copying the keys and values.
  const Array o = tensor::fast::scaled_dot_product_attention(q, k, v, scale, mask);
  return oProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, numHeads * headDim}));
}

LasrEncoderConvolutionModule::LasrEncoderConvolutionModule(const LasrEncoderConfig& c)
    : activation(lasrActivation(c.hiddenAct)),
      padLeft(i((c.convKernelSize - 1) / 2)),
      padRight(i(c.convKernelSize) - i((c.convKernelSize - 1) / 2) - 1),
      pointwiseConv1(i(c.hiddenSize), i(2 * c.hiddenSize), 1, 1, 0, 1, 1,
                     convBias(c.convolutionBias)),
      depthwiseConv(i(c.hiddenSize), i(c.hiddenSize), i(c.convKernelSize), 1, 0, 1, i(c.hiddenSize),
                    convBias(c.convolutionBias)),
      pointwiseConv2(i(c.hiddenSize), i(c.hiddenSize), 1, 1, 0, 1, 1, convBias(c.convolutionBias)),
      norm(i(c.hiddenSize), 1e-5f, c.batchNormMomentum) {
  register_module("pointwise_conv1", pointwiseConv1);
  register_module("depthwise_conv", depthwiseConv);
  register_module("norm", norm);
  register_module("pointwise_conv2", pointwiseConv2);
}

Array LasrEncoderConvolutionModule::operator()(const Array& x) {
  const auto halves = tensor::split(pointwiseConv1(x), 2, -1);
  Array y = halves[0] * tensor::sigmoid(halves[1]);
  y = tensor::pad(y, {{0, 0}, {padLeft, padRight}, {0, 0}});
  y = activate(activation, norm(depthwiseConv(y)));
  return pointwiseConv2(y);
}

LasrEncoderBlock::LasrEncoderBlock(const LasrEncoderConfig& c)
    : feedForwardResidualWeights(
          residualWeights(c.feedForwardResidualWeights, "feedForwardResidualWeights")),
      convResidualWeights(residualWeights(c.convResidualWeights, "convResidualWeights")),
      feedForward1(c),
      feedForward2(c),
      selfAttn(c),
      conv(c),
      normFeedForward1(i(c.hiddenSize), c.layerNormEps),
      normSelfAtt(i(c.hiddenSize), c.layerNormEps),
      normConv(i(c.hiddenSize), c.layerNormEps),
      normFeedForward2(i(c.hiddenSize), c.layerNormEps),
      normOut(i(c.hiddenSize), c.layerNormEps) {
  register_module("feed_forward1", feedForward1);
  register_module("self_attn", selfAttn);
  register_module("conv", conv);
  register_module("feed_forward2", feedForward2);
  register_module("norm_feed_forward1", normFeedForward1);
  register_module("norm_self_att", normSelfAtt);
  register_module("norm_conv", normConv);
  register_module("norm_feed_forward2", normFeedForward2);
  register_module("norm_out", normOut);
}

Array LasrEncoderBlock::operator()(const Array& x0, const Array& cos, const Array& sin,
                                   const tensor::fast::AttentionMask& mask) {
  const Array f0(feedForwardResidualWeights[0]), f1(feedForwardResidualWeights[1]);
  const Array c0(convResidualWeights[0]), c1(convResidualWeights[1]);
  Array x = f0 * x0 + f1 * feedForward1(normFeedForward1(x0));
  x = x + selfAttn(normSelfAtt(x), cos, sin, mask);
  x = c0 * x + c1 * conv(normConv(x));
  x = f0 * x + f1 * feedForward2(normFeedForward2(x));
  return normOut(x);
}

LasrEncoder::LasrEncoder(const LasrEncoderConfig& c)
    : config(c),
      rotaryEmb(c.numAttentionHeads > 0 ? i(c.hiddenSize / c.numAttentionHeads) : 0, c.ropeTheta),
      subsampler(c),
      outNorm(i(c.hiddenSize), c.layerNormEps) {
  for (int64_t n = 0; n < c.numHiddenLayers; ++n) layers.emplace_back(c);
  register_module("subsampler", subsampler);
  register_module("layers", layers);
  register_module("out_norm", outNorm);
}

Array LasrEncoder::operator()(const Array& features, const tensor::fast::AttentionMask& mask) {
  Array x = subsampler(features);
  const auto [cos, sin] = rotaryEmb(x.shape(1), x.dtype());
  for (const auto& layer : layers) x = (*layer)(x, cos, sin, mask);
  return outNorm(x);
}

}  // namespace corvane
