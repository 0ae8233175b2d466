#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAcoustic.h"

#include <cmath>

#include "Tensor/Conv.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

constexpr int kStrides[5] = {8, 5, 4, 2, 3};

Array placeholder(int out, int kernel, int in) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(in * kernel));
  return tensor::random::deferred_uniform(-scale, scale, {out, kernel, in});
}

Array frames(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, start, 0}, {x.shape(0), stop, x.shape(2)});
}

}  // namespace

HiggsSnake1d::HiggsSnake1d(int channels) : alpha(tensor::ones({1, 1, channels})) {
  register_parameter("alpha", alpha);
}

Array HiggsSnake1d::operator()(const Array& x) {
  const Array s = tensor::sin(alpha * x);
  return x + s * s / (alpha + Array(1e-9f));
}

HiggsConv1d::HiggsConv1d(int in, int out, int kernel, int stride_, int padding_, int dilation_)
    : stride(stride_),
      padding(padding_),
      dilation(dilation_),
      weight(placeholder(out, kernel, in)),
      bias(tensor::zeros({out})) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array HiggsConv1d::operator()(const Array& x) {
  return tensor::conv1d(x, weight, stride, padding, dilation) + bias;
}

HiggsConvTranspose1d::HiggsConvTranspose1d(int in, int out, int kernel, int stride_, int padding_)
    : stride(stride_),
      padding(padding_),
      expectedStride(stride_),
      weight(placeholder(out, kernel, in)),
      bias(tensor::zeros({out})) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array HiggsConvTranspose1d::operator()(const Array& x) {
  Array y = tensor::conv_transpose1d(x, weight, stride, padding) + bias;
  const int keep = x.shape(1) * expectedStride;
  return y.shape(1) > keep ? frames(y, 0, keep) : y;
}

HiggsResidualUnit::HiggsResidualUnit(int dim, int dilation)
    : snake1(dim), conv1(dim, dim, 7, 1, 3 * dilation, dilation), snake2(dim), conv2(dim, dim, 1, 1, 0, 1) {
  register_module("snake1", snake1);
  register_module("conv1", conv1);
  register_module("snake2", snake2);
  register_module("conv2", conv2);
}

Array HiggsResidualUnit::operator()(const Array& x) {
  const Array y = conv2(snake2(conv1(snake1(x))));
  const int cut = (x.shape(1) - y.shape(1)) / 2;
  return (cut > 0 ? frames(x, cut, x.shape(1) - cut) : x) + y;
}

HiggsAcousticEncoderBlock::HiggsAcousticEncoderBlock(int in, int out, int s)
    : resUnit1(in, 1), resUnit2(in, 3), resUnit3(in, 9), snake1(in), conv1(in, out, 2 * s, s, (s + 1) / 2, 1) {
  register_module("res_unit1", resUnit1);
  register_module("res_unit2", resUnit2);
  register_module("res_unit3", resUnit3);
  register_module("snake1", snake1);
  register_module("conv1", conv1);
}

Array HiggsAcousticEncoderBlock::operator()(const Array& x) {
  return conv1(snake1(resUnit3(resUnit2(resUnit1(x)))));
}

HiggsAcousticDecoderBlock::HiggsAcousticDecoderBlock(int in, int out, int s)
    : snake1(in), convT1(in, out, 2 * s, s, s / 2), resUnit1(out, 1), resUnit2(out, 3), resUnit3(out, 9) {
  register_module("snake1", snake1);
  register_module("conv_t1", convT1);
  register_module("res_unit1", resUnit1);
  register_module("res_unit2", resUnit2);
  register_module("res_unit3", resUnit3);
}

Array HiggsAcousticDecoderBlock::operator()(const Array& x) {
  return resUnit3(resUnit2(resUnit1(convT1(snake1(x)))));
}

HiggsAcousticEncoder::HiggsAcousticEncoder(const HiggsAcousticWidths& w)
    : conv1(1, w.encoderHidden, 7, 1, 3, 1),
      snake1(w.encoderHidden << 5),
      conv2(w.encoderHidden << 5, w.latent, 3, 1, 1, 1) {
  for (int i = 0; i < 5; ++i) {
    block.push_back(nn::make<HiggsAcousticEncoderBlock>(w.encoderHidden << i, w.encoderHidden << (i + 1), kStrides[i]));
  }
  register_module("conv1", conv1);
  register_module("block", block);
  register_module("snake1", snake1);
  register_module("conv2", conv2);
}

Array HiggsAcousticEncoder::operator()(const Array& x) {
  Array y = conv1(x);
  for (auto& b : block) y = (*b)(y);
  return conv2(snake1(y));
}

HiggsAcousticDecoder::HiggsAcousticDecoder(const HiggsAcousticWidths& w)
    : conv1(w.latent, w.decoderHidden, 7, 1, 3, 1),
      snake1(w.decoderHidden >> 5),
      conv2(w.decoderHidden >> 5, 1, 7, 1, 3, 1) {
  for (int i = 0; i < 5; ++i) {
    block.push_back(nn::make<HiggsAcousticDecoderBlock>(w.decoderHidden >> i, w.decoderHidden >> (i + 1), kStrides[i]));
  }
  register_module("conv1", conv1);
  register_module("block", block);
  register_module("snake1", snake1);
  register_module("conv2", conv2);
}

Array HiggsAcousticDecoder::operator()(const Array& x) {
  Array y = conv1(x);
  for (auto& b : block) y = (*b)(y);
  return conv2(snake1(y));
}

}  // namespace corvane
