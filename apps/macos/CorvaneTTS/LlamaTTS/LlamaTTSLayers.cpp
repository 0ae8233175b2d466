#include "CorvaneTTS/LlamaTTS/LlamaTTSLayers.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {
const LlamaTTSConfiguration& validated(const LlamaTTSConfiguration& c) {
  c.validate();
  return c;
}

nn::Linear::Bias bias(bool on) {
  return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}
}  // namespace

Llama3ScaledRoPE::Llama3ScaledRoPE(int d, const LlamaTTSConfiguration& c)
    : dims(d), traditional(c.ropeTraditional), _freqs([&] {
        const auto periods = llama3ScaledPeriods(d, c.ropeTheta, c.ropeScaling);
        return Array(periods, {static_cast<int>(periods.size())}, tensor::Dtype::Float32);
      }()) {}

Array Llama3ScaledRoPE::operator()(const Array& x, int offset) const {
  return tensor::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, _freqs);
}

LlamaTTSAttention::LlamaTTSAttention(const LlamaTTSConfiguration& a)
    : args(validated(a)),
      scale(std::pow(static_cast<float>(a.resolvedHeadDimensions()), -0.5f)),
      wq(a.hiddenSize, a.attentionHeads * a.resolvedHeadDimensions(), bias(a.attentionBias)),
      wk(a.hiddenSize, a.kvHeads * a.resolvedHeadDimensions(), bias(a.attentionBias)),
      wv(a.hiddenSize, a.kvHeads * a.resolvedHeadDimensions(), bias(a.attentionBias)),
      wo(a.attentionHeads * a.resolvedHeadDimensions(), a.hiddenSize, bias(a.attentionBias)),
      rope(a.resolvedHeadDimensions(), a) {
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
}

Array LlamaTTSAttention::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1), D = args.resolvedHeadDimensions();
  const auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, L, n, D}), {0, 2, 1, 3});
  };
  Array q = heads(wq(x), args.attentionHeads);
  Array k = heads(wk(x), args.kvHeads);
  Array v = heads(wv(x), args.kvHeads);
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = rope(q, offset);
  k = rope(k, offset);
  Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return wo(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, args.attentionHeads * D}));
}

LlamaTTSMLP::LlamaTTSMLP(const LlamaTTSConfiguration& a)
    : gate(a.hiddenSize, a.intermediateSize, bias(a.mlpBias)),
      down(a.intermediateSize, a.hiddenSize, bias(a.mlpBias)),
      up(a.hiddenSize, a.intermediateSize, bias(a.mlpBias)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

Array LlamaTTSMLP::operator()(const Array& x) {
  return down(tensor::nn::silu(gate(x)) * up(x));
}

LlamaTTSTransformerBlock::LlamaTTSTransformerBlock(const LlamaTTSConfiguration& a)
    : attention(a),
      mlp(a),
      inputLayerNorm(a.hiddenSize, a.rmsNormEps),
      postAttentionLayerNorm(a.hiddenSize, a.rmsNormEps) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

Array LlamaTTSTransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                           KVCache* cache) {
  const Array h = x + attention(inputLayerNorm(x), mask, cache);
  return h + mlp(postAttentionLayerNorm(h));
}

LlamaTTSModelInner::LlamaTTSModelInner(const LlamaTTSConfiguration& a)
    : embedTokens(validated(a).vocabularySize, a.hiddenSize), norm(a.hiddenSize, a.rmsNormEps) {
  for (int i = 0; i < a.hiddenLayers; ++i) layers.emplace_back(a);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array LlamaTTSModelInner::operator()(const Array& ids, KVCacheList* cache) {
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("The cache list needs one cache per Llama layer");
  Array h = embedTokens(ids);
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  const AttentionMaskMode mask = createAttentionMask(h, first, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, mask, cache ? cache->at(i).get() : nullptr);
  return norm(h);
}

}  // namespace corvane
