#include "CorvaneSTT/GLMASR/GLMASRLanguageModel.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

nn::Linear::Bias biasIf(bool on) {
  return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}

}  // namespace

GLMASRAttention::GLMASRAttention(const LlamaConfig& c)
    : config(c),
      numHeads(static_cast<int>(c.numAttentionHeads)),
      numKvHeads(static_cast<int>(c.numKeyValueHeads)),
      headDim(static_cast<int>(c.resolvedHeadDim())),
      scale(std::pow(static_cast<float>(headDim), -0.5f)),
      wq(static_cast<int>(c.hiddenSize), numHeads * headDim, biasIf(c.attentionBias)),
      wk(static_cast<int>(c.hiddenSize), numKvHeads * headDim, biasIf(c.attentionBias)),
      wv(static_cast<int>(c.hiddenSize), numKvHeads * headDim, biasIf(c.attentionBias)),
      wo(numHeads * headDim, static_cast<int>(c.hiddenSize), biasIf(c.attentionBias)),
      rope(headDim, c.ropeTraditional, c.ropeTheta, 1.0f) {
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
}

Array GLMASRAttention::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  const Array q =
      tensor::fast::rope(heads(wq(x), numHeads), rope.dims, rope.traditional, rope.base, rope.scale, offset);
  const Array k =
      tensor::fast::rope(heads(wk(x), numKvHeads), rope.dims, rope.traditional, rope.base, rope.scale, offset);
  const Array o = attentionWithCacheUpdate(q, k, heads(wv(x), numKvHeads), cache, scale, mask);
  return wo(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
}

GLMASRMLP::GLMASRMLP(const LlamaConfig& c)
    : gate(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize), biasIf(c.mlpBias)),
      down(static_cast<int>(c.intermediateSize), static_cast<int>(c.hiddenSize), biasIf(c.mlpBias)),
      up(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize), biasIf(c.mlpBias)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

Array GLMASRMLP::operator()(const Array& x) {
  return down(nn::silu(gate(x)) * up(x));
}

GLMASRTransformerBlock::GLMASRTransformerBlock(const LlamaConfig& c)
    : attention(c),
      mlp(c),
      inputLayerNorm(static_cast<int>(c.hiddenSize), c.rmsNormEps),
      postAttentionLayerNorm(static_cast<int>(c.hiddenSize), c.rmsNormEps) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

Array GLMASRTransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                         KVCache* cache) {
  const Array r = x + (*attention)((*inputLayerNorm)(x), mask, cache);
  return r + (*mlp)((*postAttentionLayerNorm)(r));
}

GLMASRModelInner::GLMASRModelInner(const LlamaConfig& c)
    : embedTokens(static_cast<int>(c.vocabSize), static_cast<int>(c.hiddenSize)),
      norm(static_cast<int>(c.hiddenSize), c.rmsNormEps) {
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array GLMASRModelInner::operator()(const std::optional<Array>& inputs, KVCacheList* cache,
                                   const std::optional<Array>& inputEmbeddings) {
  if (!inputs && !inputEmbeddings)
    throw std::invalid_argument("Either inputs or inputEmbeddings must be provided");
  if (cache && !cache->empty() && cache->size() < layers.size())
    throw std::invalid_argument("The cache list needs one entry per decoder layer");
  Array h = inputEmbeddings ? *inputEmbeddings : (*embedTokens)(*inputs);
  const bool cached = cache && !cache->empty();
  const AttentionMaskMode mask =
      createAttentionMask(h, cached ? cache->front().get() : nullptr, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, mask, cached ? cache->at(i).get() : nullptr);
  return (*norm)(h);
}

GLMASRLanguageModel::GLMASRLanguageModel(const LlamaConfig& c) : config(c), model(c) {
  if (!c.tieWordEmbeddings)
    lmHead = nn::make<nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize),
                                  nn::Linear::Bias::No);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

Array GLMASRLanguageModel::operator()(const std::optional<Array>& inputs, KVCacheList* cache,
                                      const std::optional<Array>& inputEmbeddings) {
  const Array h = (*model)(inputs, cache, inputEmbeddings);
  return lmHead ? lmHead(h) : model->embedTokens->as_linear(h);
}

std::vector<int> GLMASRLanguageModel::kvHeads() const {
  return std::vector<int>(static_cast<std::size_t>(config.numHiddenLayers),
                          static_cast<int>(config.numKeyValueHeads));
}

}  // namespace corvane
