#include "CorvaneSTT/FireRedASR2/FireRedASR2Encoder.h"

#include <cmath>
#include <vector>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Pair = nn::Conv2d::Pair;

namespace {

Array swish(const Array& x) {
  return x * tensor::sigmoid(x);
}

}  // namespace

FireRedASR2Conv2dSubsampling::FireRedASR2Conv2dSubsampling(int idim, int dModel, int channels)
    : conv1(1, channels, Pair{3, 3}, Pair{2, 2}),
      conv2(channels, channels, Pair{3, 3}, Pair{2, 2}),
      out(channels * (((idim - 1) / 2 - 1) / 2), dModel) {
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("out", out);
}

Array FireRedASR2Conv2dSubsampling::operator()(const Array& features) {
  const int B = features.shape(0), F = features.shape(2);
  Array x =
      tensor::concatenate({features, tensor::zeros({B, context - 1, F}, features.dtype())}, 1);
  x = tensor::expand_dims(x, -1);
  x = nn::relu(conv2(nn::relu(conv1(x))));
  const int T = x.shape(1), W = x.shape(2), C = x.shape(3);
  x = tensor::reshape(tensor::transpose(x, {0, 1, 3, 2}), {B, T, C * W});
  return out(x);
}

Array FireRedASR2RelPositionalEncoding::table(int d, int M) {
  const int rows = 2 * M - 1;
  std::vector<float> t(static_cast<size_t>(rows) * d, 0.0f);
  for (int j = 0; j < d / 2; ++j) {
    const float div = std::exp(-9.2103405f * static_cast<float>(2 * j) / static_cast<float>(d));
    for (int p = 0; p < M; ++p) {
      const float s = std::sin(static_cast<float>(p) * div),
                  c = std::cos(static_cast<float>(p) * div);
      const size_t positive = static_cast<size_t>(M - 1 - p) * d;
      t[positive + 2 * j] = s;
      t[positive + 2 * j + 1] = c;
      if (p == 0) continue;
      const size_t negative = static_cast<size_t>(M - 1 + p) * d;
      t[negative + 2 * j] = -s;
      t[negative + 2 * j + 1] = c;
    }
  }
  return Array(t, {1, rows, d});
}

FireRedASR2RelPositionalEncoding::FireRedASR2RelPositionalEncoding(int d, int M)
    : dModel(d), maxLen(M), pe(table(d, M)) {}

Array FireRedASR2RelPositionalEncoding::operator()(const Array& x) const {
  const int T = x.shape(1);
  // Longer than the table (multi-channel audio is never chunked): a table of that length.
  const Array source = T > maxLen ? table(dModel, T) : pe;
  const int c = source.shape(1) / 2;
  return tensor::slice(source, {0, c - T + 1, 0}, {1, c + T, dModel});
}

FireRedASR2ConformerFeedForward::FireRedASR2ConformerFeedForward(int d)
    : net_0(d), net_1(d, 4 * d), net_4(4 * d, d) {
  register_module("net_0", net_0);
  register_module("net_1", net_1);
  register_module("net_4", net_4);
}

Array FireRedASR2ConformerFeedForward::operator()(const Array& x) {
  return x + net_4(swish(net_1(net_0(x))));
}

FireRedASR2ConformerConvolution::FireRedASR2ConformerConvolution(int d, int k)
    : preLayerNorm(d),
      batchNorm(2 * d),
      pointwiseConv1(d, 4 * d, 1, 1, 0, 1, 1, nn::Conv1d::Bias::No),
      depthwiseConv(2 * d, 2 * d, k, 1, (k - 1) / 2, 1, 2 * d, nn::Conv1d::Bias::No),
      pointwiseConv2(2 * d, d, 1, 1, 0, 1, 1, nn::Conv1d::Bias::No) {
  register_module("pre_layer_norm", preLayerNorm);
  register_module("pointwise_conv1", pointwiseConv1);
  register_module("depthwise_conv", depthwiseConv);
  register_module("batch_norm", batchNorm);
  register_module("pointwise_conv2", pointwiseConv2);
}

Array FireRedASR2ConformerConvolution::operator()(const Array& x) {
  Array y = pointwiseConv1(preLayerNorm(x));
  const int B = y.shape(0), T = y.shape(1), half = y.shape(2) / 2;
  y = tensor::slice(y, {0, 0, 0}, {B, T, half}) *
      tensor::sigmoid(tensor::slice(y, {0, 0, half}, {B, T, 2 * half}));
  y = pointwiseConv2(swish(batchNorm(depthwiseConv(y))));
  return x + y;
}

