#include "CorvaneSTT/CohereTranscribe/CohereTranscribeEncoder.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane::cohere {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Pair = nn::Conv2d::Pair;

Array frameMask(int frames, const Array& lengths) {
  const Array t = tensor::astype(tensor::expand_dims(tensor::arange(frames), 0), Dtype::Float32);
  return tensor::astype(
      tensor::less(t, tensor::expand_dims(tensor::astype(lengths, Dtype::Float32), 1)),
      Dtype::Float32);
}

namespace {

// x [B, T, W, C] times the mask of its T frames.
Array masked(const Array& x, const Array& lengths) {
  return x * tensor::astype(tensor::expand_dims(frameMask(x.shape(1), lengths), {2, 3}), x.dtype());
}

Array halved(const Array& lengths) {
  return (lengths + Array(2.0f) - Array(3.0f)) / Array(2.0f) + Array(1.0f);
}

}  // namespace

ConvSubsampling::ConvSubsampling(const CohereTranscribeAudioEncoderConfig& c)
    : featIn(static_cast<int>(c.featIn)),
      featOut(static_cast<int>(c.dModel)),
      subsamplingFactor(static_cast<int>(c.subsamplingFactor)),
      conv0(1, static_cast<int>(c.subsamplingConvChannels), Pair{3, 3}, Pair{2, 2}, Pair{1, 1}) {
  const int C = static_cast<int>(c.subsamplingConvChannels);
  conv2 = nn::make<nn::Conv2d>(C, C, Pair{3, 3}, Pair{2, 2}, Pair{1, 1}, Pair{1, 1}, C);
  conv3 = nn::make<nn::Conv2d>(C, C, Pair{1, 1});
  conv5 = nn::make<nn::Conv2d>(C, C, Pair{3, 3}, Pair{2, 2}, Pair{1, 1}, Pair{1, 1}, C);
  conv6 = nn::make<nn::Conv2d>(C, C, Pair{1, 1});
  out = nn::make<nn::Linear>(C * (featIn / subsamplingFactor), featOut);
  register_module("conv0", conv0);
  register_module("conv2", conv2);
  register_module("conv3", conv3);
  register_module("conv5", conv5);
  register_module("conv6", conv6);
  register_module("out", out);
}

std::pair<Array, Array> ConvSubsampling::operator()(const Array& features, const Array& lengths) {
  Array x = tensor::expand_dims(tensor::transpose(features, {0, 2, 1}), -1);
  // The lengths stay fractional until the last stage, so the first two masks keep the frames
  // a real division leaves.
  const Array l0 = tensor::astype(lengths, Dtype::Float32);
  x = masked(x, l0);
  const Array l1 = halved(l0);
  x = masked(nn::relu(conv0(x)), l1);
  const Array l2 = halved(l1);
  x = masked(nn::relu(conv3(conv2(x))), l2);
  const Array l3 = tensor::astype(halved(l2), Dtype::Int32);
  x = masked(nn::relu(conv6(conv5(x))), l3);
  const int B = x.shape(0), T = x.shape(1), W = x.shape(2), C = x.shape(3);
  x = tensor::reshape(tensor::transpose(x, {0, 1, 3, 2}), {B, T, C * W});
  return {out(x), l3};
}

RelPositionalEncoding::RelPositionalEncoding(int dModel_, int maxLen_)
    : dModel(dModel_), maxLen(maxLen_) {}

void RelPositionalEncoding::extend(int length, Dtype dtype) {
  if (pe && pe->shape(1) >= 2 * length - 1 && pe->dtype() == dtype) return;
  const int M = std::max(length, maxLen);
  const int rows = 2 * M - 1;
  std::vector<float> table(static_cast<size_t>(rows) * dModel, 0.0f);
  for (int r = 0; r < rows; ++r) {
    const float position = static_cast<float>(M - 1 - r);
    for (int k = 0; k < dModel; k += 2) {
      const float f = std::exp(static_cast<float>(k) * (-9.2103405f / static_cast<float>(dModel)));
      table[static_cast<size_t>(r) * dModel + k] = std::sin(position * f);
      if (k + 1 < dModel) table[static_cast<size_t>(r) * dModel + k + 1] = std::cos(position * f);
    }
  }
  pe = tensor::astype(Array(table, {1, rows, dModel}), dtype);
}

