#include "CorvaneTTS/VoxtralTTS/VoxtralTTSNetworks.h"

#include <cmath>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/Conv.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

nn::Linear::Bias voxtralBias(bool on) { return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No; }

int voxtralInt(std::int64_t v) { return static_cast<int>(v); }

VoxtralTTSBlockSettings voxtralBackboneSettings(const VoxtralTTSConfiguration& c) {
  VoxtralTTSBlockSettings s;
  s.dim = voxtralInt(c.dim);
  s.heads = voxtralInt(c.heads);
  s.kvHeads = voxtralInt(c.kvHeads);
  s.headDim = voxtralInt(c.headDim);
  s.hiddenDim = voxtralInt(c.hiddenDim);
  s.normEps = c.normEps;
  s.biases = c.useBiases;
  s.ropeTheta = c.ropeTheta;
  s.fusedActivation = true;
  return s;
}

VoxtralTTSBlockSettings voxtralAcousticSettings(const VoxtralTTSConfiguration& c) {
  VoxtralTTSBlockSettings s;
  s.dim = voxtralInt(c.acousticDim);
  s.heads = voxtralInt(c.acousticHeads);
  s.kvHeads = voxtralInt(c.acousticKVHeads);
  s.headDim = voxtralInt(c.acousticHeadDim);
  s.hiddenDim = voxtralInt(c.acousticHiddenDim);
  s.normEps = c.normEps;
  s.biases = c.useBiases;
  return s;
}

VoxtralTTSBlockSettings voxtralDecoderSettings(const VoxtralTTSConfiguration& c) {
  VoxtralTTSBlockSettings s;
  s.dim = voxtralInt(c.tokenizerDim);
  s.heads = voxtralInt(c.tokenizerHeads);
  s.kvHeads = voxtralInt(c.tokenizerKVHeads);
  s.headDim = voxtralInt(c.tokenizerHeadDim);
  s.hiddenDim = voxtralInt(c.tokenizerHiddenDim);
  s.normEps = c.tokenizerNormEps;
  if (c.qkNorm) s.qkNormEps = c.qkNormEps;
  if (c.layerScale) s.layerScaleInit = c.layerScaleInit;
  return s;
}

}  // namespace

VoxtralTTSFeedForward::VoxtralTTSFeedForward(int dim, int hidden, bool biases, bool fused)
    : w1(dim, hidden, voxtralBias(biases)),
      w2(hidden, dim, voxtralBias(biases)),
      w3(dim, hidden, voxtralBias(biases)),
      fusedActivation(fused) {
  register_module("w1", w1);
  register_module("w2", w2);
  register_module("w3", w3);
}

// Function compilation is the identity here, so the fused and unfused forms are one expression.
Array VoxtralTTSFeedForward::operator()(const Array& x) { return w2(nn::silu(w1(x)) * w3(x)); }

