#include "CorvaneSTT/Qwen3ASR/Qwen3ASRTextModel.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

AttentionMaskMode makeTextAttentionMask(const Array& h, const KVCache* cache) {
  const int L = h.shape(1);
  if (L > 1 && cache && dynamic_cast<const QuantizedKVCacheProtocol*>(cache)) {
    // The quantized attention takes no implicit causal mode, so it gets the additive form.
    const Array allowed = createCausalMask(L, cache->offset(), std::nullopt, std::nullopt);
    const Array additive = tensor::where(allowed, Array(0.0f), Array(-1e9f));
    return AttentionMaskMode::ofArray(tensor::astype(additive, h.dtype()));
  }
  return createAttentionMask(h, cache, std::nullopt, false);
}

Qwen3ASRTextAttention::Qwen3ASRTextAttention(const Qwen3TextConfig& c)
    : hiddenSize(static_cast<int>(c.hiddenSize)),
      numHeads(static_cast<int>(c.numAttentionHeads)),
      numKvHeads(static_cast<int>(c.numKeyValueHeads)),
      headDim(static_cast<int>(c.headDim)),
      scale(std::pow(static_cast<float>(c.headDim), -0.5f)),
      qProj(hiddenSize, numHeads * headDim, nn::Linear::Bias::No),
      kProj(hiddenSize, numKvHeads * headDim, nn::Linear::Bias::No),
      vProj(hiddenSize, numKvHeads * headDim, nn::Linear::Bias::No),
      oProj(numHeads * headDim, hiddenSize, nn::Linear::Bias::No),
      qNorm(headDim, c.rmsNormEps),
      kNorm(headDim, c.rmsNormEps),
      rope(headDim, false, c.ropeTheta, 1.0f) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array Qwen3ASRTextAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const auto heads = [&](const Array& a, int n) { return tensor::reshape(a, {B, L, n, headDim}); };
  Array q = tensor::transpose((*qNorm)(heads(qProj(x), numHeads)), {0, 2, 1, 3});
  Array k = tensor::transpose((*kNorm)(heads(kProj(x), numKvHeads)), {0, 2, 1, 3});
  Array v = tensor::transpose(heads(vProj(x), numKvHeads), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = rope(q, offset);
  k = rope(k, offset);
  Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return oProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
}

Qwen3ASRTextMLP::Qwen3ASRTextMLP(const Qwen3TextConfig& c)
    : gateProj(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize),
               nn::Linear::Bias::No),
      upProj(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize),
             nn::Linear::Bias::No),
      downProj(static_cast<int>(c.intermediateSize), static_cast<int>(c.hiddenSize),
               nn::Linear::Bias::No) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array Qwen3ASRTextMLP::operator()(const Array& x) {
  return downProj(nn::silu(gateProj(x)) * upProj(x));
}

Qwen3ASRTextDecoderLayer::Qwen3ASRTextDecoderLayer(const Qwen3TextConfig& c)
    : selfAttn(c),
      mlp(c),
      inputLayernorm(static_cast<int>(c.hiddenSize), c.rmsNormEps),
      postAttentionLayernorm(static_cast<int>(c.hiddenSize), c.rmsNormEps) {
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayernorm);
  register_module("post_attention_layernorm", postAttentionLayernorm);
}

Array Qwen3ASRTextDecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                           KVCache* cache) {
  const Array h = x + (*selfAttn)((*inputLayernorm)(x), mask, cache);
  return h + (*mlp)((*postAttentionLayernorm)(h));
}

Qwen3ASRTextModel::Qwen3ASRTextModel(const Qwen3TextConfig& c)
    : config(c),
      embedTokens(static_cast<int>(c.vocabSize), static_cast<int>(c.hiddenSize)),
      norm(static_cast<int>(c.hiddenSize), c.rmsNormEps) {
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array Qwen3ASRTextModel::operator()(const std::optional<Array>& inputIds,
                                    const std::optional<Array>& inputsEmbeds, KVCacheList* cache) {
  if (!inputsEmbeds && !inputIds)
    throw std::invalid_argument("Either inputIds or inputsEmbeds must be provided");
  if (cache && !cache->empty() && cache->size() < layers.size())
    throw std::invalid_argument("The cache list needs one entry per decoder layer");
  Array h = inputsEmbeds ? *inputsEmbeds : (*embedTokens)(*inputIds);
  const bool cached = cache && !cache->empty();
  const AttentionMaskMode mask = makeTextAttentionMask(h, cached ? cache->front().get() : nullptr);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, mask, cached ? cache->at(i).get() : nullptr);
  return (*norm)(h);
}

}  // namespace corvane
