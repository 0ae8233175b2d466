#include "CorvaneTTS/Qwen3TTS/Qwen3TTSCodePredictor.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/Fast.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

nn::Linear::Bias qwen3ttsPredictorBias(bool yes) {
  return yes ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}

const Qwen3TTSTalkerCodePredictorConfig& qwen3ttsCheckedPredictor(
    const Qwen3TTSTalkerCodePredictorConfig& c) {
  c.validate();
  return c;
}

// The additive masks of the checkpoint underflow to zero weight, which is what the causal kind
// gives without building an [L, L] array.
tensor::fast::AttentionMask qwen3ttsMaskKind(const std::optional<Array>& mask, int L) {
  if (mask) return tensor::fast::AttentionMask(*mask);
  if (L >= 2) return tensor::fast::AttentionMask::causal();
  return {};
}

}  // namespace

CodePredictorAttention::CodePredictorAttention(const Qwen3TTSTalkerCodePredictorConfig& c)
    : numHeads(c.numAttentionHeads),
      numKvHeads(c.numKeyValueHeads),
      headDim(c.headDim),
      scale(static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))),
      qProj(c.hiddenSize, c.numAttentionHeads * c.headDim, qwen3ttsPredictorBias(c.attentionBias)),
      kProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, qwen3ttsPredictorBias(c.attentionBias)),
      vProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, qwen3ttsPredictorBias(c.attentionBias)),
      oProj(c.numAttentionHeads * c.headDim, c.hiddenSize, qwen3ttsPredictorBias(c.attentionBias)),
      qNorm(c.headDim, c.rmsNormEps),
      kNorm(c.headDim, c.rmsNormEps) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array CodePredictorAttention::operator()(const Array& x, const Array& cos, const Array& sin,
                                         const std::optional<Array>& mask, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  Array q = tensor::transpose(qNorm(tensor::reshape(qProj(x), {B, L, numHeads, headDim})),
                              {0, 2, 1, 3});
  Array k = tensor::transpose(kNorm(tensor::reshape(kProj(x), {B, L, numKvHeads, headDim})),
                              {0, 2, 1, 3});
  Array v = tensor::transpose(tensor::reshape(vProj(x), {B, L, numKvHeads, headDim}), {0, 2, 1, 3});
  std::tie(q, k) = applyRotaryPosEmb(q, k, cos, sin);
  if (cache) std::tie(k, v) = cache->update(k, v);
  Array o = tensor::fast::scaled_dot_product_attention(q, k, v, scale, qwen3ttsMaskKind(mask, L));
  return oProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
}

CodePredictorMLP::CodePredictorMLP(const Qwen3TTSTalkerCodePredictorConfig& c)
    : gateProj(c.hiddenSize, c.intermediateSize, nn::Linear::Bias::No),
      upProj(c.hiddenSize, c.intermediateSize, nn::Linear::Bias::No),
      downProj(c.intermediateSize, c.hiddenSize, nn::Linear::Bias::No) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array CodePredictorMLP::operator()(const Array& x) {
  // The code predictor keeps its own instance of the gate.
  static const auto gate = compiledSiLUGate();
  return downProj(gate(gateProj(x), upProj(x)));
}

CodePredictorDecoderLayer::CodePredictorDecoderLayer(const Qwen3TTSTalkerCodePredictorConfig& c)
    : selfAttn(c),
      mlp(c),
      inputLayernorm(c.hiddenSize, c.rmsNormEps),
      postAttentionLayernorm(c.hiddenSize, c.rmsNormEps) {
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayernorm);
  register_module("post_attention_layernorm", postAttentionLayernorm);
}

Array CodePredictorDecoderLayer::operator()(const Array& x, const Array& cos, const Array& sin,
                                            const std::optional<Array>& mask, KVCache* cache) {
  const Array h = x + selfAttn(inputLayernorm(x), cos, sin, mask, cache);
  return h + mlp(postAttentionLayernorm(h));
}

CodePredictorModel::CodePredictorModel(const Qwen3TTSTalkerCodePredictorConfig& c,
                                       int embeddingWidth)
    : config(qwen3ttsCheckedPredictor(c)),
      norm(c.hiddenSize, c.rmsNormEps),
      rotaryEmb(c.headDim, c.ropeTheta) {
  for (int i = 0; i + 1 < c.numCodeGroups; ++i) codecEmbedding.emplace_back(c.vocabSize, embeddingWidth);
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c);
  register_module("codec_embedding", codecEmbedding);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array CodePredictorModel::operator()(const Array& x, const std::optional<Array>& positionIds,
                                     const std::optional<Array>& mask, KVCacheList* cache) {
  const int B = x.shape(0), L = x.shape(1);
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("The cache list needs one cache per code-predictor layer");
  const long long offset = cache && !cache->empty() ? cache->front()->offset() : 0;
  if (offset + L > std::numeric_limits<int>::max())
    throw std::invalid_argument("Code-predictor positions past 32-bit integers");
  const Array positions =
      positionIds ? *positionIds
                  : tensor::broadcast_to(
                        tensor::reshape(tensor::arange(static_cast<int>(offset),
                                                       static_cast<int>(offset + L)),
                                        {1, L}),
                        {B, L});
  const auto [cos, sin] = rotaryEmb(x, positions);
  Array h = x;
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, cos, sin, mask, cache ? cache->at(i).get() : nullptr);
  return norm(h);
}

KVCacheList CodePredictorModel::makeCache() const {
  KVCacheList caches;
  for (std::size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Qwen3TTSCodePredictor::Qwen3TTSCodePredictor(const Qwen3TTSTalkerCodePredictorConfig& c,
                                             int talkerHidden)
    : config(qwen3ttsCheckedPredictor(c)),
      numCodeGroups(c.numCodeGroups),
      talkerHiddenSize(talkerHidden),
      model(c, talkerHidden) {
  if (talkerHidden < 1) throw std::invalid_argument("The talker's hidden size must be positive");
  if (talkerHidden != c.hiddenSize) {
    projection = std::make_shared<nn::Linear>(talkerHidden, c.hiddenSize, nn::Linear::Bias::Yes);
    register_module("small_to_mtp_projection", projection);
  }
  for (int i = 0; i + 1 < c.numCodeGroups; ++i)
    lmHead.emplace_back(c.hiddenSize, c.vocabSize, nn::Linear::Bias::No);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

}  // namespace corvane
