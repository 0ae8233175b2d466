#include "CorvaneTTS/Bark/BarkGPT.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {
nn::Linear::Bias biasOf(bool on) {
  return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}
nn::LayerNorm::Bias offsetOf(bool causal) {
  return causal ? nn::LayerNorm::Bias::No : nn::LayerNorm::Bias::Yes;
}
}  // namespace

BarkAttention::BarkAttention(const BarkStageConfig& c, bool causal)
    : input(c.width, 3 * c.width, biasOf(c.bias)),
      output(c.width, c.width, biasOf(c.bias)),
      heads(c.heads),
      causal(causal) {
  register_module("att_proj", input);
  register_module("out_proj", output);
}

Array BarkAttention::operator()(const Array& x, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1), C = x.shape(2), D = C / heads;
  const auto parts = tensor::split(input(x), 3, 2);
  const auto toHeads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, L, heads, D}), {0, 2, 1, 3});
  };
  Array q = toHeads(parts[0]), k = toHeads(parts[1]), v = toHeads(parts[2]);
  if (cache) std::tie(k, v) = cache->update(k, v);
  const int S = k.shape(2);
  tensor::fast::AttentionMask mask;
  if (causal && L > 1) {
    // Query i sees key j when j <= S - L + i.
    const Array keys = tensor::reshape(tensor::arange(0, S), {1, S});
    const Array queries = tensor::reshape(tensor::arange(S - L, S), {L, 1});
    mask = tensor::fast::AttentionMask(tensor::less_equal(keys, queries));
  }
  const Array o = tensor::fast::scaled_dot_product_attention(
      q, k, v, 1.0f / std::sqrt(static_cast<float>(D)), mask);
  return output(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, C}));
}

BarkMLP::BarkMLP(int width)
    : input(width, 4 * width, nn::Linear::Bias::No),
      output(4 * width, width, nn::Linear::Bias::No) {
  register_module("in_proj", input);
  register_module("out_proj", output);
}

Array BarkMLP::operator()(const Array& x) {
  return output(nn::gelu(input(x)));
}

BarkBlock::BarkBlock(const BarkStageConfig& c, bool causal)
    : norm1(c.width, 1e-5f, nn::LayerNorm::Affine::Yes, offsetOf(causal)),
      norm2(c.width, 1e-5f, nn::LayerNorm::Affine::Yes, offsetOf(causal)),
      attn(c, causal),
      mlp(c.width) {
  register_module("layernorm_1", norm1);
  register_module("layernorm_2", norm2);
  register_module("attn", attn);
  register_module("mlp", mlp);
}

Array BarkBlock::operator()(const Array& x, KVCache* cache) {
  const Array h = x + attn(norm1(x), cache);
  return h + mlp(norm2(h));
}

BarkGPT::BarkGPT(const BarkStageConfig& c)
    : embedding(c.inputVocabSize, c.width),
      positions(c.blockSize, c.width),
      norm(c.width, 1e-5f, nn::LayerNorm::Affine::Yes, nn::LayerNorm::Bias::No),
      head(c.width, c.outputVocabSize, nn::Linear::Bias::No),
      config(c) {
  for (int i = 0; i < c.layers; ++i) layers.emplace_back(c, true);
  register_module("input_embeds_layer", embedding);
  register_module("position_embeds_layer", positions);
  register_module("layers", layers);
  register_module("layernorm_final", norm);
  register_module("lm_head", head);
}

Array BarkGPT::operator()(const Array& ids, bool mergeContext, KVCacheList* caches) {
  if (caches && !caches->empty() && caches->size() < layers.size())
    throw std::invalid_argument("[BarkGPT] needs one cache per block");
  const int offset = caches && !caches->empty() ? static_cast<int>(caches->front()->offset()) : 0;
  const int B = ids.shape(0), L = ids.shape(1);
  Array h = [&] {
    if (!mergeContext || offset > 0) return embedding(ids);
    if (L < 512) throw std::invalid_argument("[BarkGPT] merging needs at least 512 ids");
    const Array text = embedding(tensor::slice(ids, {0, 0}, {B, 256}));
    const Array history = embedding(tensor::slice(ids, {0, 256}, {B, 512}));
    const Array rest = embedding(tensor::slice(ids, {0, 512}, {B, L}));
    return tensor::concatenate({text + history, rest}, 1);
  }();
  const int T = h.shape(1);
  if (offset + T > config.blockSize)
    throw std::invalid_argument("[BarkGPT] " + std::to_string(offset + T) +
                                " positions exceed the block size " +
                                std::to_string(config.blockSize));
  h = h + positions(tensor::arange(offset, offset + T));
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, caches && !caches->empty() ? caches->at(i).get() : nullptr);
  h = norm(h);
  const int C = h.shape(2);
  return head(tensor::slice(h, {0, T - 1, 0}, {B, T, C}));
}

KVCacheList BarkGPT::makeCache() const {
  KVCacheList caches;
  for (std::size_t i = 0; i < layers.size(); ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

BarkFineGPT::BarkFineGPT(const BarkStageConfig& c)
    : positions(c.blockSize, c.width),
      norm(c.width, 1e-5f, nn::LayerNorm::Affine::Yes, nn::LayerNorm::Bias::Yes),
      config(c) {
  if (c.codebooks < c.givenCodebooks)
    throw std::invalid_argument("[BarkFineGPT] n_codes_total " + std::to_string(c.codebooks) +
                                " is below n_codes_given " + std::to_string(c.givenCodebooks));
  for (int i = 0; i < c.codebooks; ++i) embeddings.emplace_back(c.inputVocabSize, c.width);
  for (int i = 0; i < c.layers; ++i) layers.emplace_back(c, false);
  for (int i = 0; i < c.codebooks - c.givenCodebooks; ++i)
    heads.emplace_back(c.width, c.outputVocabSize, nn::Linear::Bias::No);
  register_module("input_embeds_layers", embeddings);
  register_module("position_embeds_layer", positions);
  register_module("layers", layers);
  register_module("layernorm_final", norm);
  register_module("lm_heads", heads);
}

Array BarkFineGPT::operator()(const Array& codes, int k) {
  if (k < std::max(1, config.givenCodebooks) || k >= config.codebooks)
    throw std::invalid_argument("[BarkFineGPT] codebook " + std::to_string(k) +
                                " is not predicted");
  const int B = codes.shape(0), T = codes.shape(1);
  if (T > config.blockSize)
    throw std::invalid_argument("[BarkFineGPT] " + std::to_string(T) +
                                " frames exceed the block size");
  Array h = embeddings[0](tensor::reshape(tensor::slice(codes, {0, 0, 0}, {B, T, 1}), {B, T}));
  for (int j = 1; j <= k; ++j)
    h = h + embeddings[j](tensor::reshape(tensor::slice(codes, {0, 0, j}, {B, T, j + 1}), {B, T}));
  h = h + positions(tensor::arange(0, T));
  for (std::size_t i = 0; i < layers.size(); ++i) h = layers[i](h, nullptr);
  return heads[k - config.givenCodebooks](norm(h));
}

}  // namespace corvane
