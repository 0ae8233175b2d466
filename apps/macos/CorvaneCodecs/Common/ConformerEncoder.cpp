#include "CorvaneCodecs/Common/ConformerEncoder.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument("[CorvaneCodecs/ConformerEncoder] " + message);
}

/// Puts `count` zero frames in front of (or behind) axis `axis`.
Array padAxis(const Array& x, int axis, int front, int back) {
  std::vector<std::pair<int, int>> widths(static_cast<size_t>(x.ndim()), {0, 0});
  widths[static_cast<size_t>(axis)] = {front, back};
  return tensor::pad(x, widths, Array(0.0f));
}

Array reverseRows(const Array& x, int axis) {
  const int n = x.shape(axis);
  return tensor::take(x, tensor::arange(n - 1, -1, -1), axis);
}

/// Convolution of a channels-first signal through a channels-last layer.
Array convChannelsFirst(nn::Conv1d& conv, const Array& x) {
  return tensor::swapaxes(conv(tensor::swapaxes(x, 1, 2)), 1, 2);
}

}  // namespace

Array makeEspnetPositionTable(int maxLen, int dModel) {
  if (maxLen < 1 || dModel < 2 || dModel % 2 != 0) {
    refuse("A position table needs maxLen >= 1 and an even width, got " + std::to_string(maxLen) +
           " and " + std::to_string(dModel) + ".");
  }
  const Array position = tensor::reshape(tensor::arange(0.0, maxLen, 1.0, tensor::Dtype::Float32),
                                         {maxLen, 1});
  const Array div = tensor::exp(tensor::arange(0.0, dModel, 2.0, tensor::Dtype::Float32) *
                                Array(-9.2103405f / static_cast<float>(dModel)));
  const Array angle = position * div;
  auto interleave = [&](const Array& a) {
    return tensor::reshape(tensor::stack({tensor::sin(a), tensor::cos(a)}, -1), {maxLen, dModel});
  };
  const Array positive = reverseRows(interleave(angle), 0);
  const Array negative = tensor::slice(interleave(-angle), {1, 0}, {maxLen, dModel});
  return tensor::expand_dims(tensor::concatenate({positive, negative}, 0), 0);
}

S3GenEspnetRelPositionalEncoding::S3GenEspnetRelPositionalEncoding(int dModel_, float dropoutRate_,
                                                                   int maxLen_)
    : dModel(dModel_),
      xscale(std::sqrt(static_cast<float>(dModel_))),
      dropoutRate(dropoutRate_),
      maxLen(maxLen_),
      pe(makeEspnetPositionTable(maxLen_, dModel_)) {
  register_parameter("pe", pe);
}

Array S3GenEspnetRelPositionalEncoding::positionEncoding(int size) const {
  if (size < 1 || size > maxLen) {
    refuse("The position table covers 1 to " + std::to_string(maxLen) + " frames, got " +
           std::to_string(size) + ".");
  }
  const int centre = pe.shape(1) / 2;
  return tensor::slice(pe, {0, centre - size + 1, 0}, {1, centre + size, pe.shape(2)});
}

S3GenLinearNoSubsampling::S3GenLinearNoSubsampling(int inputDim, int outputDim, float dropoutRate_,
                                                   std::shared_ptr<nn::Module> posEnc)
    : linear(inputDim, outputDim), norm(outputDim, 1e-5f), dropoutRate(dropoutRate_) {
  pos_enc = std::move(posEnc);
  register_module("linear", linear);
  register_module("norm", norm);
  register_module("pos_enc", pos_enc);
}

std::tuple<Array, Array, Array> S3GenLinearNoSubsampling::operator()(const Array& x0,
                                                                     const Array& mask, int) {
  Array x = norm(linear(x0));
  if (auto* espnet = dynamic_cast<S3GenEspnetRelPositionalEncoding*>(pos_enc.get())) {
    return {x * Array(espnet->xscale), espnet->positionEncoding(x.shape(1)), mask};
  }
  return {x, tensor::zeros({1, x.shape(1), x0.shape(-1)}), mask};
}

S3GenPositionwiseFeedForward::S3GenPositionwiseFeedForward(int dim, int hidden, float dropoutRate_,
                                                           Activation activation_)
    : w_1(dim, hidden), w_2(hidden, dim), activation(activation_), dropoutRate(dropoutRate_) {
  register_module("w_1", w_1);
  register_module("w_2", w_2);
}

Array S3GenPositionwiseFeedForward::operator()(const Array& x) { return w_2(activation(w_1(x))); }

