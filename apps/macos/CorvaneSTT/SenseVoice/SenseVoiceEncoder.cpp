#include "CorvaneSTT/SenseVoice/SenseVoiceEncoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

int narrow(int64_t v, const char* what) {
  if (v < 0 || v > INT32_MAX)
    throw std::invalid_argument(std::string("[SenseVoiceEncoder] ") + what);
  return static_cast<int>(v);
}

int paddingLeft(int kernelSize, int shift) {
  return (kernelSize - 1) / 2 + (shift > 0 ? shift : 0);
}

}  // namespace

Array SenseVoiceSinusoidalPositionEncoder::operator()(const Array& x) const {
  const int B = x.shape(0), T = x.shape(1), D = x.shape(2);
  const int half = std::max(D / 2, 1);
  const float increment = static_cast<float>(std::log(10000.0) / std::max(half - 1, 1));
  const Array positions = tensor::arange(1.0, T + 1.0, 1.0, Dtype::Float32);
  const Array inverse =
      tensor::exp(tensor::arange(0.0, half, 1.0, Dtype::Float32) * Array(-increment));
  const Array angles = tensor::expand_dims(positions, 1) * tensor::expand_dims(inverse, 0);
  Array table = tensor::concatenate({tensor::sin(angles), tensor::cos(angles)}, 1);
  if (2 * half > D)
    table = tensor::slice(table, {0, 0}, {T, D});
  else if (2 * half < D)
    table = tensor::pad(table, {{0, 0}, {0, D - 2 * half}});
  table = tensor::broadcast_to(tensor::expand_dims(table, 0), {B, T, D});
  return x + tensor::astype(table, x.dtype());
}

SenseVoicePositionwiseFeedForward::SenseVoicePositionwiseFeedForward(int w, int h)
    : w1(w, h), w2(h, w) {
  register_module("w_1", w1);
  register_module("w_2", w2);
}

Array SenseVoicePositionwiseFeedForward::operator()(const Array& x) {
  return w2(nn::relu(w1(x)));
}

SenseVoiceMultiHeadedAttentionSANM::SenseVoiceMultiHeadedAttentionSANM(int H, int i, int n, int k,
                                                                       int s)
    : dK(H >= 1 ? n / H : 0),
      heads(H),
      nFeat(n),
      leftPadding(paddingLeft(k, s)),
      rightPadding(k - 1 - paddingLeft(k, s)),
      linearOut(n, n),
      linearQKV(i, 3 * n),
      fsmnBlock(n, n, std::max(k, 1), 1, 0, 1, n, nn::Conv1d::Bias::No) {
  if (H < 1 || n % H != 0)
    throw std::invalid_argument(
        "[SenseVoiceMultiHeadedAttentionSANM] The heads must divide the width");
  if (k < 1 || rightPadding < 0)
    throw std::invalid_argument(
        "[SenseVoiceMultiHeadedAttentionSANM] The shift must leave the kernel a right padding");
  register_module("linear_out", linearOut);
  register_module("linear_q_k_v", linearQKV);
  register_module("fsmn_block", fsmnBlock);
}

Array SenseVoiceMultiHeadedAttentionSANM::forwardFSMN(const Array& values) {
  const Array padded = tensor::pad(values, {{0, 0}, {leftPadding, rightPadding}, {0, 0}});
  return fsmnBlock(padded) + values;
}

Array SenseVoiceMultiHeadedAttentionSANM::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1);
  const auto qkv = tensor::split(linearQKV(x), 3, -1);
  const Array memory = forwardFSMN(qkv[2]);
  const auto split = [&](const Array& y) {
    return tensor::transpose(tensor::reshape(y, {B, T, heads, dK}), {0, 2, 1, 3});
  };
  const float scale = 1.0f / std::sqrt(static_cast<float>(dK));
  const Array o = tensor::fast::scaled_dot_product_attention(split(qkv[0]), split(qkv[1]),
                                                             split(qkv[2]), scale);
  return linearOut(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, nFeat})) + memory;
}

SenseVoiceEncoderLayerSANM::SenseVoiceEncoderLayerSANM(int in, int d, int H, int units, int k,
                                                       int s, bool before)
    : selfAttn(H, in, d, k, s),
      feedForward(d, units),
      norm1(in, 1e-5f),
      norm2(d, 1e-5f),
      inSize(in),
      size(d),
      normalizeBefore(before) {
  register_module("self_attn", selfAttn);
  register_module("feed_forward", feedForward);
  register_module("norm1", norm1);
  register_module("norm2", norm2);
}

Array SenseVoiceEncoderLayerSANM::operator()(const Array& x) {
  const Array a = selfAttn(normalizeBefore ? norm1(x) : x);
  const Array x1 = inSize == size ? x + a : a;
  return x1 + feedForward(normalizeBefore ? norm2(x1) : x1);
}

SenseVoiceEncoder::SenseVoiceEncoder(const SenseVoiceConfig& c)
    : outputSize(narrow(c.encoderConf.outputSize, "outputSize out of range")),
      afterNorm(outputSize, 1e-5f),
      tpNorm(outputSize, 1e-5f) {
  const SenseVoiceEncoderConfig& e = c.encoderConf;
  if (e.tpBlocks < 0) throw std::invalid_argument("[SenseVoiceEncoder] tpBlocks is negative");
  const int H = narrow(e.attentionHeads, "attentionHeads out of range");
  const int units = narrow(e.linearUnits, "linearUnits out of range");
  const int k = narrow(e.kernelSize, "kernelSize out of range");
  const int s = static_cast<int>(std::clamp<int64_t>(e.sanmShift, INT32_MIN, INT32_MAX));
  const int in = narrow(c.inputSize, "inputSize out of range");
  encoders0.emplace_back(in, outputSize, H, units, k, s, e.normalizeBefore);
  for (int64_t i = 1; i < e.numBlocks; ++i)
    encoders.emplace_back(outputSize, outputSize, H, units, k, s, e.normalizeBefore);
  for (int64_t i = 0; i < e.tpBlocks; ++i)
    tpEncoders.emplace_back(outputSize, outputSize, H, units, k, s, e.normalizeBefore);
  register_module("encoders0", encoders0);
  register_module("encoders", encoders);
  register_module("after_norm", afterNorm);
  register_module("tp_encoders", tpEncoders);
  register_module("tp_norm", tpNorm);
}

Array SenseVoiceEncoder::operator()(const Array& input) {
  const float scale = static_cast<float>(std::sqrt(static_cast<double>(outputSize)));
  Array x = embed(input * tensor::astype(Array(scale), input.dtype()));
  for (const auto& layer : encoders0) x = (*layer)(x);
  for (const auto& layer : encoders) x = (*layer)(x);
  x = afterNorm(x);
  for (const auto& layer : tpEncoders) x = (*layer)(x);
  return tpNorm(x);
}

}  // namespace corvane
