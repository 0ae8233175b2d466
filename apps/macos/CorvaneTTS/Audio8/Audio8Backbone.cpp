#include "CorvaneTTS/Audio8/Audio8Backbone.h"

#include <cmath>

#include "CorvaneCore/KVCache/ArraysCache.h"
#include "CorvaneCore/KVCache/CacheList.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/Audio8/Audio8FalconSlowStack.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

Audio8Norm::Audio8Norm(int dim, float eps) : weight(tensor::ones({dim})), eps(eps) {
  register_parameter("weight", weight);
}

Array Audio8Norm::operator()(const Array& x) {
  const Array f = tensor::astype(x, tensor::float32);
  const Array scale = tensor::rsqrt(tensor::mean(tensor::square(f), -1, true) + Array(eps));
  return tensor::astype(f * scale, x.dtype()) * weight;
}

Audio8RoPE::Audio8RoPE(int length, int headDim, float base)
    : cosine(tensor::zeros({1})), sine(tensor::zeros({1})) {
  const Array exponent =
      tensor::arange(0.0, static_cast<double>(headDim), 2.0, tensor::float32) /
      Array(static_cast<float>(headDim));
  const Array invFreq = Array(1.0f) / tensor::power(Array(base), exponent);
  const Array positions = tensor::arange(0.0, static_cast<double>(length), 1.0, tensor::float32);
  const Array angle = tensor::outer(positions, invFreq);
  cosine = tensor::astype(tensor::cos(angle), tensor::bfloat16);
  sine = tensor::astype(tensor::sin(angle), tensor::bfloat16);
}

Array Audio8RoPE::apply(const Array& x, int offset) const {
  const int B = x.shape(0), T = x.shape(1), H = x.shape(2), D = x.shape(3);
  const auto rows = [&](const Array& table) {
    const Array r = tensor::slice(table, {offset, 0}, {offset + T, D / 2});
    return tensor::reshape(tensor::astype(r, tensor::float32), {1, T, 1, D / 2});
  };
  const Array c = rows(cosine), s = rows(sine);
  const Array pairs = tensor::reshape(tensor::astype(x, tensor::float32), {B, T, H, D / 2, 2});
  const Array x0 = tensor::squeeze(tensor::slice(pairs, {0, 0, 0, 0, 0}, {B, T, H, D / 2, 1}), 4);
  const Array x1 = tensor::squeeze(tensor::slice(pairs, {0, 0, 0, 0, 1}, {B, T, H, D / 2, 2}), 4);
  const Array out = tensor::stack({x0 * c - x1 * s, x1 * c + x0 * s}, -1);
  return tensor::astype(tensor::reshape(out, {B, T, H, D}), x.dtype());
}

