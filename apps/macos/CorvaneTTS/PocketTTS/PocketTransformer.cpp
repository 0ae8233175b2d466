#include "CorvaneTTS/PocketTTS/PocketTransformer.h"

#include <cmath>
#include <stdexcept>

#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

PocketLayerNorm::PocketLayerNorm(int channels, float eps, bool elementwiseAffine) : eps(eps) {
  if (elementwiseAffine) {
    weight = tensor::ones({channels});
    bias = tensor::zeros({channels});
  }
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array PocketLayerNorm::operator()(const Array& x) {
  return tensor::fast::layer_norm(x, weight, bias, eps);
}

PocketLayerScale::PocketLayerScale(int channels, float initValue)
    : scale(tensor::full({channels}, Array(initValue))) {
  register_parameter("scale", scale);
}

Array PocketLayerScale::operator()(const Array& x) { return x * scale; }

std::pair<Array, Array> PocketRotaryEmbedding::operator()(const Array& q, const Array& k,
                                                          std::int64_t offset) const {
  const int B = q.shape(0), T = q.shape(1), H = q.shape(2), D = q.shape(3);
  if (D % 2 != 0) throw std::invalid_argument("Rotary embedding needs an even head width");
  const int half = D / 2;
  const float c = static_cast<float>(std::log(maxPeriod)) * -2.0f / static_cast<float>(D);
  const Array freqs =
      tensor::exp(tensor::arange(0, half, 1).astype(Dtype::Float32) * Array(c));
  const Array pos = tensor::arange(0, T, 1).astype(Dtype::Float32) + Array(static_cast<float>(offset));
  const Array angles = tensor::reshape(pos, {1, T, 1, 1}) * tensor::reshape(freqs, {1, 1, 1, half});
  const Array cosA = tensor::cos(angles), sinA = tensor::sin(angles);
  auto turn = [&](const Array& x) {
    const Array pairs = tensor::reshape(x, {B, T, H, half, 2});
    const Array r = tensor::squeeze(tensor::slice(pairs, {0, 0, 0, 0, 0}, {B, T, H, half, 1}), 4)
                        .astype(Dtype::Float32);
    const Array j = tensor::squeeze(tensor::slice(pairs, {0, 0, 0, 0, 1}, {B, T, H, half, 2}), 4)
                        .astype(Dtype::Float32);
    const Array r2 = (r * cosA - j * sinA).astype(x.dtype());
    const Array j2 = (r * sinA + j * cosA).astype(x.dtype());
    return tensor::reshape(tensor::stack({r2, j2}, -1), {B, T, H, D});
  };
  return {turn(q), turn(tensor::reshape(k, {B, T, H, D}))};
}

PocketStreamingMultiheadAttention::PocketStreamingMultiheadAttention(
    int embedDim, int numHeads, std::shared_ptr<PocketRotaryEmbedding> rope)
    : embedDim(embedDim),
      numHeads(numHeads),
      headDim(embedDim / numHeads),
      scale(std::pow(static_cast<float>(embedDim / numHeads), -0.5f)),
      rope(std::move(rope)),
      in_proj(tensor::nn::make<tensor::nn::Linear>(tensor::zeros({3 * embedDim, embedDim}))),
      out_proj(tensor::nn::make<tensor::nn::Linear>(tensor::zeros({embedDim, embedDim}))) {
  register_module("in_proj", in_proj);
  register_module("out_proj", out_proj);
}

Array PocketStreamingMultiheadAttention::operator()(const Array& x, KVCacheSimple* cache) {
  const int B = x.shape(0), T = x.shape(1);
  const Array qkv = tensor::reshape(in_proj(x), {B, T, 3, numHeads, headDim});
  auto part = [&](int i) {
    return tensor::squeeze(
        tensor::slice(qkv, {0, 0, i, 0, 0}, {B, T, i + 1, numHeads, headDim}), 2);
  };
  const std::int64_t M = cache ? cache->offset() : 0;
  auto [q, k] = (*rope)(part(0), part(1), M);
  Array v = part(2);
  q = tensor::swapaxes(q, 1, 2);
  k = tensor::swapaxes(k, 1, 2);
  v = tensor::swapaxes(v, 1, 2);
  if (cache) std::tie(k, v) = cache->update(k, v);
  const int L = static_cast<int>(M) + T;
  const Array queryPos = tensor::reshape(tensor::arange(static_cast<int>(M), L, 1), {T, 1});
  const Array keyPos = tensor::reshape(tensor::arange(0, L, 1), {1, L});
  const Array mask =
      ((queryPos < keyPos).astype(Dtype::Float32) * Array(-1e9f)).astype(x.dtype());
  Array out = tensor::fast::scaled_dot_product_attention(q, k, v, scale, tensor::fast::AttentionMask(mask));
  out = tensor::reshape(tensor::swapaxes(out, 1, 2), {B, T, embedDim});
  return out_proj(out);
}

PocketStreamingTransformerLayer::PocketStreamingTransformerLayer(
    int dModel, int numHeads, int dimFeedforward, std::shared_ptr<PocketRotaryEmbedding> rope,
    std::optional<float> layerScale, const std::string& gelu)
    : self_attn(tensor::nn::make<PocketStreamingMultiheadAttention>(dModel, numHeads, std::move(rope))),
      norm1(tensor::nn::make<PocketLayerNorm>(dModel, 1e-5f, true)),
      norm2(tensor::nn::make<PocketLayerNorm>(dModel, 1e-5f, true)),
      linear1(tensor::nn::make<tensor::nn::Linear>(tensor::zeros({dimFeedforward, dModel}))),
      linear2(tensor::nn::make<tensor::nn::Linear>(tensor::zeros({dModel, dimFeedforward}))) {
  if (gelu != "erf" && gelu != "tanh")
    throw std::invalid_argument("Unsupported GELU activation: " + gelu);
  _useExactGELU = gelu == "erf";
  if (layerScale) {
    layer_scale_1 = tensor::nn::make<PocketLayerScale>(dModel, *layerScale);
    layer_scale_2 = tensor::nn::make<PocketLayerScale>(dModel, *layerScale);
  }
  register_module("self_attn", self_attn);
  register_module("norm1", norm1);
  register_module("norm2", norm2);
  register_module("linear1", linear1);
  register_module("linear2", linear2);
  register_module("layer_scale_1", layer_scale_1);
  register_module("layer_scale_2", layer_scale_2);
}

Array PocketStreamingTransformerLayer::operator()(const Array& x, KVCacheSimple* cache) {
  Array a = (*self_attn)(norm1(x), cache);
  if (layer_scale_1) a = layer_scale_1(a);
  const Array h = x + a;
  Array f = linear1(norm2(h));
  f = _useExactGELU ? tensor::nn::gelu(f) : tensor::nn::gelu_approx(f);
  f = linear2(f);
  if (layer_scale_2) f = layer_scale_2(f);
  return h + f;
}

PocketStreamingTransformer::PocketStreamingTransformer(int dModel, int numHeads, int numLayers,
                                                       int dimFeedforward, double maxPeriod,
                                                       std::optional<float> layerScale,
                                                       const std::string& gelu)
    : dModel(dModel), numHeads(numHeads), numLayers(numLayers) {
  if (numHeads <= 0 || dModel % numHeads != 0)
    throw std::invalid_argument("The heads must divide the transformer width");
  if (numLayers < 0) throw std::invalid_argument("Negative transformer layer count");
  headDim = dModel / numHeads;
  rope = std::make_shared<PocketRotaryEmbedding>(maxPeriod);
  for (int i = 0; i < numLayers; ++i)
    layers.push_back(tensor::nn::make<PocketStreamingTransformerLayer>(
        dModel, numHeads, dimFeedforward, rope, layerScale, gelu));
  register_module("layers", layers);
}

PocketCacheList PocketStreamingTransformer::makeCache() const {
  PocketCacheList caches;
  for (std::size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Array PocketStreamingTransformer::operator()(const Array& x, const PocketCacheList* cache) {
  PocketCacheList fresh;
  if (!cache) {
    fresh = makeCache();
    cache = &fresh;
  }
  Array h = x;
  const std::size_t n = std::min(layers.size(), cache->size());
  for (std::size_t i = 0; i < n; ++i) h = layers[i](h, (*cache)[i].get());
  return h;
}

}  // namespace corvane