Array RelPositionalEncoding::operator()(const Array& x) {
  const int T = x.shape(1);
  extend(T, x.dtype());
  const int c = pe->shape(1) / 2;
  return tensor::slice(*pe, {0, c + 1 - T, 0}, {1, c + T, dModel});
}

RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(int nHead_, int nFeat_)
    : nHead(nHead_),
      dK(nFeat_ / nHead_),
      nFeat(nFeat_),
      scale(std::pow(static_cast<float>(nFeat_ / nHead_), -0.5f)),
      qkvProj(nn::make<nn::Linear>(nFeat_, 3 * nFeat_)),
      posProj(nn::make<nn::Linear>(nFeat_, nFeat_, nn::Linear::Bias::No)),
      outProj(nn::make<nn::Linear>(nFeat_, nFeat_)),
      posBiasU(tensor::zeros({nHead_, nFeat_ / nHead_})),
      posBiasV(tensor::zeros({nHead_, nFeat_ / nHead_})) {
  register_module("qkv_proj", qkvProj);
  register_module("pos_proj", posProj);
  register_module("out_proj", outProj);
  register_parameter("pos_bias_u", posBiasU);
  register_parameter("pos_bias_v", posBiasV);
}

Array RelPositionMultiHeadAttention::operator()(const Array& x, const Array& positions,
                                                const std::optional<Array>& validFrames) {
  const int B = x.shape(0), T = x.shape(1);
  const auto heads = [&](const Array& y, int length) {
    return tensor::transpose(tensor::reshape(y, {y.shape(0), length, nHead, dK}), {0, 2, 1, 3});
  };
  const Array qkv = qkvProj(x);
  const Array q = heads(tensor::slice(qkv, {0, 0, 0}, {B, T, nFeat}), T);
  const Array k = heads(tensor::slice(qkv, {0, 0, nFeat}, {B, T, 2 * nFeat}), T);
  const Array v = heads(tensor::slice(qkv, {0, 0, 2 * nFeat}, {B, T, 3 * nFeat}), T);
  const Array p = heads(posProj(positions), positions.shape(1));
  const Array qU = q + tensor::reshape(posBiasU, {1, nHead, 1, dK});
  const Array qV = q + tensor::reshape(posBiasV, {1, nHead, 1, dK});
  Array o;
  if (validFrames) {
    // Padded keys get no weight; padded query rows are zeroed after the softmax.
    const Array keyMask = tensor::reshape(
        tensor::astype(
            tensor::where(tensor::equal(*validFrames, Array(0.0f)), Array(-1e9f), Array(0.0f)),
            x.dtype()),
        {B, 1, 1, T});
    o = tensor::fast::relative_position_attention(qU, qV, k, v, p, scale,
                                                  tensor::fast::AttentionMask(keyMask));
    o = o * tensor::astype(tensor::reshape(*validFrames, {B, 1, T, 1}), o.dtype());
  } else {
    o = tensor::fast::relative_position_attention(qU, qV, k, v, p, scale);
  }
  return outProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, nHead * dK}));
}

