#include "CorvaneTTS/Zonos2/Zonos2Transformer.h"

#include <cmath>

#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

int zonos2Int(std::int64_t v) { return static_cast<int>(v); }

// RMS norm without a learned weight (a ones vector in x's type).
Array zonos2UnitNorm(const Array& x, float eps) {
  return tensor::fast::rms_norm(x, tensor::ones({x.shape(-1)}, x.dtype()), eps);
}

}  // namespace

Zonos2MultiEmbedding::Zonos2MultiEmbedding(const Zonos2Configuration& c) {
  for (std::int64_t i = 0; i < c.nCodebooks; ++i)
    embedders.emplace_back(zonos2Int(c.audioVocabSize()), zonos2Int(c.dim));
  embedders.emplace_back(zonos2Int(c.textVocab + 1), zonos2Int(c.dim));
  register_module("embedders", embedders);
}

Array Zonos2MultiEmbedding::operator()(const Array& rows) {
  const int B = rows.shape(0), T = rows.shape(1);
  const Array ids = tensor::astype(rows, tensor::int32);
  std::optional<Array> sum;
  for (std::size_t c = 0; c < embedders.size(); ++c) {
    const int ci = static_cast<int>(c);
    const Array column = tensor::reshape(tensor::slice(ids, {0, 0, ci}, {B, T, ci + 1}), {B, T});
    const Array e = embedders[c](column);
    sum = sum ? *sum + e : e;
  }
  return *sum;
}

Zonos2Attention::Zonos2Attention(const Zonos2Configuration& c)
    : heads(zonos2Int(c.numHeads())),
      kvHeads(zonos2Int(c.numKVHeads())),
      headDim(zonos2Int(c.headDim)),
      ropeTheta(c.ropeTheta),
      wq(zonos2Int(c.dim), heads * headDim, nn::Linear::Bias::No),
      wkv(zonos2Int(c.dim), 2 * kvHeads * headDim, nn::Linear::Bias::No),
      wo(heads * headDim, zonos2Int(c.dim), nn::Linear::Bias::No),
      gater(zonos2Int(c.dim), heads, nn::Linear::Bias::No),
      temp(tensor::ones({1, heads, 1}, tensor::float32)) {
  register_module("wq", wq);
  register_module("wkv", wkv);
  register_module("wo", wo);
  register_module("gater", gater);
  register_parameter("temp", temp);
}

