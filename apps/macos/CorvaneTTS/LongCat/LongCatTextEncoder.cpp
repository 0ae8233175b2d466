#include "CorvaneTTS/LongCat/LongCatTextEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Tensor/NN/Activations.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

constexpr auto kNoBias = nn::Linear::Bias::No;

}  // namespace

std::vector<std::int32_t> longCatRelativeBuckets(int length, int buckets, int maxDistance) {
  const int half = buckets / 2;
  const int exact = buckets / 4;
  const double den = std::log(static_cast<double>(maxDistance) / static_cast<double>(exact));
  // Every relative position r = j - i lies in -(L-1) … L-1; each is worked out once.
  std::vector<std::int32_t> byOffset(static_cast<std::size_t>(2 * length - 1));
  for (int r = -(length - 1); r <= length - 1; ++r) {
    const int n = std::abs(r);
    std::int64_t b = n;
    if (n >= exact) {
      const double scaled = std::log(static_cast<double>(n) / exact) / den * (half - exact);
      b = std::min<std::int64_t>(exact + static_cast<std::int64_t>(scaled), half - 1);
    }
    if (r > 0) b += half;
    byOffset[static_cast<std::size_t>(r + length - 1)] = static_cast<std::int32_t>(b);
  }
  std::vector<std::int32_t> table(static_cast<std::size_t>(length) *
                                  static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i)
    for (int j = 0; j < length; ++j)
      table[static_cast<std::size_t>(i) * static_cast<std::size_t>(length) +
            static_cast<std::size_t>(j)] = byOffset[static_cast<std::size_t>(j - i + length - 1)];
  return table;
}

LongCatT5Norm::LongCatT5Norm(int width, float epsilon)
    : weight(tensor::ones({width})), epsilon(epsilon) {
  register_parameter("weight", weight);
}

Array LongCatT5Norm::operator()(const Array& x) const {
  const Array variance = tensor::mean(tensor::square(tensor::astype(x, Dtype::Float32)), -1, true);
  return x * tensor::rsqrt(variance + Array(epsilon)) * weight;
}

LongCatT5Dense::LongCatT5Dense(const LongCatTextEncoderConfiguration& c) {
  const int d = static_cast<int>(c.dModel);
  const int f = static_cast<int>(c.dFf);
  if (c.isGatedAct) {
    wi0 = nn::make<nn::Linear>(d, f, kNoBias);
    wi1 = nn::make<nn::Linear>(d, f, kNoBias);
  } else {
    wi = nn::make<nn::Linear>(d, f, kNoBias);
  }
  wo = nn::make<nn::Linear>(f, d, kNoBias);
  register_module("wi_0", wi0);
  register_module("wi_1", wi1);
  register_module("wi", wi);
  register_module("wo", wo);
}

Array LongCatT5Dense::operator()(const Array& x) {
  if (wi0) return wo(nn::gelu(wi0(x)) * wi1(x));
  return wo(nn::gelu(wi(x)));
}

LongCatT5Attention::LongCatT5Attention(const LongCatTextEncoderConfiguration& c)
    : heads(static_cast<int>(c.numHeads)),
      headDim(static_cast<int>(c.dKv)),
      buckets(static_cast<int>(c.relativeAttentionNumBuckets)),
      maxDistance(static_cast<int>(c.relativeAttentionMaxDistance)) {
  const int d = static_cast<int>(c.dModel);
  const int inner = heads * headDim;
  q = nn::make<nn::Linear>(d, inner, kNoBias);
  k = nn::make<nn::Linear>(d, inner, kNoBias);
  v = nn::make<nn::Linear>(d, inner, kNoBias);
  o = nn::make<nn::Linear>(inner, d, kNoBias);
  relativeBias = nn::make<nn::Embedding>(buckets, heads);
  register_module("q", q);
  register_module("k", k);
  register_module("v", v);
  register_module("o", o);
  register_module("relative_attention_bias", relativeBias);
}

Array LongCatT5Attention::operator()(const Array& x, const std::optional<Array>& mask,
                                     const std::optional<Array>& bucketTable) {
  const int b = x.shape(0);
  const int l = x.shape(1);
  auto split = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {b, l, heads, headDim}), {0, 2, 1, 3});
  };
  const Array qh = split(q(x));
  const Array kh = split(k(x));
  const Array vh = split(v(x));
  const Array table =
      bucketTable ? *bucketTable : Array(longCatRelativeBuckets(l, buckets, maxDistance), {l, l});
  const Array bias = tensor::expand_dims(tensor::transpose(relativeBias(table), {2, 0, 1}), 0);
  Array scores = tensor::matmul(qh, tensor::swapaxes(kh, -1, -2)) + bias;
  if (mask) {
    const Array keep = tensor::reshape(tensor::astype(*mask, Dtype::Float32), {b, 1, 1, l});
    scores = scores + (Array(1.0f) - keep) * Array(-1e9f);
  }
  const Array weights =
      tensor::astype(tensor::softmax(tensor::astype(scores, Dtype::Float32), -1), scores.dtype());
  const Array out = tensor::reshape(tensor::transpose(tensor::matmul(weights, vh), {0, 2, 1, 3}),
                                    {b, l, heads * headDim});
  return o(out);
}

LongCatT5Block::LongCatT5Block(const LongCatTextEncoderConfiguration& c) {
  const int d = static_cast<int>(c.dModel);
  attention = nn::make<LongCatT5Attention>(c);
  attentionNorm = nn::make<LongCatT5Norm>(d, c.layerNormEpsilon);
  dense = nn::make<LongCatT5Dense>(c);
  feedForwardNorm = nn::make<LongCatT5Norm>(d, c.layerNormEpsilon);
  register_module("SelfAttention", attention);
  register_module("layer_norm_sa", attentionNorm);
  register_module("DenseReluDense", dense);
  register_module("layer_norm_ff", feedForwardNorm);
}

Array LongCatT5Block::operator()(const Array& x, const std::optional<Array>& mask,
                                 const std::optional<Array>& buckets) {
  const Array h = x + attention(attentionNorm(x), mask, buckets);
  return h + dense(feedForwardNorm(h));
}

LongCatUMT5Encoder::LongCatUMT5Encoder(const LongCatTextEncoderConfiguration& c) : config(c) {
  shared = nn::make<nn::Embedding>(static_cast<int>(c.vocabSize), static_cast<int>(c.dModel));
  for (std::int64_t i = 0; i < c.numLayers; ++i) block.push_back(nn::make<LongCatT5Block>(c));
  finalNorm = nn::make<LongCatT5Norm>(static_cast<int>(c.dModel), c.layerNormEpsilon);
  register_module("shared", shared);
  register_module("block", block);
  register_module("final_layer_norm", finalNorm);
}

std::pair<Array, Array> LongCatUMT5Encoder::operator()(const Array& ids,
                                                       const std::optional<Array>& mask) {
  const Array e = shared(ids);
  // The table depends only on the length, so every layer shares one.
  const int l = ids.shape(-1);
  const Array buckets(
      longCatRelativeBuckets(l, static_cast<int>(config.relativeAttentionNumBuckets),
                             static_cast<int>(config.relativeAttentionMaxDistance)),
      {l, l});
  Array h = e;
  for (auto& b : block) h = (*b)(h, mask, buckets);
  return {finalNorm(h), e};
}

}  // namespace corvane
