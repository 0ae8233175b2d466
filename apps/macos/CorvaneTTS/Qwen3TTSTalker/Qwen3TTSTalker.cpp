#include "CorvaneTTS/Qwen3TTSTalker/Qwen3TTSTalker.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSSampler.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

nn::Linear::Bias qwen3ttsTalkerBias(bool yes) {
  return yes ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}

const Qwen3TTSTalkerConfig& qwen3ttsCheckedTalker(const Qwen3TTSTalkerConfig& c) {
  c.validate();
  return c;
}

}  // namespace

Array applyInterleavedMRoPE(const Array& freqs, const std::vector<int>& section) {
  if (section.size() < 3)
    throw std::invalid_argument("The mrope section needs at least three entries");
  if (freqs.ndim() != 4 || freqs.shape(0) != 3)
    throw std::invalid_argument("Interleaved rotary frequencies must be [3, B, L, n]");
  const int n = freqs.shape(-1);
  std::vector<bool> height(n), width(n);
  for (int i = 0; i < n; ++i) {
    height[i] = i % 3 == 1 && i < 3 * section[1];
    width[i] = i % 3 == 2 && i < 3 * section[2];
  }
  const Array h = Array(height, {1, 1, n}), w = Array(width, {1, 1, n});
  const Array t = tensor::take(freqs, 0, 0), hh = tensor::take(freqs, 1, 0),
              ww = tensor::take(freqs, 2, 0);
  return tensor::where(w, ww, tensor::where(h, hh, t));
}

TalkerRotaryEmbedding::TalkerRotaryEmbedding(const Qwen3TTSTalkerConfig& c)
    : dim(c.headDim),
      maxPositionEmbeddings(c.maxPositionEmbeddings),
      base(c.ropeTheta),
      mropeSection(c.mropeSection()),
      invFreq(rotaryInverseFrequencies(c.headDim, c.ropeTheta)) {}

std::pair<Array, Array> TalkerRotaryEmbedding::operator()(const Array& x,
                                                          const Array& positionIds) const {
  Array positions = positionIds;
  if (positions.ndim() == 2)
    positions = tensor::broadcast_to(tensor::expand_dims(positions, 0),
                                     {3, positions.shape(0), positions.shape(1)});
  if (positions.ndim() != 3 || positions.shape(0) != 3)
    throw std::invalid_argument("Talker position ids must be [B, L] or [3, B, L]");
  const int B = positions.shape(1), L = positions.shape(2), n = invFreq.shape(0);
  const Array inv = tensor::broadcast_to(tensor::reshape(invFreq, {1, 1, n, 1}), {3, B, n, 1});
  const Array pos = tensor::reshape(tensor::astype(positions, tensor::Dtype::Float32), {3, B, 1, L});
  const Array freqs = tensor::swapaxes(tensor::matmul(inv, pos), 2, 3);
  const Array selected = applyInterleavedMRoPE(freqs, mropeSection);
  const Array emb = tensor::concatenate({selected, selected}, -1);
  return {tensor::astype(tensor::cos(emb), x.dtype()), tensor::astype(tensor::sin(emb), x.dtype())};
}

TalkerAttention::TalkerAttention(const Qwen3TTSTalkerConfig& c)
    : numHeads(c.numAttentionHeads),
      numKvHeads(c.numKeyValueHeads),
      headDim(c.headDim),
      scale(static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))),
      qProj(c.hiddenSize, c.numAttentionHeads * c.headDim, qwen3ttsTalkerBias(c.attentionBias)),
      kProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, qwen3ttsTalkerBias(c.attentionBias)),
      vProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, qwen3ttsTalkerBias(c.attentionBias)),
      oProj(c.numAttentionHeads * c.headDim, c.hiddenSize, qwen3ttsTalkerBias(c.attentionBias)),
      qNorm(c.headDim, c.rmsNormEps),
      kNorm(c.headDim, c.rmsNormEps) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array TalkerAttention::operator()(const Array& x, const Array& cos, const Array& sin,
                                  const std::optional<Array>& mask, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  Array q = tensor::transpose(qNorm(tensor::reshape(qProj(x), {B, L, numHeads, headDim})),
                              {0, 2, 1, 3});
  Array k = tensor::transpose(kNorm(tensor::reshape(kProj(x), {B, L, numKvHeads, headDim})),
                              {0, 2, 1, 3});
  Array v = tensor::transpose(tensor::reshape(vProj(x), {B, L, numKvHeads, headDim}), {0, 2, 1, 3});
  std::tie(q, k) = applyRotaryPosEmb(q, k, cos, sin);
  if (cache) std::tie(k, v) = cache->update(k, v);
  // The checkpoint's additive causal mask underflows to zero weight above the diagonal, which
  // the causal kind gives without an [L, L] array; it also stays right on top of a cache.
  tensor::fast::AttentionMask kind;
  if (mask)
    kind = tensor::fast::AttentionMask(*mask);
  else if (L >= 2)
    kind = tensor::fast::AttentionMask::causal();
  Array o = tensor::fast::scaled_dot_product_attention(q, k, v, scale, kind);
  return oProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
}

TalkerMLP::TalkerMLP(const Qwen3TTSTalkerConfig& c)
    : gateProj(c.hiddenSize, c.intermediateSize, nn::Linear::Bias::No),
      upProj(c.hiddenSize, c.intermediateSize, nn::Linear::Bias::No),
      downProj(c.intermediateSize, c.hiddenSize, nn::Linear::Bias::No) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array TalkerMLP::operator()(const Array& x) {
  return downProj(compiledSiLUGate()(gateProj(x), upProj(x)));
}