Array Zonos2Attention::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const int B = x.shape(0), T = x.shape(1);
  Array q = tensor::reshape(wq(x), {B, T, heads, headDim});
  const Array kv = tensor::reshape(wkv(x), {B, T, 2, kvHeads, headDim});
  Array k = tensor::squeeze(tensor::slice(kv, {0, 0, 0, 0, 0}, {B, T, 1, kvHeads, headDim}), 2);
  Array v = tensor::squeeze(tensor::slice(kv, {0, 0, 1, 0, 0}, {B, T, 2, kvHeads, headDim}), 2);
  // temp [1, H, 1] lines up with q's trailing [T, H, D]: one temperature per head.
  q = zonos2UnitNorm(q, 1e-6f) * tensor::astype(tensor::abs(temp), q.dtype());
  k = zonos2UnitNorm(k, 1e-6f);
  q = tensor::transpose(q, {0, 2, 1, 3});
  k = tensor::transpose(k, {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = tensor::fast::rope(q, headDim, true, ropeTheta, 1.0f, offset);
  k = tensor::fast::rope(k, headDim, true, ropeTheta, 1.0f, offset);
  const float scale = std::pow(static_cast<float>(headDim), -0.5f);
  Array o = tensor::transpose(attentionWithCacheUpdate(q, k, v, cache, scale, mask), {0, 2, 1, 3});
  o = o * tensor::expand_dims(tensor::sigmoid(gater(x)), -1);
  return wo(tensor::reshape(o, {B, T, heads * headDim}));
}

Zonos2RouterMLP::Zonos2RouterMLP(int width, int experts)
    : l0(width, width), l2(width, width), l4(width, experts, nn::Linear::Bias::No) {
  register_module("l0", l0);
  register_module("l2", l2);
  register_module("l4", l4);
}

Array Zonos2RouterMLP::operator()(const Array& x) {
  return l4(nn::gelu(l2(nn::gelu(l0(x)))));
}

Zonos2Router::Zonos2Router(const Zonos2Configuration& c, bool hasStateScale, int k)
    : down(zonos2Int(c.dim), zonos2Int(c.moeRouterDim)),
      mlp(zonos2Int(c.moeRouterDim), zonos2Int(c.moeNExperts)),
      norm(zonos2Int(c.moeRouterDim), c.normEps),
      balancingBiases(tensor::zeros({zonos2Int(c.moeNExperts)}, tensor::float32)),
      topK(k),
      legacy(c.legacyBalancing()) {
  if (hasStateScale) stateScale = tensor::ones({zonos2Int(c.moeRouterDim)}, tensor::float32);
  register_module("down_proj", down);
  register_module("router_mlp", mlp);
  register_module("rmsnorm_eda", norm);
  register_parameter("router_states_scale", stateScale);
  register_parameter("balancing_biases", balancingBiases);
}

Zonos2Routing Zonos2Router::operator()(const Array& x, const std::optional<Array>& state) {
  Array r = down(x);
  if (state && stateScale) r = r + *state * *stateScale;
  const Array p = tensor::softmax(tensor::astype(mlp(norm(r)), tensor::float32), -1);
  const Array biases = tensor::astype(balancingBiases, tensor::float32);
  const Array score = legacy ? p + biases : p - biases;
  const Array order = tensor::argsort(tensor::negative(score), -1);
  const int B = order.shape(0), T = order.shape(1);
  const Array indices = tensor::slice(order, {0, 0, 0}, {B, T, topK});
  return {tensor::take_along_axis(p, indices, -1), indices, r};
}

Zonos2Experts::Zonos2Experts(int dim, int hidden, int experts)
    : gate(dim, hidden, experts), up(dim, hidden, experts), down(hidden, dim, experts) {
  register_module("gate_proj", gate);
  register_module("up_proj", up);
  register_module("down_proj", down);
}

Array Zonos2Experts::operator()(const Array& x, const Array& indices) {
  const int dim = x.shape(-1);
  const Array xe = tensor::expand_dims(x, {-2, -3});
  const auto activate = [&](const Array& rows, const Array& idx, bool sorted) {
    const Array a = nn::silu(gate(rows, idx, sorted)) * up(rows, idx, sorted);
    return down(a, idx, sorted);
  };
  Array out = xe;
  if (indices.size() >= kSortThreshold) {
    const int k = indices.shape(-1);
    const Array flat = tensor::flatten(indices);
    const Array order = tensor::argsort(flat, -1);
    const Array inverse = tensor::argsort(order, -1);
    const Array rows = tensor::take(tensor::reshape(xe, {-1, 1, dim}),
                                    tensor::floor_divide(order, Array(k)), 0);
    out = activate(rows, tensor::take(flat, order, 0), true);
    auto shape = indices.shape();
    shape.push_back(1);
    shape.push_back(dim);
    out = tensor::reshape(tensor::take(out, inverse, 0), shape);
  } else {
    out = activate(xe, indices, false);
  }
  return tensor::squeeze(out, -2);
}

Zonos2FeedForward::Zonos2FeedForward(const Zonos2Configuration& c, int layer)
    : normalize(c.normTopKProbability) {
  const int dim = zonos2Int(c.dim), F = zonos2Int(c.intermediateSize());
  if (c.layerHasExperts(layer)) {
    router = nn::make<Zonos2Router>(c, layer != c.moeStartFromLayer,
                                    zonos2Int(c.routerTopK(layer)));
    experts = nn::make<Zonos2Experts>(dim, F, zonos2Int(c.moeNExperts));
  } else {
    input = nn::make<nn::Linear>(dim, 2 * F, nn::Linear::Bias::No);
    output = nn::make<nn::Linear>(F, dim, nn::Linear::Bias::No);
  }
  register_module("w_in", input);
  register_module("w_out", output);
  register_module("router", router);
  register_module("experts", experts);
}

std::pair<Array, std::optional<Array>> Zonos2FeedForward::operator()(
    const Array& x, const std::optional<Array>& state) {
  if (router) {
    Zonos2Routing r = (*router)(x, state);
    Array w = r.weights;
    if (normalize) w = w / (tensor::sum(w, -1, true) + Array(1e-8f));
    const Array y = tensor::astype((*experts)(x, r.indices), tensor::float32);
    const Array mixed = tensor::sum(y * tensor::expand_dims(w, -1), -2);
    return {tensor::astype(mixed, x.dtype()), r.state};
  }
  const Array u = input(x);
  const auto halves = tensor::split(u, 2, -1);
  return {output(halves[0] * nn::silu(halves[1])), std::nullopt};
}

Zonos2Block::Zonos2Block(const Zonos2Configuration& c, int layer)
    : attention(c),
      attentionNorm(zonos2Int(c.dim), c.normEps),
      ffnNorm(zonos2Int(c.dim), c.normEps),
      feedForward(c, layer) {
  register_module("attention", attention);
  register_module("attention_norm", attentionNorm);
  register_module("ffn_norm", ffnNorm);
  register_module("feed_forward", feedForward);
}

std::pair<Array, std::optional<Array>> Zonos2Block::operator()(const Array& x,
                                                               const AttentionMaskMode& mask,
                                                               KVCache* cache,
                                                               const std::optional<Array>& state) {
  const Array h = x + attention(attentionNorm(x), mask, cache);
  auto [y, s] = feedForward(ffnNorm(h), state);
  return {h + y, s};
}

}  // namespace corvane
