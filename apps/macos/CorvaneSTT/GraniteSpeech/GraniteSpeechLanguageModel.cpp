#include "CorvaneSTT/GraniteSpeech/GraniteSpeechLanguageModel.h"

#include <stdexcept>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

int toInt(int64_t v) {
  return static_cast<int>(v);
}

nn::Linear::Bias bias(bool on) {
  return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}

}  // namespace

GraniteSpeechLMAttention::GraniteSpeechLMAttention(const GraniteSpeechTextConfig& c)
    : scale(c.attentionMultiplier),
      numHeads(toInt(c.numAttentionHeads)),
      numKVHeads(toInt(c.numKeyValueHeads)),
      headDim(toInt(c.headDim())),
      qProj(toInt(c.hiddenSize), numHeads * headDim, bias(c.attentionBias)),
      kProj(toInt(c.hiddenSize), numKVHeads * headDim, bias(c.attentionBias)),
      vProj(toInt(c.hiddenSize), numKVHeads * headDim, bias(c.attentionBias)),
      oProj(numHeads * headDim, toInt(c.hiddenSize), bias(c.attentionBias)),
      rope(headDim, c) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
}

Array GraniteSpeechLMAttention::operator()(const Array& x, const AttentionMaskMode& mask,
                                           KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const auto heads = [&](const Array& y, int n) {
    return tensor::transpose(tensor::reshape(y, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  // The offset is read before the cache takes the new positions.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  const Array q = rope.apply(heads(qProj(x), numHeads), offset);
  const Array k = rope.apply(heads(kProj(x), numKVHeads), offset);
  const Array v = heads(vProj(x), numKVHeads);
  const Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return oProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
}

GraniteSpeechLMMLP::GraniteSpeechLMMLP(const GraniteSpeechTextConfig& c)
    : gateProj(toInt(c.hiddenSize), toInt(c.intermediateSize), bias(c.mlpBias)),
      upProj(toInt(c.hiddenSize), toInt(c.intermediateSize), bias(c.mlpBias)),
      downProj(toInt(c.intermediateSize), toInt(c.hiddenSize), bias(c.mlpBias)) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array GraniteSpeechLMMLP::operator()(const Array& x) {
  return downProj(nn::silu(gateProj(x)) * upProj(x));
}

GraniteSpeechLMBlock::GraniteSpeechLMBlock(const GraniteSpeechTextConfig& c, PreserveDType p)
    : residualMultiplier(c.residualMultiplier),
      preserveDType(p),
      selfAttn(c),
      mlp(c),
      inputLayernorm(toInt(c.hiddenSize), c.rmsNormEps),
      postAttentionLayernorm(toInt(c.hiddenSize), c.rmsNormEps) {
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayernorm);
  register_module("post_attention_layernorm", postAttentionLayernorm);
}

Array GraniteSpeechLMBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                       KVCache* cache) {
  const bool keep = preserveDType == PreserveDType::Yes;
  const Array r(residualMultiplier);
  Array a = selfAttn(inputLayernorm(x), mask, cache);
  if (keep) a = tensor::astype(a, x.dtype());
  const Array h = x + a * r;
  Array m = mlp(postAttentionLayernorm(h));
  if (keep) m = tensor::astype(m, h.dtype());
  return h + m * r;
}

GraniteSpeechLMModelInner::GraniteSpeechLMModelInner(const GraniteSpeechTextConfig& c,
                                                     PreserveDType p)
    : embeddingMultiplier(c.embeddingMultiplier),
      embedTokens(toInt(c.vocabSize), toInt(c.hiddenSize)),
      norm(toInt(c.hiddenSize), c.rmsNormEps) {
  for (int64_t n = 0; n < c.numHiddenLayers; ++n) layers.emplace_back(c, p);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array GraniteSpeechLMModelInner::operator()(const std::optional<Array>& inputs, KVCacheList* cache,
                                            const std::optional<Array>& inputEmbeddings,
                                            Mask maskRule) {
  if (!inputs && !inputEmbeddings)
    throw std::invalid_argument("Either inputs or inputEmbeddings must be provided");
  // Audio embeddings placed into the sequence are scaled like the text ones.
  Array h =
      (inputEmbeddings ? *inputEmbeddings : embedTokens(*inputs)) * Array(embeddingMultiplier);
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  const AttentionMaskMode mask = maskRule == Mask::None
                                     ? AttentionMaskMode::none()
                                     : makeAttentionMask(h.shape(1), first, std::nullopt, false);
  for (size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, mask, cache ? cache->at(i).get() : nullptr);
  return norm(h);
}

GraniteSpeechLanguageModel::GraniteSpeechLanguageModel(const GraniteSpeechTextConfig& c,
                                                       PreserveDType p)
    : config(c), logitsScaling(c.logitsScaling), model(c, p) {
  register_module("model", model);
  if (!c.tieWordEmbeddings) {
    lmHead = nn::make<nn::Linear>(toInt(c.hiddenSize), toInt(c.vocabSize), nn::Linear::Bias::No);
    register_module("lm_head", lmHead);
  }
}

Array GraniteSpeechLanguageModel::logits(const Array& hidden) {
  const Array head = lmHead ? lmHead(hidden) : model->embedTokens->as_linear(hidden);
  return head / Array(logitsScaling);
}

std::vector<int> GraniteSpeechLanguageModel::kvHeads() const {
  return std::vector<int>(static_cast<size_t>(config.numHiddenLayers),
                          toInt(config.numKeyValueHeads));
}

}  // namespace corvane
