#include "CorvaneTTS/FishSpeech/FishSpeechTransformer.h"

#include <cmath>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

FishSpeechRotaryEmbedding::FishSpeechRotaryEmbedding(int dim, int maxSeqLen, float base)
    : cosCache(tensor::zeros({1})), sinCache(tensor::zeros({1})) {
  const Array exponent =
      tensor::arange(0.0, static_cast<double>(dim), 2.0, tensor::float32) /
      Array(static_cast<float>(dim));
  const Array inv = Array(1.0f) / tensor::power(Array(base), exponent);
  const Array t = tensor::arange(0.0, static_cast<double>(maxSeqLen), 1.0, tensor::float32);
  const Array angles = tensor::outer(t, inv);
  cosCache = tensor::astype(tensor::cos(angles), tensor::bfloat16);
  sinCache = tensor::astype(tensor::sin(angles), tensor::bfloat16);
}

Array FishSpeechRotaryEmbedding::operator()(const Array& x, int offset) const {
  const int B = x.shape(0), H = x.shape(1), L = x.shape(2), D = x.shape(3);
  const auto rows = [&](const Array& table) {
    const Array r = tensor::slice(table, {offset, 0}, {offset + L, D / 2});
    return tensor::reshape(tensor::astype(r, tensor::float32), {1, 1, L, D / 2});
  };
  const Array c = rows(cosCache), s = rows(sinCache);
  const Array pairs = tensor::reshape(tensor::astype(x, tensor::float32), {B, H, L, D / 2, 2});
  const Array a = tensor::squeeze(tensor::slice(pairs, {0, 0, 0, 0, 0}, {B, H, L, D / 2, 1}), 4);
  const Array b = tensor::squeeze(tensor::slice(pairs, {0, 0, 0, 0, 1}, {B, H, L, D / 2, 2}), 4);
  const Array out = tensor::stack({a * c - b * s, b * c + a * s}, -1);
  return tensor::astype(tensor::reshape(out, {B, H, L, D}), x.dtype());
}

namespace {
nn::Linear::Bias fishBias(bool on) { return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No; }
}  // namespace