S3GenMultiHeadedAttention::S3GenMultiHeadedAttention(int nHead, int nFeat, bool keyBias,
                                                     float dropoutRate_)
    : dK(nHead != 0 ? nFeat / nHead : 0),
      h(nHead),
      dropoutRate(dropoutRate_),
      linear_q(nFeat, nFeat),
      linear_k(nFeat, nFeat, keyBias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      linear_v(nFeat, nFeat),
      linear_out(nFeat, nFeat) {
  if (nHead < 1 || nFeat % nHead != 0) {
    refuse("The width " + std::to_string(nFeat) + " must split into " + std::to_string(nHead) +
           " heads.");
  }
  register_module("linear_q", linear_q);
  register_module("linear_k", linear_k);
  register_module("linear_v", linear_v);
  register_module("linear_out", linear_out);
}

std::tuple<Array, Array, Array> S3GenMultiHeadedAttention::forwardQKV(const Array& query,
                                                                      const Array& key,
                                                                      const Array& value) {
  const int batch = query.shape(0);
  auto heads = [&](nn::Linear& proj, const Array& x) {
    return tensor::transpose(
        tensor::reshape(proj(x), {batch, -1, static_cast<int>(h), static_cast<int>(dK)}),
        {0, 2, 1, 3});
  };
  return {heads(*linear_q, query), heads(*linear_k, key), heads(*linear_v, value)};
}

Array S3GenMultiHeadedAttention::forwardAttention(const Array& value, const Array& scores0,
                                                  const std::optional<Array>& mask) {
  Array attn;
  if (mask && mask->ndim() == 3 && mask->shape(2) > 0) {
    Array m = tensor::expand_dims(*mask, 1);
    m = tensor::slice(m, {0, 0, 0, 0},
                      {m.shape(0), m.shape(1), m.shape(2), std::min(m.shape(3), scores0.shape(-1))});
    const Array off = tensor::logical_not(tensor::astype(m, tensor::Dtype::Bool));
    attn = tensor::softmax(tensor::where(off, Array(-1e9f), scores0), -1);
    attn = tensor::where(off, Array(0.0f), attn);
  } else {
    attn = tensor::softmax(scores0, -1);
  }
  Array x = tensor::transpose(tensor::matmul(attn, value), {0, 2, 1, 3});
  x = tensor::reshape(x, {x.shape(0), -1, static_cast<int>(h * dK)});
  return linear_out(x);
}

std::pair<Array, Array> S3GenMultiHeadedAttention::applyCache(Array k, Array v,
                                                              const std::optional<Array>& cache) {
  if (cache && cache->ndim() == 4 && cache->shape(0) > 0) {
    auto halves = tensor::split(*cache, 2, -1);
    k = tensor::concatenate({halves[0], k}, 2);
    v = tensor::concatenate({halves[1], v}, 2);
  }
  return {k, v};
}

std::pair<Array, Array> S3GenMultiHeadedAttention::operator()(const Array& query, const Array& key,
                                                              const Array& value,
                                                              const std::optional<Array>& mask,
                                                              const std::optional<Array>&,
                                                              const std::optional<Array>& cache) {
  auto [q, k0, v0] = forwardQKV(query, key, value);
  auto [k, v] = applyCache(k0, v0, cache);
  Array newCache = tensor::concatenate({k, v}, -1);
  const Array scores =
      tensor::matmul(q, tensor::swapaxes(k, -1, -2)) * Array(1.0f / std::sqrt(float(dK)));
  return {forwardAttention(v, scores, mask), newCache};
}

Array s3gen::relShift(const Array& x) {
  const int a = x.shape(0), b = x.shape(1), p = x.shape(2), g = x.shape(3);
  Array padded = padAxis(x, 3, 1, 0);
  padded = tensor::reshape(padded, {a, b, g + 1, p});
  padded = tensor::slice(padded, {0, 0, 1, 0}, {a, b, g + 1, p});
  padded = tensor::reshape(padded, {a, b, p, g});
  return tensor::slice(padded, {0, 0, 0, 0}, {a, b, p, g / 2 + 1});
}

S3GenRelPositionMultiHeadedAttention::S3GenRelPositionMultiHeadedAttention(int nHead, int nFeat,
                                                                           bool keyBias,
                                                                           float dropoutRate_)
    : S3GenMultiHeadedAttention(nHead, nFeat, keyBias, dropoutRate_),
      linear_pos(nFeat, nFeat, nn::Linear::Bias::No) {
  const float bound = std::sqrt(6.0f / static_cast<float>(h + dK));
  const tensor::Shape shape{static_cast<int>(h), static_cast<int>(dK)};
  pos_bias_u = tensor::random::uniform(Array(-bound), Array(bound), shape);
  pos_bias_v = tensor::random::uniform(Array(-bound), Array(bound), shape);
  register_module("linear_pos", linear_pos);
  register_parameter("pos_bias_u", pos_bias_u);
  register_parameter("pos_bias_v", pos_bias_v);
}

std::pair<Array, Array> S3GenRelPositionMultiHeadedAttention::operator()(
    const Array& query, const Array& key, const Array& value, const std::optional<Array>& mask,
    const std::optional<Array>& posEmb, const std::optional<Array>& cache) {
  if (!posEmb) refuse("pos_emb required for RelPositionMultiHeadedAttention");
  auto [q0, k0, v0] = forwardQKV(query, key, value);
  const Array q = tensor::transpose(q0, {0, 2, 1, 3});
  auto [k, v] = applyCache(k0, v0, cache);
  Array newCache = tensor::concatenate({k, v}, -1);
  const int hh = static_cast<int>(h), dk = static_cast<int>(dK);
  const Array p = tensor::transpose(
      tensor::reshape(linear_pos(*posEmb), {posEmb->shape(0), -1, hh, dk}), {0, 2, 1, 3});
  const Array qu = tensor::transpose(q + pos_bias_u, {0, 2, 1, 3});
  const Array qv = tensor::transpose(q + pos_bias_v, {0, 2, 1, 3});
  const Array matrixAC = tensor::matmul(qu, tensor::swapaxes(k, -1, -2));
  Array matrixBD = tensor::matmul(qv, tensor::swapaxes(p, -1, -2));
  if (matrixAC.shape() != matrixBD.shape()) matrixBD = s3gen::relShift(matrixBD);
  const Array scores = (matrixAC + matrixBD) * Array(1.0f / std::sqrt(float(dK)));
  return {forwardAttention(v, scores, mask), newCache};
}

S3GenConformerEncoderLayer::S3GenConformerEncoderLayer(
    int size_, std::shared_ptr<S3GenMultiHeadedAttention> selfAttn,
    std::shared_ptr<S3GenPositionwiseFeedForward> feedForward, float dropoutRate_, float ffScale_)
    : size(size_),
      dropoutRate(dropoutRate_),
      ffScale(ffScale_),
      self_attn(std::move(selfAttn)),
      feed_forward(std::move(feedForward)),
      norm_ff(size_, 1e-12f),
      norm_mha(size_, 1e-12f) {
  register_module("self_attn", self_attn);
  register_module("feed_forward", feed_forward);
  register_module("norm_ff", norm_ff);
  register_module("norm_mha", norm_mha);
}

std::tuple<Array, Array, Array, Array> S3GenConformerEncoderLayer::operator()(
    const Array& x0, const Array& mask, const Array& posEmb, const std::optional<Array>& attCache) {
  if (!self_attn) refuse("Unknown attention type");
  const Array y = norm_mha(x0);
  auto [a, newAttCache] = (*self_attn)(y, y, y, mask, posEmb, attCache);
  Array x = x0 + a;
  x = x + Array(ffScale) * feed_forward(norm_ff(x));
  return {x, mask, newAttCache, tensor::zeros({0, 0, 0})};
}

S3GenPreLookaheadLayer::S3GenPreLookaheadLayer(int channels_, int preLookaheadLen_)
    : channels(channels_),
      preLookaheadLen(preLookaheadLen_),
      conv1(channels_, channels_, preLookaheadLen_ + 1),
      conv2(channels_, channels_, 3) {
  register_module("conv1", conv1);
  register_module("conv2", conv2);
}

Array S3GenPreLookaheadLayer::operator()(const Array& x, const std::optional<Array>& context) {
  Array y;
  if (context && context->shape(1) != 0) {
    if (context->shape(1) != preLookaheadLen) {
      refuse("The look-ahead context must hold exactly " + std::to_string(preLookaheadLen) +
             " frames, got " + std::to_string(context->shape(1)) + ".");
    }
    y = tensor::concatenate({x, *context}, 1);
  } else {
    y = padAxis(x, 1, 0, static_cast<int>(preLookaheadLen));
  }
  y = nn::leaky_relu(conv1(y), 0.01f);
  y = conv2(padAxis(y, 1, 2, 0));
  return y + x;
}

S3GenUpsample1D::S3GenUpsample1D(int channels_, int outChannels_, int stride)
    : channels(channels_),
      outChannels(outChannels_),
      strideVal(stride),
      conv(channels_, outChannels_, 2 * stride + 1) {
  register_module("conv", conv);
}

std::pair<Array, Array> S3GenUpsample1D::operator()(const Array& x, const Array& lengths) {
  const int s = static_cast<int>(strideVal);
  Array y = padAxis(tensor::repeat(x, s, 2), 2, 2 * s, 0);
  return {convChannelsFirst(*conv, y), lengths * Array(s)};
}

Array makePadMask(const Array& lengths, int maxLen) {
  const Array lens = tensor::astype(lengths, tensor::Dtype::Int64);
  if (maxLen <= 0) {
    const int64_t largest = lens.size() == 0 ? 0 : tensor::max(lens).item<int64_t>();
    if (largest < 0) refuse("Lengths must not be negative, got " + std::to_string(largest) + ".");
    maxLen = static_cast<int>(largest);
  }
  const Array row = tensor::expand_dims(tensor::arange(0, maxLen), 0);
  return tensor::astype(row, tensor::Dtype::Int64) >= tensor::expand_dims(lens, 1);
}

namespace {

std::shared_ptr<S3GenLinearNoSubsampling> espnetEmbedding(int d) {
  return nn::make<S3GenLinearNoSubsampling>(
      d, d, 0.1f, nn::make<S3GenEspnetRelPositionalEncoding>(d, 0.1f, 5000));
}

std::shared_ptr<S3GenConformerEncoderLayer> conformerLayer(int d) {
  return nn::make<S3GenConformerEncoderLayer>(
      d, nn::make<S3GenRelPositionMultiHeadedAttention>(8, d, true, 0.1f),
      nn::make<S3GenPositionwiseFeedForward>(d, 2048, 0.1f, nn::silu), 0.1f, 1.0f);
}

Array validMask(const Array& lengths, int frames) {
  return tensor::expand_dims(tensor::logical_not(makePadMask(lengths, frames)), 1);
}

}  // namespace

UpsampleConformerEncoder::UpsampleConformerEncoder(int width) : outputSizeVal(width) {
  if (width < 8 || width % 8 != 0 || width > 8192) {
    refuse("The encoder width must be a multiple of 8 from 8 to 8192, got " +
           std::to_string(width) + ".");
  }
  embed = espnetEmbedding(width);
  pre_lookahead_layer = nn::make<S3GenPreLookaheadLayer>(width, 3);
  for (int i = 0; i < 6; ++i) encoders.push_back(conformerLayer(width));
  up_layer = nn::make<S3GenUpsample1D>(width, width, 2);
  up_embed = espnetEmbedding(width);
  for (int i = 0; i < 4; ++i) up_encoders.push_back(conformerLayer(width));
  after_norm = nn::make<nn::LayerNorm>(width, 1e-5f);
  register_module("embed", embed);
  register_module("pre_lookahead_layer", pre_lookahead_layer);
  register_module("encoders", encoders);
  register_module("up_layer", up_layer);
  register_module("up_embed", up_embed);
  register_module("up_encoders", up_encoders);
  register_module("after_norm", after_norm);
}

std::pair<Array, Array> UpsampleConformerEncoder::operator()(const Array& xs0, const Array& lengths,
                                                             const std::optional<Array>& context) {
  if (xs0.ndim() != 3 || xs0.shape(2) != outputSizeVal) {
    refuse("The encoder expects [B, T, " + std::to_string(outputSizeVal) + "] input.");
  }
  const int frames = xs0.shape(1);
  if (frames < 1 || frames > kMaxInputFrames) {
    refuse("The encoder takes 1 to " + std::to_string(kMaxInputFrames) + " tokens, got " +
           std::to_string(frames) + ".");
  }
  auto [xs, posEmb, masks] = (*embed)(xs0, validMask(lengths, frames), 0);
  std::optional<Array> ctx;
  if (context && context->shape(1) > 0) {
    ctx = std::get<0>((*embed)(*context, tensor::ones({1, 1, context->shape(1)}, tensor::Dtype::Bool),
                               frames));
  }
  xs = (*pre_lookahead_layer)(xs, ctx);
  for (int i = 0; i < 6; ++i) xs = std::get<0>(encoders[static_cast<size_t>(i)](xs, masks, posEmb));
  auto [up, lengths2] = (*up_layer)(tensor::swapaxes(xs, 1, 2), lengths);
  xs = tensor::swapaxes(up, 1, 2);
  auto [xs2, posEmb2, masks2] = (*up_embed)(xs, validMask(lengths2, xs.shape(1)), 0);
  for (int i = 0; i < 4; ++i) {
    xs2 = std::get<0>(up_encoders[static_cast<size_t>(i)](xs2, masks2, posEmb2));
  }
  return {after_norm(xs2), masks2};
}

std::shared_ptr<UpsampleConformerEncoder> upsampleConformerEncoder(int width) {
  return nn::make<UpsampleConformerEncoder>(width);
}

}  // namespace corvane
