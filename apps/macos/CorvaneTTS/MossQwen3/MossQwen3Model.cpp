#include "CorvaneTTS/MossQwen3/MossQwen3Model.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {
const MossQwen3Config& validated(const MossQwen3Config& c) {
  c.validate();
  return c;
}
constexpr auto kNoBias = nn::Linear::Bias::No;
}  // namespace

MossQwen3Attention::MossQwen3Attention(const MossQwen3Config& c)
    : numHeads(validated(c).numAttentionHeads),
      numKVHeads(c.numKeyValueHeads),
      headDim(c.headDim),
      scale(static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))),
      qProj(c.hiddenSize, c.numAttentionHeads * c.headDim, kNoBias),
      kProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, kNoBias),
      vProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, kNoBias),
      oProj(c.numAttentionHeads * c.headDim, c.hiddenSize, kNoBias),
      qNorm(c.headDim, c.rmsNormEps),
      kNorm(c.headDim, c.rmsNormEps),
      rope(c.headDim, false, c.ropeTheta, 1.0f) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array MossQwen3Attention::operator()(const Array& x, const AttentionMaskMode& mask,
                                     KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const auto heads = [&](const Array& a, int n) { return tensor::reshape(a, {B, L, n, headDim}); };
  Array q = tensor::transpose(qNorm(heads(qProj(x), numHeads)), {0, 2, 1, 3});
  Array k = tensor::transpose(kNorm(heads(kProj(x), numKVHeads)), {0, 2, 1, 3});
  Array v = tensor::transpose(heads(vProj(x), numKVHeads), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = rope(q, offset);
  k = rope(k, offset);
  Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return oProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
}

MossQwen3MLP::MossQwen3MLP(const MossQwen3Config& c)
    : gateProj(c.hiddenSize, c.intermediateSize, kNoBias),
      upProj(c.hiddenSize, c.intermediateSize, kNoBias),
      downProj(c.intermediateSize, c.hiddenSize, kNoBias) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array MossQwen3MLP::operator()(const Array& x) {
  return downProj(nn::silu(gateProj(x)) * upProj(x));
}

MossQwen3DecoderLayer::MossQwen3DecoderLayer(const MossQwen3Config& c)
    : selfAttention(c),
      mlp(c),
      inputLayerNorm(c.hiddenSize, c.rmsNormEps),
      postAttentionLayerNorm(c.hiddenSize, c.rmsNormEps) {
  register_module("self_attn", selfAttention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

Array MossQwen3DecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) {
  const Array h = x + selfAttention(inputLayerNorm(x), mask, cache);
  return h + mlp(postAttentionLayerNorm(h));
}

MossQwen3Model::MossQwen3Model(const MossQwen3Config& c)
    : config(validated(c)),
      embedTokens(c.vocabSize, c.hiddenSize),
      norm(c.hiddenSize, c.rmsNormEps) {
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

KVCacheList MossQwen3Model::makeCache() const {
  KVCacheList caches;
  for (std::size_t i = 0; i < layers.size(); ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Array MossQwen3Model::operator()(const std::optional<Array>& inputIDs,
                                 const std::optional<Array>& inputEmbeddings, KVCacheList* cache) {
  if (!inputIDs && !inputEmbeddings)
    throw AudioGenerationError::invalidInput("inputIDs or inputEmbeddings are required");
  if (cache && cache->size() < layers.size())
    throw AudioGenerationError::invalidInput("The cache list holds " + std::to_string(cache->size()) +
                                             " caches for " + std::to_string(layers.size()) +
                                             " MossQwen3 layers");
  Array h = inputEmbeddings ? *inputEmbeddings : embedTokens(*inputIDs);
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  const AttentionMaskMode mask = createAttentionMask(h, first, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, mask, cache ? cache->at(i).get() : nullptr);
  return norm(h);
}

}  // namespace corvane