Audio8Attention::Audio8Attention(const Audio8BlockSizes& s)
    : wqkv(s.dim, (s.heads + 2 * s.kvHeads) * s.headDim,
           s.qkvBias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      wo(s.heads * s.headDim, s.dim, s.oBias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      heads(s.heads),
      kvHeads(s.kvHeads),
      headDim(s.headDim) {
  if (s.qkNorm) {
    qNorm = nn::make<Audio8Norm>(s.headDim, s.eps);
    kNorm = nn::make<Audio8Norm>(s.headDim, s.eps);
  }
  register_module("wqkv", wqkv);
  register_module("wo", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array Audio8Attention::operator()(const Array& x, const Audio8RoPE& rope, int offset,
                                  const AttentionMaskMode& mask, KVCache* cache) {
  const int B = x.shape(0), T = x.shape(1);
  const Array qkv = wqkv(x);
  const int qWidth = heads * headDim, kvWidth = kvHeads * headDim;
  const auto parts = tensor::split(qkv, {qWidth, qWidth + kvWidth}, -1);
  Array q = tensor::reshape(parts[0], {B, T, heads, headDim});
  Array k = tensor::reshape(parts[1], {B, T, kvHeads, headDim});
  const Array v = tensor::reshape(parts[2], {B, T, kvHeads, headDim});
  if (qNorm && kNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  q = tensor::transpose(rope.apply(q, offset), {0, 2, 1, 3});
  k = tensor::transpose(rope.apply(k, offset), {0, 2, 1, 3});
  const Array o = attentionWithCacheUpdate(q, k, tensor::transpose(v, {0, 2, 1, 3}), cache,
                                           1.0f / std::sqrt(static_cast<float>(headDim)), mask);
  return wo(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, qWidth}));
}

Audio8FeedForward::Audio8FeedForward(int dim, int hidden)
    : w1(dim, hidden, nn::Linear::Bias::No),
      w2(hidden, dim, nn::Linear::Bias::No),
      w3(dim, hidden, nn::Linear::Bias::No) {
  register_module("w1", w1);
  register_module("w2", w2);
  register_module("w3", w3);
}

Array Audio8FeedForward::operator()(const Array& x) { return w2(nn::silu(w1(x)) * w3(x)); }

Audio8LayerScale::Audio8LayerScale(int dim) : gamma(tensor::full({dim}, Array(0.01f))) {
  register_parameter("gamma", gamma);
}

Array Audio8LayerScale::operator()(const Array& x) { return x * gamma; }

Audio8Block::Audio8Block(const Audio8BlockSizes& s)
    : attention(s),
      feedForward(s.dim, s.hidden),
      attentionNorm(s.dim, s.eps),
      ffnNorm(s.dim, s.eps) {
  if (s.layerScale) {
    attentionScale = nn::make<Audio8LayerScale>(s.dim);
    ffnScale = nn::make<Audio8LayerScale>(s.dim);
  }
  register_module("attention", attention);
  register_module("feed_forward", feedForward);
  register_module("attention_norm", attentionNorm);
  register_module("ffn_norm", ffnNorm);
  register_module("attention_layer_scale", attentionScale);
  register_module("ffn_layer_scale", ffnScale);
}

Array Audio8Block::operator()(const Array& x, const Audio8RoPE& rope, int offset,
                              const AttentionMaskMode& mask, KVCache* cache) {
  Array a = (*attention)((*attentionNorm)(x), rope, offset, mask, cache);
  if (attentionScale) a = (*attentionScale)(a);
  const Array h = x + a;
  Array f = (*feedForward)((*ffnNorm)(h));
  if (ffnScale) f = (*ffnScale)(f);
  return h + f;
}

namespace {

Audio8BlockSizes audio8SlowSizes(const Audio8Config& c) {
  Audio8BlockSizes s;
  s.dim = static_cast<int>(c.dim);
  s.heads = static_cast<int>(c.nHead);
  s.kvHeads = static_cast<int>(c.nLocalHeads);
  s.headDim = static_cast<int>(c.headDim);
  s.hidden = static_cast<int>(c.intermediateSize);
  s.eps = c.normEps;
  s.qkvBias = c.attentionQKVBias;
  s.oBias = c.attentionOBias;
  s.qkNorm = c.attentionQKNorm;
  return s;
}

Audio8BlockSizes audio8FastSizes(const Audio8Config& c) {
  Audio8BlockSizes s;
  s.dim = static_cast<int>(c.fastDim);
  s.heads = static_cast<int>(c.fastNHead);
  s.kvHeads = static_cast<int>(c.fastNLocalHeads);
  s.headDim = static_cast<int>(c.fastHeadDim);
  s.hidden = static_cast<int>(c.fastIntermediateSize);
  s.eps = c.normEps;
  s.qkvBias = c.fastAttentionQKVBias;
  s.oBias = c.fastAttentionOBias;
  s.qkNorm = c.fastAttentionQKNorm;
  return s;
}

}  // namespace

Audio8Backbone::Audio8Backbone(const Audio8Config& c)
    : config(c),
      codebookEmbeddings(static_cast<int>(c.codebookSize * c.numCodebooks),
                         static_cast<int>(c.dim)),
      fastEmbeddings(static_cast<int>(c.codebookSize), static_cast<int>(c.fastDim)),
      fastNorm(static_cast<int>(c.fastDim), c.normEps),
      fastOutput(static_cast<int>(c.fastDim), static_cast<int>(c.codebookSize),
                 nn::Linear::Bias::No),
      fastRoPE(static_cast<int>(c.numCodebooks), static_cast<int>(c.fastHeadDim), c.ropeBase) {
  const int dim = static_cast<int>(c.dim);
  if (c.usesFalconSlow()) {
    falcon = nn::make<Audio8FalconSlowStack>(c);
    semanticOutput = nn::make<nn::Linear>(dim, static_cast<int>(c.codebookSize + 1),
                                          nn::Linear::Bias::No);
  } else {
    embeddings = nn::make<nn::Embedding>(static_cast<int>(c.vocabSize), dim);
    const Audio8BlockSizes slow = audio8SlowSizes(c);
    for (std::int64_t i = 0; i < c.nLayer; ++i) layers.emplace_back(slow);
    norm = nn::make<Audio8Norm>(dim, c.normEps);
    slowRoPE.emplace(static_cast<int>(c.maxSeqLen), static_cast<int>(c.headDim), c.ropeBase);
  }
  if (c.fastDim != c.dim) fastProjectIn = nn::make<nn::Linear>(dim, static_cast<int>(c.fastDim));
  const Audio8BlockSizes fast = audio8FastSizes(c);
  for (std::int64_t i = 0; i < c.nFastLayer; ++i) fastLayers.emplace_back(fast);

  register_module("embeddings", embeddings);
  register_module("slow", falcon);
  register_module("semantic_output", semanticOutput);
  register_module("codebook_embeddings", codebookEmbeddings);
  register_module("layers", layers);
  register_module("norm", norm);
  register_module("fast_project_in", fastProjectIn);
  register_module("fast_embeddings", fastEmbeddings);
  register_module("fast_layers", fastLayers);
  register_module("fast_norm", fastNorm);
  register_module("fast_output", fastOutput);
}

Audio8Backbone::~Audio8Backbone() = default;

Array Audio8Backbone::embedGrid(const Array& grid) {
  const int B = grid.shape(0), rows = grid.shape(1), T = grid.shape(2);
  const Array ids = tensor::astype(grid, tensor::int32);
  const Array tokens = tensor::reshape(tensor::slice(ids, {0, 0, 0}, {B, 1, T}), {B, T});
  // Each codebook's codes index their own block of the shared table.
  const Array codes = tensor::slice(ids, {0, 1, 0}, {B, rows, T});
  const Array offsets = tensor::reshape(
      tensor::arange(0, static_cast<int>(config.numCodebooks)) *
          Array(static_cast<int>(config.codebookSize)),
      {1, static_cast<int>(config.numCodebooks), 1});
  const Array shifted = codes + tensor::astype(offsets, tensor::int32);
  const Array codeSum = tensor::sum((*codebookEmbeddings)(shifted), 1);
  const Array semantic = tensor::logical_and(
      tensor::greater_equal(tokens, Array(static_cast<int>(config.semanticBeginID))),
      tensor::less_equal(tokens, Array(static_cast<int>(config.semanticEndID))));
  const Array tokenEmbedding =
      falcon ? (*falcon->embedTokens)(tokens) : (*embeddings)(tokens);
  return tokenEmbedding +
         tensor::where(tensor::expand_dims(semantic, -1), codeSum, tensor::zeros_like(codeSum));
}

std::pair<Array, Array> Audio8Backbone::slowForward(const Array& grid, int offset,
                                                    const KVCacheList* caches) {
  const Array x = embedGrid(grid);
  if (falcon) {
    const Array h = (*falcon)(x, caches);
    return {semanticOutput(h), h};
  }
  // The causal mode never materialises the [T, offset + T] mask; after a cache holding
  // `offset` positions it lets query i see keys up to offset + i, the same rule.
  const AttentionMaskMode mask = AttentionMaskMode::causal();
  Array h = x;
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, *slowRoPE, offset, mask, caches ? caches->at(i).get() : nullptr);
  const Array n = (*norm)(h);
  return {embeddings->as_linear(n), config.normFastlayerInput ? n : h};
}

Array Audio8Backbone::projectToFast(const Array& hidden) {
  return fastProjectIn ? fastProjectIn(hidden) : hidden;
}

Array Audio8Backbone::fastForward(const Array& x, int position, const KVCacheList& caches) {
  Array h = x;
  for (std::size_t i = 0; i < fastLayers.size(); ++i)
    h = fastLayers[i](h, fastRoPE, position, AttentionMaskMode::none(), caches.at(i).get());
  const Array logits = fastOutput((*fastNorm)(h));
  const int B = logits.shape(0), T = logits.shape(1), V = logits.shape(2);
  return tensor::reshape(tensor::slice(logits, {0, T - 1, 0}, {B, T, V}), {B, V});
}

KVCacheList Audio8Backbone::makeSlowCaches() const {
  KVCacheList caches;
  for (std::int64_t i = 0; i < config.nLayer; ++i) {
    if (config.usesFalconSlow()) {
      caches.push_back(std::make_shared<CacheList>(
          KVCacheList{std::make_shared<ArraysCache>(2), std::make_shared<KVCacheSimple>()}));
    } else {
      caches.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return caches;
}

KVCacheList Audio8Backbone::makeFastCaches() const {
  KVCacheList caches;
  for (std::size_t i = 0; i < fastLayers.size(); ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

}  // namespace corvane