ResizeMLP::ResizeMLP(int inputSize, int innerSize, int outputSize)
    : fc1(inputSize, innerSize, nn::Linear::Bias::Yes),
      fc2(innerSize, outputSize, nn::Linear::Bias::Yes) {
  register_module("linear_fc1", fc1);
  register_module("linear_fc2", fc2);
}

Array ResizeMLP::operator()(const Array& x) { return fc2(nn::silu(fc1(x))); }

TalkerDecoderLayer::TalkerDecoderLayer(const Qwen3TTSTalkerConfig& c)
    : selfAttn(c),
      mlp(c),
      inputLayernorm(c.hiddenSize, c.rmsNormEps),
      postAttentionLayernorm(c.hiddenSize, c.rmsNormEps) {
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayernorm);
  register_module("post_attention_layernorm", postAttentionLayernorm);
}

Array TalkerDecoderLayer::operator()(const Array& x, const Array& cos, const Array& sin,
                                     const std::optional<Array>& mask, KVCache* cache) {
  const Array h = x + selfAttn(inputLayernorm(x), cos, sin, mask, cache);
  return h + mlp(postAttentionLayernorm(h));
}

Qwen3TTSTalkerModel::Qwen3TTSTalkerModel(const Qwen3TTSTalkerConfig& c)
    : config(qwen3ttsCheckedTalker(c)),
      codecEmbedding(c.vocabSize, c.hiddenSize),
      textEmbedding(c.textVocabSize, c.textHiddenSize),
      norm(c.hiddenSize, c.rmsNormEps),
      rotaryEmb(c) {
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c);
  register_module("codec_embedding", codecEmbedding);
  register_module("text_embedding", textEmbedding);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array Qwen3TTSTalkerModel::operator()(const Array& embeds, const std::optional<Array>& positionIds,
                                      const std::optional<Array>& mask, KVCacheList* cache) {
  const int B = embeds.shape(0), L = embeds.shape(1);
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("The cache list needs one cache per talker layer");
  const long long offset = cache && !cache->empty() ? cache->front()->offset() : 0;
  if (offset + L > std::numeric_limits<int>::max())
    throw std::invalid_argument("Talker positions past 32-bit integers");
  Array positions = positionIds ? *positionIds
                                : tensor::broadcast_to(
                                      tensor::reshape(tensor::arange(static_cast<int>(offset),
                                                                     static_cast<int>(offset + L)),
                                                      {1, 1, L}),
                                      {3, B, L});
  const auto [cos, sin] = rotaryEmb(embeds, positions);
  Array h = embeds;
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, cos, sin, mask, cache ? cache->at(i).get() : nullptr);
  return norm(h);
}

KVCacheList Qwen3TTSTalkerModel::makeCache() const {
  KVCacheList caches;
  for (std::size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Qwen3TTSTalkerForConditionalGeneration::Qwen3TTSTalkerForConditionalGeneration(
    const Qwen3TTSTalkerConfig& c)
    : config(qwen3ttsCheckedTalker(c)),
      model(c),
      textProjection(c.textHiddenSize, c.textHiddenSize, c.hiddenSize),
      codecHead(c.hiddenSize, c.vocabSize, nn::Linear::Bias::No),
      codePredictor(c.codePredictorOrDefault(), c.hiddenSize) {
  register_module("model", model);
  register_module("text_projection", textProjection);
  register_module("codec_head", codecHead);
  register_module("code_predictor", codePredictor);
}

std::map<std::string, Array> Qwen3TTSTalkerForConditionalGeneration::sanitize(
    const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights)
    if (key.starts_with("talker.")) out.emplace(key.substr(7), value);
  return out;
}

namespace qwen3tts {

Array predictFrameCodes(Qwen3TTSTalkerForConditionalGeneration& talker, const Array& hidden,
                        const Array& c0, KVCacheList& caches, const CodecSampling& sampling,
                        std::vector<Array>* groupLogits) {
  auto& predictor = *talker.codePredictor;
  auto& model = *predictor.model;
  for (auto& cache : caches) cache->trim(cache->offset());
  std::vector<Array> codes{tensor::astype(c0, tensor::Dtype::Int32)};
  Array e = tensor::concatenate({hidden, (*talker.model->codecEmbedding)(codes.back())}, 1);
  for (int j = 0; j + 1 < talker.config.numCodeGroups; ++j) {
    const Array x = predictor.projection ? predictor.projection(e) : e;
    const Array h = model(x, std::nullopt, std::nullopt, &caches);
    const Array logits = predictor.lmHead[j](h);
    if (groupLogits) {
      const int L = logits.shape(1), V = logits.shape(2);
      groupLogits->push_back(tensor::reshape(tensor::slice(logits, {0, L - 1, 0}, {1, L, V}), {1, V}));
    }
    const Array code = tensor::astype(
        sampleCodecToken(logits, sampling.topK, std::nullopt, std::nullopt, std::nullopt,
                         sampling.temperature, sampling.topP, 1.0f, sampling.minP),
        tensor::Dtype::Int32);
    codes.push_back(tensor::reshape(code, {1, 1}));
    e = model.codecEmbedding[j](codes.back());
  }
  return tensor::concatenate(codes, 1);
}

Array frameEmbedding(Qwen3TTSTalkerForConditionalGeneration& talker, const Array& codes) {
  auto& model = *talker.codePredictor->model;
  const int G = codes.shape(1);
  Array sum = (*talker.model->codecEmbedding)(tensor::slice(codes, {0, 0}, {1, 1}));
  for (int i = 1; i < G; ++i)
    sum = sum + model.codecEmbedding[i - 1](tensor::slice(codes, {0, i}, {1, i + 1}));
  return sum;
}

}  // namespace qwen3tts
}  // namespace corvane
