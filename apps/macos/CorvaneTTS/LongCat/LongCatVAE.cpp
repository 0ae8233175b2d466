#include "CorvaneTTS/LongCat/LongCatVAE.h"

#include "Tensor/NN/Activations.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

// Parameters start as zeros made only when read: a checkpoint replaces them unread.
Array vaeZerosWhenRead(tensor::Shape shape) {
  return Array::deferred(shape, Dtype::Float32, [shape] { return tensor::zeros(shape); });
}

std::shared_ptr<nn::UnaryLayer> activation(const LongCatVAEConfiguration& c, int channels) {
  if (c.useSnake) return nn::make<LongCatSnake>(channels);
  return nn::make<LongCatActivation>();
}

std::shared_ptr<nn::UnaryLayer> conv(int input, int output, int kernel, int stride, int padding,
                                     int dilation = 1, bool bias = true) {
  return nn::make<LongCatConv>(input, output, kernel, stride, padding, dilation, bias);
}

Array applyAll(const nn::List<nn::UnaryLayer>& layers, Array x, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) x = layers[i](x);
  return x;
}

}  // namespace

std::vector<int> longCatChannelLadder(const LongCatVAEConfiguration& c) {
  std::vector<int> ladder{static_cast<int>(c.channels)};
  for (const auto m : c.cMults) ladder.push_back(static_cast<int>(c.channels * m));
  return ladder;
}

LongCatSnake::LongCatSnake(int channels)
    : alpha(vaeZerosWhenRead({channels})), beta(vaeZerosWhenRead({channels})) {
  register_parameter("alpha", alpha);
  register_parameter("beta", beta);
}

Array LongCatSnake::operator()(const Array& x) {
  const Array s = tensor::sin(x * tensor::exp(alpha));
  return x + tensor::square(s) / (tensor::exp(beta) + Array(1e-9f));
}

Array LongCatActivation::operator()(const Array& x) {
  return nn::elu(x, 1.0f);
}

