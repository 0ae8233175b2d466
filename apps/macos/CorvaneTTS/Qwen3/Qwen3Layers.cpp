#include "CorvaneTTS/Qwen3/Qwen3Layers.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {
const Qwen3Configuration& validated(const Qwen3Configuration& c) {
  c.validate();
  return c;
}
}  // namespace

Qwen3Attention::Qwen3Attention(const Qwen3Configuration& a)
    : args(validated(a)),
      scale(std::pow(static_cast<float>(a.headDim), -0.5f)),
      wq(a.hiddenSize, a.attentionHeads * a.headDim, nn::Linear::Bias::No),
      wk(a.hiddenSize, a.kvHeads * a.headDim, nn::Linear::Bias::No),
      wv(a.hiddenSize, a.kvHeads * a.headDim, nn::Linear::Bias::No),
      wo(a.attentionHeads * a.headDim, a.hiddenSize, nn::Linear::Bias::No),
      qNorm(a.headDim, a.rmsNormEps),
      kNorm(a.headDim, a.rmsNormEps),
      rope(a.headDim, false, a.ropeTheta, a.ropeScale()) {
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array Qwen3Attention::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1), D = args.headDim;
  const auto heads = [&](const Array& a, int n) { return tensor::reshape(a, {B, L, n, D}); };
  Array q = tensor::transpose(qNorm(heads(wq(x), args.attentionHeads)), {0, 2, 1, 3});
  Array k = tensor::transpose(kNorm(heads(wk(x), args.kvHeads)), {0, 2, 1, 3});
  Array v = tensor::transpose(heads(wv(x), args.kvHeads), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = rope(q, offset);
  k = rope(k, offset);
  Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return wo(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, args.attentionHeads * D}));
}

Qwen3TransformerBlock::Qwen3TransformerBlock(const Qwen3Configuration& a)
    : attention(a),
      mlp(a.hiddenSize, a.intermediateSize),
      inputLayerNorm(a.hiddenSize, a.rmsNormEps),
      postAttentionLayerNorm(a.hiddenSize, a.rmsNormEps) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

Array Qwen3TransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) {
  const Array h = x + attention(inputLayerNorm(x), mask, cache);
  return h + (*mlp)(postAttentionLayerNorm(h));
}

Qwen3ModelInner::Qwen3ModelInner(const Qwen3Configuration& a)
    : embedTokens(validated(a).vocabularySize, a.hiddenSize), norm(a.hiddenSize, a.rmsNormEps) {
  for (int i = 0; i < a.hiddenLayers; ++i) layers.emplace_back(a);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array Qwen3ModelInner::operator()(const Array& ids, KVCacheList* cache) {
  const Array h = embedTokens(ids);
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  return layersAndNorm(h, cache, createAttentionMask(h, first, std::nullopt, false));
}

Array Qwen3ModelInner::layersAndNorm(const Array& embeddings, KVCacheList* cache,
                                     const AttentionMaskMode& mask) {
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("The cache list needs one cache per Qwen3 layer");
  Array h = embeddings;
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, mask, cache ? cache->at(i).get() : nullptr);
  return norm(h);
}

void quantizeStoredLayers(nn::Module& module, const BaseConfiguration::PerLayerQuantization& table,
                          const std::map<std::string, Array>& weights, const std::string& prefix) {
  nn::quantize(
      module,
      [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
        const std::string key = prefix.empty() ? path : prefix + "." + path;
        if (!weights.count(key + ".scales")) return std::nullopt;
        const auto q = table.quantizationFor(key);
        if (!q) return std::nullopt;
        return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
      });
}

std::string describe(const BaseConfiguration::PerLayerQuantization& table) {
  std::ostringstream out;
  const auto settings = [&](const BaseConfiguration::Quantization& q) {
    out << "{group_size: " << q.groupSize << ", bits: " << q.bits
        << ", mode: " << rawValue(q.mode()) << "}";
  };
  out << "default ";
  if (table.quantization)
    settings(*table.quantization);
  else
    out << "none";
  for (const auto& [path, option] : table.perLayerQuantization) {
    out << ", " << path << ": ";
    if (option.isSkip())
      out << "skip";
    else
      settings(*option.quantization());
  }
  return out.str();
}

}  // namespace corvane