FireRedASR2RelPosMultiHeadAttention::FireRedASR2RelPosMultiHeadAttention(int h, int d)
    : nHead(h),
      dK(d / h),
      scale(1.0f / std::sqrt(static_cast<float>(d / h))),
      wQs(d, h * (d / h), nn::Linear::Bias::No),
      wKs(d, h * (d / h), nn::Linear::Bias::No),
      wVs(d, h * (d / h), nn::Linear::Bias::No),
      fc(h * (d / h), d, nn::Linear::Bias::No),
      linearPos(d, h * (d / h), nn::Linear::Bias::No),
      layerNormQ(d),
      layerNormK(d),
      layerNormV(d),
      posBiasU(tensor::zeros({h, d / h})),
      posBiasV(tensor::zeros({h, d / h})) {
  register_module("w_qs", wQs);
  register_module("w_ks", wKs);
  register_module("w_vs", wVs);
  register_module("layer_norm_q", layerNormQ);
  register_module("layer_norm_k", layerNormK);
  register_module("layer_norm_v", layerNormV);
  register_module("fc", fc);
  register_module("linear_pos", linearPos);
  register_parameter("pos_bias_u", posBiasU);
  register_parameter("pos_bias_v", posBiasV);
}

Array FireRedASR2RelPosMultiHeadAttention::operator()(const Array& query, const Array& key,
                                                      const Array& value, const Array& pos) {
  const int B = query.shape(0), T = query.shape(1), P = pos.shape(1);
  const auto heads = [&](const Array& y, int b, int length) {
    return tensor::reshape(y, {b, length, nHead, dK});
  };
  const Array q = heads(wQs(layerNormQ(query)), B, T);
  const Array k = tensor::transpose(heads(wKs(layerNormK(key)), B, key.shape(1)), {0, 2, 1, 3});
  const Array v = tensor::transpose(heads(wVs(layerNormV(value)), B, value.shape(1)), {0, 2, 1, 3});
  const Array p = tensor::transpose(heads(linearPos(pos), pos.shape(0), P), {0, 2, 1, 3});
  const Array qu = tensor::transpose(q + posBiasU, {0, 2, 1, 3});
  const Array qv = tensor::transpose(q + posBiasV, {0, 2, 1, 3});
  // The fused form of softmax((qu·kᵀ + relShift(qv·pᵀ)) · scale) · v, its memory linear in T.
  const Array o = tensor::fast::relative_position_attention(qu, qv, k, v, p, scale);
  return fc(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, nHead * dK})) + query;
}

FireRedASR2ConformerBlock::FireRedASR2ConformerBlock(int d, int h, int k)
    : ffn1(d), ffn2(d), mhsa(h, d), conv(d, k), layerNorm(d) {
  register_module("ffn1", ffn1);
  register_module("mhsa", mhsa);
  register_module("conv", conv);
  register_module("ffn2", ffn2);
  register_module("layer_norm", layerNorm);
}

Array FireRedASR2ConformerBlock::operator()(const Array& input, const Array& pos) {
  const Array half(0.5f, input.dtype());
  Array x = half * input + half * ffn1(input);
  x = mhsa(x, x, x, pos);
  x = conv(x);
  x = half * x + half * ffn2(x);
  return layerNorm(x);
}

FireRedASR2Encoder::FireRedASR2Encoder(const FireRedASR2Config& c)
    : inputPreprocessor(static_cast<int>(c.idim), static_cast<int>(c.encoder.dModel), 32),
      positionalEncoding(static_cast<int>(c.encoder.dModel), static_cast<int>(c.encoder.peMaxlen)) {
  for (int64_t i = 0; i < c.encoder.nLayers; ++i)
    layerStack.emplace_back(static_cast<int>(c.encoder.dModel), static_cast<int>(c.encoder.nHead),
                            static_cast<int>(c.encoder.kernelSize));
  register_module("input_preprocessor", inputPreprocessor);
  register_module("layer_stack", layerStack);
}

Array FireRedASR2Encoder::operator()(const Array& features) {
  Array x = inputPreprocessor(features);
  const Array pos = positionalEncoding(x);
  for (const auto& block : layerStack) x = (*block)(x, pos);
  return x;
}

namespace firered {

Array relShift(const Array& x) {
  const int B = x.shape(0), H = x.shape(1), T = x.shape(2), P = x.shape(3);
  Array y = tensor::concatenate({tensor::zeros({B, H, T, 1}, x.dtype()), x}, 3);
  y = tensor::reshape(y, {B, H, P + 1, T});
  y = tensor::slice(y, {0, 0, 1, 0}, {B, H, P + 1, T});
  y = tensor::reshape(y, {B, H, T, P});
  return tensor::slice(y, {0, 0, 0, 0}, {B, H, T, P / 2 + 1});
}

}  // namespace firered
}  // namespace corvane