VoxtralTTSAttention::VoxtralTTSAttention(const VoxtralTTSBlockSettings& s)
    : wq(s.dim, s.heads * s.headDim, voxtralBias(s.biases)),
      wk(s.dim, s.kvHeads * s.headDim, voxtralBias(s.biases)),
      wv(s.dim, s.kvHeads * s.headDim, voxtralBias(s.biases)),
      wo(s.heads * s.headDim, s.dim, voxtralBias(s.biases)),
      heads(s.heads),
      kvHeads(s.kvHeads),
      headDim(s.headDim),
      ropeTheta(s.ropeTheta) {
  if (s.qkNormEps) {
    qNorm = nn::make<nn::RMSNorm>(s.heads * s.headDim, *s.qkNormEps);
    kNorm = nn::make<nn::RMSNorm>(s.kvHeads * s.headDim, *s.qkNormEps);
  }
  register_module("wq", wq);
  register_module("wk", wk);
  register_module("wv", wv);
  register_module("wo", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array VoxtralTTSAttention::operator()(const Array& x, KVCache* cache,
                                      const AttentionMaskMode& mask,
                                      const std::optional<Array>& slopes, int window) {
  const int B = x.shape(0), L = x.shape(1);
  Array q = wq(x), k = wk(x);
  if (qNorm && kNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  const Array v = tensor::transpose(tensor::reshape(wv(x), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  q = tensor::transpose(tensor::reshape(q, {B, L, heads, headDim}), {0, 2, 1, 3});
  k = tensor::transpose(tensor::reshape(k, {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  Array o = q;
  if (ropeTheta) {
    const RoPEOffset offset = cache ? cache->ropeOffset() : RoPEOffset::ofScalar(0);
    if (offset.kind == RoPEOffset::Kind::batch) {
      q = tensor::fast::rope(q, headDim, true, *ropeTheta, 1.0f, *offset.batch);
      k = tensor::fast::rope(k, headDim, true, *ropeTheta, 1.0f, *offset.batch);
    } else {
      q = tensor::fast::rope(q, headDim, true, *ropeTheta, 1.0f, static_cast<int>(offset.scalar));
      k = tensor::fast::rope(k, headDim, true, *ropeTheta, 1.0f, static_cast<int>(offset.scalar));
    }
  }
  if (slopes) {
    // Only the band of `window` keys before each query is computed: a whole-utterance decode
    // never forms [heads, L, L] scores.
    o = tensor::fast::slope_attention(q, k, v, scale, *slopes,
                                      tensor::fast::AttentionMask::band(window, 0));
  } else if (ropeTheta) {
    o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  } else {
    o = tensor::fast::scaled_dot_product_attention(q, k, v, scale);
  }
  return wo(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, heads * headDim}));
}

VoxtralTTSBlock::VoxtralTTSBlock(const VoxtralTTSBlockSettings& s)
    : attention(s),
      feedForward(s.dim, s.hiddenDim, s.biases, s.fusedActivation),
      attentionNorm(s.dim, s.normEps),
      ffnNorm(s.dim, s.normEps) {
  if (s.layerScaleInit) {
    attentionScale = tensor::full({s.dim}, Array(*s.layerScaleInit));
    ffnScale = tensor::full({s.dim}, Array(*s.layerScaleInit));
  }
  register_module("attention", attention);
  register_module("feed_forward", feedForward);
  register_module("attention_norm", attentionNorm);
  register_module("ffn_norm", ffnNorm);
  register_parameter("attention_scale", attentionScale);
  register_parameter("ffn_scale", ffnScale);
}

Array VoxtralTTSBlock::operator()(const Array& x, KVCache* cache, const AttentionMaskMode& mask,
                                  const std::optional<Array>& slopes, int window) {
  Array a = (*attention)((*attentionNorm)(x), cache, mask, slopes, window);
  if (attentionScale) a = a * *attentionScale;
  const Array h = x + a;
  Array f = (*feedForward)((*ffnNorm)(h));
  if (ffnScale) f = f * *ffnScale;
  return h + f;
}

VoxtralTTSBackbone::VoxtralTTSBackbone(const VoxtralTTSConfiguration& c)
    : embedTokens(voxtralInt(c.vocabularySize), voxtralInt(c.dim)),
      norm(voxtralInt(c.dim), c.normEps) {
  const auto settings = voxtralBackboneSettings(c);
  for (std::int64_t i = 0; i < c.layers; ++i) layers.emplace_back(settings);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array VoxtralTTSBackbone::operator()(const Array& embeddings, const KVCacheList& caches) {
  const AttentionMaskMode mask = createAttentionMask(
      embeddings, caches.empty() ? nullptr : caches.front().get(), std::nullopt, false);
  Array x = embeddings;
  for (std::size_t i = 0; i < layers.size(); ++i)
    x = layers[i](x, caches.at(i).get(), mask, std::nullopt, 0);
  return (*norm)(x);
}

VoxtralTTSAcousticHead::VoxtralTTSAcousticHead(const VoxtralTTSConfiguration& c)
    : inputProjection(voxtralInt(c.acousticCodebooks), voxtralInt(c.acousticDim),
                      nn::Linear::Bias::No),
      llmProjection(voxtralInt(c.dim), voxtralInt(c.acousticDim), nn::Linear::Bias::No),
      timeProjection(voxtralInt(c.acousticDim), voxtralInt(c.acousticDim), nn::Linear::Bias::No),
      semanticOutput(voxtralInt(c.dim), voxtralInt(c.semanticLogitCount()), nn::Linear::Bias::No),
      acousticOutput(voxtralInt(c.acousticDim), voxtralInt(c.acousticCodebooks),
                     nn::Linear::Bias::No),
      norm(voxtralInt(c.acousticDim), c.normEps),
      configuration(c),
      frequencies(tensor::exp(tensor::arange(0.0, static_cast<double>(c.acousticDim / 2), 1.0,
                                             tensor::float32) *
                              Array(-9.2103405f / static_cast<float>(c.acousticDim / 2)))) {
  const auto settings = voxtralAcousticSettings(c);
  for (std::int64_t i = 0; i < c.acousticLayers; ++i) layers.emplace_back(settings);
  register_module("input_projection", inputProjection);
  register_module("llm_projection", llmProjection);
  register_module("time_projection", timeProjection);
  register_module("semantic_codebook_output", semanticOutput);
  register_module("acoustic_codebook_output", acousticOutput);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array VoxtralTTSAcousticHead::semanticCodes(const Array& h) {
  const Array logits = tensor::astype(semanticOutput(h), tensor::float32);
  const int V = logits.shape(-1);
  const Array index = tensor::arange(0, V, 1, tensor::int32);
  const Array allowed = tensor::logical_and(
      index > Array(0), index < Array(static_cast<int>(configuration.semanticSize + 2)));
  return tensor::argmax(tensor::where(allowed, logits, Array(-1e9f)), -1);
}

Array VoxtralTTSAcousticHead::velocity(const Array& x, const Array& conditioning, float time) {
  const int N = x.shape(0);
  const Array angles = frequencies * Array(time);
  Array e = tensor::reshape(tensor::concatenate({tensor::cos(angles), tensor::sin(angles)}, 0),
                            {1, -1});
  e = timeProjection(tensor::astype(e, x.dtype()));
  e = tensor::broadcast_to(e, {N, e.shape(1)});
  Array seq = tensor::stack({inputProjection(x), e, llmProjection(conditioning)}, 1);
  for (std::size_t i = 0; i < layers.size(); ++i)
    seq = layers[i](seq, nullptr, AttentionMaskMode{}, std::nullopt, 0);
  seq = (*norm)(seq);
  const Array token = tensor::squeeze(tensor::slice(seq, {0, 0, 0}, {N, 1, seq.shape(2)}), 1);
  return acousticOutput(token);
}

Array VoxtralTTSAcousticHead::decodeFrame(const Array& h, int steps,
                                          const std::optional<Array>& noise,
                                          float guidanceScale) {
  const int B = h.shape(0);
  const int C = static_cast<int>(configuration.acousticCodebooks);
  const Array semantic = semanticCodes(h);
  Array x = noise ? *noise
                  : tensor::random::normal({B, C}, tensor::float32) * Array(configuration.sigmaMax);
  const Array hh = tensor::concatenate({h, tensor::zeros_like(h)}, 0);
  const int n = steps - 1;
  const float dt = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
  for (int k = 0; k < n; ++k) {
    const float t = dt * static_cast<float>(k);
    const Array u = velocity(tensor::concatenate({x, x}, 0), hh, t);
    const Array conditional = tensor::slice(u, {0, 0}, {B, C});
    const Array unconditional = tensor::slice(u, {B, 0}, {2 * B, C});
    const Array v = conditional * Array(guidanceScale) +
                    unconditional * Array(1.0f - guidanceScale);
    x = x + v * Array(dt);
  }
  const float levels = static_cast<float>(configuration.acousticSize - 1);
  const Array y = tensor::clip(x, Array(-1.0f), Array(1.0f));
  Array level = tensor::round((y + Array(1.0f)) * Array(levels / 2.0f));
  level = tensor::astype(tensor::clip(level, Array(0.0f), Array(levels)), tensor::int32);
  return tensor::concatenate(
      {tensor::reshape(tensor::astype(semantic, tensor::int32), {B, 1}), level + Array(2)}, 1);
}

VoxtralTTSConv::VoxtralTTSConv(int first, int second, int kernel, int stride, std::string padding)
    : weight(tensor::zeros({first, second, kernel})), stride(stride), padding(std::move(padding)) {
  register_parameter("weight", weight);
}

Array VoxtralTTSConv::padCausal(const Array& x, int n) const {
  if (n <= 0) return x;
  const int B = x.shape(0), T = x.shape(1), C = x.shape(2);
  if (padding == "replicate") {
    const Array first = tensor::slice(x, {0, 0, 0}, {B, 1, C});
    return tensor::concatenate({tensor::broadcast_to(first, {B, n, C}), x}, 1);
  }
  Array ext = x;
  if (T < n + 1) ext = tensor::concatenate({x, tensor::zeros({B, n + 1 - T, C}, x.dtype())}, 1);
  std::vector<int> order;
  for (int i = n; i >= 1; --i) order.push_back(i);
  const Array front = tensor::take(ext, Array(order, {n}, tensor::int32), 1);
  const Array joined = tensor::concatenate({front, ext}, 1);
  return tensor::slice(joined, {0, 0, 0}, {B, T + n, C});
}

Array VoxtralTTSConv::operator()(const Array& x) {
  const int K = weight.shape(2);
  if (stride == 1) {
    const Array w = tensor::transpose(weight, {0, 2, 1});
    return tensor::conv1d(padCausal(x, K - 1), w, 1, 0, 1, 1);
  }
  const Array w = tensor::transpose(weight, {1, 2, 0});
  const Array y = tensor::conv_transpose1d(x, w, stride, 0, 1, 0, 1);
  return tensor::slice(y, {0, 0, 0}, {y.shape(0), stride * x.shape(1), y.shape(2)});
}

VoxtralTTSDecoderTransformer::VoxtralTTSDecoderTransformer(const VoxtralTTSBlockSettings& s,
                                                           int blocks) {
  for (int i = 0; i < blocks; ++i) layers.emplace_back(s);
  register_module("layers", layers);
}

Array VoxtralTTSDecoderTransformer::operator()(const Array& x, const Array& slopes, int window) {
  Array h = x;
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, nullptr, AttentionMaskMode{}, slopes, window);
  return h;
}

VoxtralTTSDecoderStage::VoxtralTTSDecoderStage(const VoxtralTTSConfiguration& c, std::size_t i)
    : conv(voxtralInt(c.tokenizerDim),
           voxtralInt(i == 0 ? c.semanticDim + c.acousticCodebooks : c.tokenizerDim),
           voxtralInt(c.decoderKernels[i]), voxtralInt(c.decoderStrides[i]), "replicate"),
      transformer(voxtralDecoderSettings(c), voxtralInt(c.decoderLengths[i])) {
  register_module("conv", conv);
  register_module("transformer", transformer);
}

std::vector<float> alibiSlopes(int n) {
  if (n <= 0) return {};
  const auto power = [](int m) {
    std::vector<float> s;
    const float b = std::exp2(-std::exp2(-(std::log2(static_cast<float>(m)) - 3.0f)));
    float value = 1.0f;
    for (int i = 0; i < m; ++i) s.push_back(value *= b);
    return s;
  };
  int p = 1;
  while (p * 2 <= n) p *= 2;
  std::vector<float> result = power(p);
  if (n > p) {
    const std::vector<float> twice = power(2 * p);
    for (int i = 0; i < n - p; ++i) result.push_back(twice[2 * i]);
  }
  return result;
}

VoxtralTTSAudioDecoder::VoxtralTTSAudioDecoder(const VoxtralTTSConfiguration& c)
    : clusterUsage(tensor::ones({voxtralInt(c.semanticSize)})),
      embeddingSum(tensor::zeros({voxtralInt(c.semanticSize), voxtralInt(c.semanticDim)})),
      outputProjection(voxtralInt(c.patchSize), voxtralInt(c.tokenizerDim),
                       voxtralInt(c.patchKernel), 1, "reflect"),
      configuration(c),
      slopes(tensor::zeros({1})) {
  for (std::size_t i = 0; i < c.decoderLengths.size(); ++i) stages.emplace_back(c, i);
  const std::vector<float> s = alibiSlopes(voxtralInt(c.tokenizerHeads));
  slopes = Array(s, {static_cast<int>(s.size())}, tensor::float32);
  register_parameter("cluster_usage", clusterUsage);
  register_parameter("embedding_sum", embeddingSum);
  register_module("stages", stages);
  register_module("output_proj", outputProjection);
}

int VoxtralTTSAudioDecoder::stageWindow(std::size_t i) { return i < 3 ? 2 << i : 16; }

Array VoxtralTTSAudioDecoder::embedCodes(const Array& codes) {
  const int B = codes.shape(0), T = codes.shape(1), W = codes.shape(2);
  const Array semanticIndex =
      tensor::slice(codes, {0, 0, 0}, {B, T, 1}) - Array(2, codes.dtype());
  const Array levels = tensor::slice(codes, {0, 0, 1}, {B, T, W}) - Array(2, codes.dtype());
  const Array usage = tensor::maximum(tensor::astype(clusterUsage, tensor::float32), Array(1e-8f));
  const Array codebook = tensor::astype(
      tensor::astype(embeddingSum, tensor::float32) / tensor::reshape(usage, {-1, 1}),
      embeddingSum.dtype());
  const Array semantic = tensor::take(codebook, tensor::reshape(semanticIndex, {B, T}), 0);
  const Array acoustic =
      tensor::astype(levels, tensor::float32) *
          Array(2.0f / static_cast<float>(configuration.acousticSize - 1)) -
      Array(1.0f);
  return tensor::concatenate({semantic, tensor::astype(acoustic, semantic.dtype())}, -1);
}

Array VoxtralTTSAudioDecoder::operator()(const Array& codes) {
  Array x = embedCodes(codes);
  const Array s = tensor::astype(slopes, tensor::float32);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    x = (*stages[i].conv)(x);
    x = (*stages[i].transformer)(x, s, stageWindow(i));
  }
  x = (*outputProjection)(x);
  return tensor::reshape(x, {codes.shape(0), x.shape(1) * x.shape(2)});
}

}  // namespace corvane