LongCatConv::LongCatConv(int input, int output, int kernel, int stride, int padding, int dilation,
                         bool withBias, Direction direction)
    : weight(vaeZerosWhenRead({output, kernel, input})),
      stride(stride),
      padding(padding),
      dilation(dilation),
      transposed(direction == Direction::transposed) {
  if (withBias) bias = vaeZerosWhenRead({output});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array LongCatConv::operator()(const Array& x) {
  Array y = transposed ? tensor::conv_transpose1d(x, weight, stride, padding)
                       : tensor::conv1d(x, weight, stride, padding, dilation);
  if (bias) y = y + *bias;
  return y;
}

LongCatShortcut::LongCatShortcut(int input, int output, int factor, bool upsample)
    : input(input), output(output), factor(factor), upsample(upsample) {}

Array LongCatShortcut::operator()(const Array& x) {
  const int b = x.shape(0);
  const int t = x.shape(1);
  const int c = x.shape(2);
  if (!upsample) {
    // An incomplete last group is dropped, as the strided convolution beside it drops it.
    const Array whole = t % factor == 0 ? x : tensor::slice(x, {0, 0, 0}, {b, t - t % factor, c});
    // Space to channel: the time phases of one channel sit next to each other.
    Array y = tensor::reshape(whole, {b, t / factor, factor, c});
    y = tensor::reshape(tensor::swapaxes(y, -1, -2), {b, t / factor, c * factor});
    y = tensor::reshape(y, {b, t / factor, output, input * factor / output});
    return tensor::mean(y, -1);
  }
  Array y = tensor::repeat(x, output * factor / input, 2);
  const int channels = y.shape(2);
  y = tensor::reshape(y, {b, t, channels / factor, factor});
  return tensor::reshape(tensor::swapaxes(y, -1, -2), {b, t * factor, channels / factor});
}

LongCatResidualUnit::LongCatResidualUnit(const LongCatVAEConfiguration& c, int channels, int d) {
  layers.push_back(activation(c, channels));
  layers.push_back(conv(channels, channels, 7, 1, 3 * d, d));
  layers.push_back(activation(c, channels));
  layers.push_back(conv(channels, channels, 1, 1, 0));
  register_module("layers", layers);
}

Array LongCatResidualUnit::operator()(const Array& x) {
  return x + applyAll(layers, x, layers.size());
}

LongCatVAEBlock::LongCatVAEBlock(const LongCatVAEConfiguration& c, int input, int output, int s,
                                 Direction direction) {
  const int kernel = 2 * s;
  const int padding = (s + 1) / 2;
  if (direction == Direction::down) {
    for (const int d : {1, 3, 9}) layers.push_back(nn::make<LongCatResidualUnit>(c, input, d));
    layers.push_back(activation(c, input));
    layers.push_back(conv(input, output, kernel, s, padding));
    if (c.downsampleShortcut == "averaging")
      res = nn::make<LongCatShortcut>(input, output, s, false);
  } else {
    layers.push_back(activation(c, input));
    layers.push_back(nn::make<LongCatConv>(input, output, kernel, s, padding, 1, true,
                                           LongCatConv::Direction::transposed));
    for (const int d : {1, 3, 9}) layers.push_back(nn::make<LongCatResidualUnit>(c, output, d));
    if (c.upsampleShortcut == "duplicating")
      res = nn::make<LongCatShortcut>(input, output, s, true);
  }
  register_module("layers", layers);
}

Array LongCatVAEBlock::operator()(const Array& x) {
  const Array y = applyAll(layers, x, layers.size());
  return res ? y + (*res)(x) : y;
}

LongCatVAEEncoder::LongCatVAEEncoder(const LongCatVAEConfiguration& c) {
  const auto ladder = longCatChannelLadder(c);
  const std::size_t n = c.strides.size();
  layers.push_back(conv(static_cast<int>(c.inChannels), ladder[0], 7, 1, 3));
  for (std::size_t i = 0; i < n; ++i)
    layers.push_back(nn::make<LongCatVAEBlock>(c, ladder[i], ladder[i + 1],
                                               static_cast<int>(c.strides[i]),
                                               LongCatVAEBlock::Direction::down));
  const int latent = static_cast<int>(c.encoderLatentDim);
  layers.push_back(conv(ladder[n], latent, 3, 1, 1));
  if (c.outShortcut == "averaging")
    shortcut = nn::make<LongCatShortcut>(ladder[n], latent, 1, false);
  register_module("layers", layers);
}

Array LongCatVAEEncoder::operator()(const Array& x) {
  const Array h = applyAll(layers, x, layers.size() - 1);
  const Array y = layers[layers.size() - 1](h);
  return shortcut ? y + (*shortcut)(h) : y;
}

LongCatVAEDecoder::LongCatVAEDecoder(const LongCatVAEConfiguration& c) : finalTanh(c.finalTanh) {
  const auto ladder = longCatChannelLadder(c);
  const std::size_t n = c.strides.size();
  const int latent = static_cast<int>(c.latentDim);
  layers.push_back(conv(latent, ladder[n], 7, 1, 3));
  for (std::size_t i = n; i-- > 0;)
    layers.push_back(nn::make<LongCatVAEBlock>(c, ladder[i + 1], ladder[i],
                                               static_cast<int>(c.strides[i]),
                                               LongCatVAEBlock::Direction::up));
  layers.push_back(activation(c, ladder[0]));
  layers.push_back(conv(ladder[0], static_cast<int>(c.inChannels), 7, 1, 3, 1, /*bias=*/false));
  if (c.inShortcut == "duplicating")
    shortcut = nn::make<LongCatShortcut>(latent, ladder[n], 1, true);
  register_module("layers", layers);
}

Array LongCatVAEDecoder::operator()(const Array& x) {
  Array a = layers[0](x);
  if (shortcut) a = a + (*shortcut)(x);
  for (std::size_t i = 1; i < layers.size(); ++i) a = layers[i](a);
  return finalTanh ? tensor::tanh(a) : a;
}

LongCatVAE::LongCatVAE(const LongCatVAEConfiguration& c) : config(c) {
  encoder = nn::make<LongCatVAEEncoder>(c);
  decoder = nn::make<LongCatVAEDecoder>(c);
  register_module("encoder", encoder);
  register_module("decoder", decoder);
}

Array LongCatVAE::encode(const Array& waveform, const std::optional<Array>& noise) {
  const Array h = encoder(waveform);
  const auto halves = tensor::split(h, 2, -1);
  const Array& mean = halves[0];
  const Array std = tensor::logaddexp(halves[1], Array(0.0f, halves[1].dtype())) + Array(1e-4f);
  const Array n = noise ? *noise : tensor::random::normal(mean.shape(), mean.dtype());
  return (mean + n * std) / Array(config.scale);
}

}  // namespace corvane