FishSpeechAttention::FishSpeechAttention(const FishTextConfig& s, int tableLength)
    : nHeads(static_cast<int>(s.nHead)),
      nKVHeads(static_cast<int>(s.kvHeads())),
      headDim(static_cast<int>(s.headDim)),
      scale(std::pow(static_cast<float>(s.headDim), -0.5f)),
      wqkv(static_cast<int>(s.dim), headDim * (nHeads + 2 * nKVHeads), fishBias(s.attentionQKVBias)),
      wo(headDim * nHeads, static_cast<int>(s.dim), fishBias(s.attentionOBias)),
      rope(headDim, tableLength, s.ropeBase) {
  if (s.attentionQKNorm) {
    qNorm = nn::make<nn::RMSNorm>(headDim, s.normEps);
    kNorm = nn::make<nn::RMSNorm>(headDim, s.normEps);
  } else {
    qNorm = nn::make<FishSpeechIdentity>();
    kNorm = nn::make<FishSpeechIdentity>();
  }
  register_module("wqkv", wqkv);
  register_module("wo", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array FishSpeechAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                      KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const auto parts =
      tensor::split(wqkv(x), {nHeads * headDim, (nHeads + nKVHeads) * headDim}, -1);
  const auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  const Array q = rope((*qNorm)(heads(parts[0], nHeads)), offset);
  const Array k = rope((*kNorm)(heads(parts[1], nKVHeads)), offset);
  const Array v = heads(parts[2], nKVHeads);
  const Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return wo(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

FishSpeechFeedForward::FishSpeechFeedForward(const FishTextConfig& s)
    : w1(static_cast<int>(s.dim), static_cast<int>(s.intermediateSize), nn::Linear::Bias::No),
      w2(static_cast<int>(s.intermediateSize), static_cast<int>(s.dim), nn::Linear::Bias::No),
      w3(static_cast<int>(s.dim), static_cast<int>(s.intermediateSize), nn::Linear::Bias::No) {
  register_module("w1", w1);
  register_module("w2", w2);
  register_module("w3", w3);
}

Array FishSpeechFeedForward::operator()(const Array& x) { return w2(nn::silu(w1(x)) * w3(x)); }

FishSpeechTransformerBlock::FishSpeechTransformerBlock(const FishTextConfig& s, int tableLength)
    : attention(s, tableLength),
      feedForward(s),
      attentionNorm(static_cast<int>(s.dim), s.normEps),
      ffnNorm(static_cast<int>(s.dim), s.normEps) {
  register_module("attention", attention);
  register_module("feed_forward", feedForward);
  register_module("attention_norm", attentionNorm);
  register_module("ffn_norm", ffnNorm);
}

Array FishSpeechTransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                             KVCache* cache) {
  const Array h = x + (*attention)((*attentionNorm)(x), mask, cache);
  return h + (*feedForward)((*ffnNorm)(h));
}

FishSpeechDualARTransformer::FishSpeechDualARTransformer(const FishSpeechConfig& c)
    : config(c),
      embeddings(static_cast<int>(c.textConfig.vocabSize), static_cast<int>(c.textConfig.dim)),
      codebookEmbeddings(
          static_cast<int>(c.audioDecoderConfig.vocabSize * c.audioDecoderConfig.numCodebooks),
          static_cast<int>(c.textConfig.dim)),
      norm(static_cast<int>(c.textConfig.dim), c.textConfig.normEps),
      fastEmbeddings(static_cast<int>(c.audioDecoderConfig.vocabSize),
                     static_cast<int>(c.audioDecoderConfig.dim)),
      fastNorm(static_cast<int>(c.audioDecoderConfig.dim), c.audioDecoderConfig.normEps),
      fastOutput(static_cast<int>(c.audioDecoderConfig.dim),
                 static_cast<int>(c.audioDecoderConfig.vocabSize), nn::Linear::Bias::No) {
  const auto& text = c.textConfig;
  const auto& audio = c.audioDecoderConfig;
  for (std::int64_t i = 0; i < text.nLayer; ++i)
    layers.emplace_back(text, static_cast<int>(text.maxSeqLen));
  if (text.dim == audio.dim)
    fastProjectIn = nn::make<FishSpeechIdentity>();
  else
    fastProjectIn = nn::make<nn::Linear>(static_cast<int>(text.dim), static_cast<int>(audio.dim),
                                         nn::Linear::Bias::No);
  for (std::int64_t i = 0; i < audio.nLayer; ++i)
    fastLayers.emplace_back(audio, static_cast<int>(audio.numCodebooks));
  register_module("embeddings", embeddings);
  register_module("codebook_embeddings", codebookEmbeddings);
  register_module("layers", layers);
  register_module("norm", norm);
  register_module("fast_project_in", fastProjectIn);
  register_module("fast_embeddings", fastEmbeddings);
  register_module("fast_layers", fastLayers);
  register_module("fast_norm", fastNorm);
  register_module("fast_output", fastOutput);
}

Array FishSpeechDualARTransformer::embed(const Array& grid) {
  const int B = grid.shape(0), T = grid.shape(2);
  const int n = static_cast<int>(config.audioDecoderConfig.numCodebooks);
  const int size = static_cast<int>(config.audioDecoderConfig.vocabSize);
  const Array ids = tensor::astype(grid, tensor::int32);
  const Array tokens = tensor::reshape(tensor::slice(ids, {0, 0, 0}, {B, 1, T}), {B, T});
  Array s = tensor::zeros({B, T, static_cast<int>(config.textConfig.dim)}, tensor::float32);
  for (int i = 0; i < n; ++i) {
    const Array codes = tensor::reshape(tensor::slice(ids, {0, 1 + i, 0}, {B, 2 + i, T}), {B, T});
    s = s + (*codebookEmbeddings)(codes + Array(i * size));
  }
  const Array mask = tensor::expand_dims(
      tensor::logical_and(
          tensor::greater_equal(tokens, Array(static_cast<int>(config.semanticStartTokenID))),
          tensor::less_equal(tokens, Array(static_cast<int>(config.semanticEndTokenID)))),
      -1);
  const Array t = (*embeddings)(tokens);
  const Array sum = tensor::where(mask, tensor::astype(s, t.dtype()), tensor::zeros_like(t));
  const Array u = t + sum;
  const Array divisor = tensor::astype(Array(std::sqrt(static_cast<float>(n + 1))), t.dtype());
  return tensor::where(mask, u / divisor, t);
}

std::pair<Array, Array> FishSpeechDualARTransformer::operator()(const Array& grid,
                                                                const KVCacheList* caches) {
  Array x = embed(grid);
  const bool cached = caches && !caches->empty();
  const AttentionMaskMode mask =
      createAttentionMask(x, cached ? caches->front().get() : nullptr, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    x = layers[i](x, mask, cached ? caches->at(i).get() : nullptr);
  x = (*norm)(x);
  return {embeddings->as_linear(x), (*fastProjectIn)(x)};
}

Array FishSpeechDualARTransformer::forwardFast(const Array& input, const KVCacheList* caches) {
  Array x = input;
  if (x.ndim() == 2) x = tensor::expand_dims(x, 1);
  const int L = x.shape(1);
  x = tensor::slice(x, {0, L - 1, 0}, {x.shape(0), L, x.shape(2)});
  const bool cached = caches && !caches->empty();
  const AttentionMaskMode mask =
      createAttentionMask(x, cached ? caches->front().get() : nullptr, std::nullopt, false);
  for (std::size_t i = 0; i < fastLayers.size(); ++i)
    x = fastLayers[i](x, mask, cached ? caches->at(i).get() : nullptr);
  const Array logits = fastOutput((*fastNorm)(x));
  return tensor::reshape(logits, {logits.shape(0), logits.shape(2)});
}

KVCacheList FishSpeechDualARTransformer::makeCache() const {
  KVCacheList caches;
  for (std::size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

KVCacheList FishSpeechDualARTransformer::makeFastCache() const {
  KVCacheList caches;
  for (std::size_t i = 0; i < fastLayers.size(); ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

}  // namespace corvane