ConformerFeedForward::ConformerFeedForward(int dModel, int inner)
    : linear1(nn::make<nn::Linear>(dModel, inner)), linear2(nn::make<nn::Linear>(inner, dModel)) {
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array ConformerFeedForward::operator()(const Array& x) {
  return linear2(nn::silu(linear1(x)));
}

ConformerConvolution::ConformerConvolution(int d, int kernel)
    : pointwiseConv1(d, 2 * d, 1),
      depthwiseConv(d, d, kernel, 1, (kernel - 1) / 2, 1, d),
      pointwiseConv2(d, d, 1),
      batchNorm(d, 1e-5f, 0.1f) {
  register_module("pointwise_conv1", pointwiseConv1);
  register_module("depthwise_conv", depthwiseConv);
  register_module("batch_norm", batchNorm);
  register_module("pointwise_conv2", pointwiseConv2);
}

Array ConformerConvolution::operator()(const Array& x, const std::optional<Array>& validFrames) {
  Array y = pointwiseConv1(x);
  const int d = y.shape(2) / 2;
  const int B = y.shape(0), T = y.shape(1);
  y = tensor::slice(y, {0, 0, 0}, {B, T, d}) *
      tensor::sigmoid(tensor::slice(y, {0, 0, d}, {B, T, 2 * d}));
  if (validFrames) y = y * tensor::astype(tensor::expand_dims(*validFrames, 2), y.dtype());
  return pointwiseConv2(nn::silu(batchNorm(depthwiseConv(y))));
}

ConformerLayer::ConformerLayer(const CohereTranscribeAudioEncoderConfig& c)
    : normFeedForward1(static_cast<int>(c.dModel)),
      normSelfAtt(static_cast<int>(c.dModel)),
      normConv(static_cast<int>(c.dModel)),
      normFeedForward2(static_cast<int>(c.dModel)),
      normOut(static_cast<int>(c.dModel)),
      feedForward1(static_cast<int>(c.dModel), static_cast<int>(c.dModel * c.ffExpansionFactor)),
      feedForward2(static_cast<int>(c.dModel), static_cast<int>(c.dModel * c.ffExpansionFactor)),
      selfAttn(static_cast<int>(c.nHeads), static_cast<int>(c.dModel)),
      conv(static_cast<int>(c.dModel), static_cast<int>(c.convKernelSize)) {
  register_module("norm_feed_forward1", normFeedForward1);
  register_module("feed_forward1", feedForward1);
  register_module("norm_self_att", normSelfAtt);
  register_module("self_attn", selfAttn);
  register_module("norm_conv", normConv);
  register_module("conv", conv);
  register_module("norm_feed_forward2", normFeedForward2);
  register_module("feed_forward2", feedForward2);
  register_module("norm_out", normOut);
}

Array ConformerLayer::operator()(const Array& input, const Array& positions,
                                 const std::optional<Array>& valid) {
  const Array half = Array(0.5f, input.dtype());
  Array x = input + half * feedForward1(normFeedForward1(input));
  x = x + selfAttn(normSelfAtt(x), positions, valid);
  x = x + conv(normConv(x), valid);
  x = x + half * feedForward2(normFeedForward2(x));
  return normOut(x);
}

ConformerEncoder::ConformerEncoder(const CohereTranscribeAudioEncoderConfig& c)
    : dModel(static_cast<int>(c.dModel)),
      nLayers(static_cast<int>(c.nLayers)),
      subsampling(c),
      positionalEncoding(static_cast<int>(c.dModel), static_cast<int>(c.posEmbMaxLen)) {
  for (int i = 0; i < nLayers; ++i) layers.emplace_back(c);
  register_module("subsampling", subsampling);
  register_module("layers", layers);
}

std::pair<Array, Array> ConformerEncoder::operator()(const Array& features,
                                                     const std::optional<Array>& lengths) {
  const int B = features.shape(0), frames = features.shape(2);
  const Array given = lengths ? tensor::astype(*lengths, Dtype::Int32)
                              : tensor::full({B}, Array(frames, Dtype::Int32));
  auto [x, L] = subsampling(features, given);
  const Array positions = positionalEncoding(x);
  std::optional<Array> valid;
  if (lengths) valid = frameMask(x.shape(1), L);
  for (const auto& layer : layers) x = (*layer)(x, positions, valid);
  return {x, tensor::astype(L, Dtype::Int32)};
}

}  // namespace corvane::cohere
