#include "CorvaneTTS/Chatterbox/T3Model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/Chatterbox/ChatterboxLog.h"
#include "CorvaneTTS/Chatterbox/T3Sampling.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Fast.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

int narrowT3(std::int64_t v) { return static_cast<int>(v); }

nn::Linear::Bias biasIf(bool on) { return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No; }

}  // namespace

T3Llama3ScaledRoPE::T3Llama3ScaledRoPE(int dims_, const LlamaBackboneConfig& c) : dims(dims_) {
  float factor = 8, lo = 1, hi = 4, original = 8192;
  if (c.ropeScaling) {
    factor = c.ropeScaling->factor;
    lo = c.ropeScaling->lowFreqFactor;
    hi = c.ropeScaling->highFreqFactor;
    original = static_cast<float>(c.ropeScaling->originalMaxPositionEmbeddings);
  }
  const float lowWave = original / lo, highWave = original / hi;
  std::vector<float> f(dims / 2);
  for (int j = 0; j < dims / 2; ++j) {
    float freq = std::pow(c.ropeTheta, static_cast<float>(2 * j) / static_cast<float>(dims));
    const float wavelength = 6.2831855f * freq;
    if (wavelength > lowWave) freq *= factor;
    const float smooth = (original / wavelength - lo) / (hi - lo);
    const float smoothed = freq / ((1 - smooth) / factor + smooth);
    if (highWave < wavelength && wavelength < lowWave) freq = smoothed;
    f[j] = freq;
  }
  freqs_ = Array(f, {dims / 2});
}

Array T3Llama3ScaledRoPE::operator()(const Array& x, int offset) const {
  return tensor::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, freqs_);
}

T3Attention::T3Attention(const LlamaBackboneConfig& c)
    : scale(std::pow(static_cast<float>(c.headDim), -0.5f)),
      nHeads(narrowT3(c.numAttentionHeads)),
      nKVHeads(narrowT3(c.numKeyValueHeads)),
      headDim(narrowT3(c.headDim)),
      wq(narrowT3(c.hiddenSize), nHeads * headDim, biasIf(c.attentionBias)),
      wk(narrowT3(c.hiddenSize), nKVHeads * headDim, biasIf(c.attentionBias)),
      wv(narrowT3(c.hiddenSize), nKVHeads * headDim, biasIf(c.attentionBias)),
      wo(nHeads * headDim, narrowT3(c.hiddenSize), biasIf(c.attentionBias)),
      rope(headDim, c) {
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

Array T3Attention::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const int b = x.shape(0), l = x.shape(1);
  auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  Array q = heads((*wq)(x), nHeads), k = heads((*wk)(x), nKVHeads), v = heads((*wv)(x), nKVHeads);
  const int offset = cache ? narrowT3(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  const Array out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

T3MLP::T3MLP(const LlamaBackboneConfig& c)
    : gate(narrowT3(c.hiddenSize), narrowT3(c.intermediateSize), biasIf(c.mlpBias)),
      down(narrowT3(c.intermediateSize), narrowT3(c.hiddenSize), biasIf(c.mlpBias)),
      up(narrowT3(c.hiddenSize), narrowT3(c.intermediateSize), biasIf(c.mlpBias)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

Array T3MLP::operator()(const Array& x) { return (*down)(nn::silu((*gate)(x)) * (*up)(x)); }

T3TransformerBlock::T3TransformerBlock(const LlamaBackboneConfig& c)
    : attention(c),
      mlp(c),
      inputLayerNorm(narrowT3(c.hiddenSize), c.rmsNormEps),
      postAttentionLayerNorm(narrowT3(c.hiddenSize), c.rmsNormEps) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

Array T3TransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                     KVCache* cache) {
  const Array h = x + (*attention)((*inputLayerNorm)(x), mask, cache);
  return h + (*mlp)((*postAttentionLayerNorm)(h));
}

T3LlamaInner::T3LlamaInner(const LlamaBackboneConfig& c)
    : embedTokens(narrowT3(c.vocabSize), narrowT3(c.hiddenSize)),
      norm(narrowT3(c.hiddenSize), c.rmsNormEps) {
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(nn::make<T3TransformerBlock>(c));
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array T3LlamaInner::operator()(const Array& e, const std::vector<std::shared_ptr<KVCache>>& caches) {
  const KVCache* first = caches.empty() ? nullptr : caches.front().get();
  const AttentionMaskMode mask = createAttentionMask(e, first, std::nullopt, false);
  Array h = e;
  for (size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, mask, i < caches.size() ? caches[i].get() : nullptr);
  return (*norm)(h);
}

T3Model::T3Model(const T3Configuration& hp_, const ChatterboxSizes& sizes)
    : T3Base(hp_),
      llamaConfig(sizes.t3Backbone),
      dim(narrowT3(sizes.t3Backbone.hiddenSize)),
      tfmr(sizes.t3Backbone),
      condEnc(hp_, sizes),
      textEmb(narrowT3(hp_.textTokensDictSize), dim),
      speechEmb(narrowT3(hp_.speechTokensDictSize), dim),
      textPosEmb(narrowT3(hp_.maxTextTokens + 2), dim),
      speechPosEmb(narrowT3(hp_.maxSpeechTokens + 4), dim),
      textHead(dim, narrowT3(hp_.textTokensDictSize), nn::Linear::Bias::No),
      speechHead(dim, narrowT3(hp_.speechTokensDictSize), nn::Linear::Bias::No) {
  register_module("tfmr", tfmr);
  register_module("cond_enc", condEnc);
  register_module("text_emb", textEmb);
  register_module("speech_emb", speechEmb);
  register_module("text_pos_emb", textPosEmb);
  register_module("speech_pos_emb", speechPosEmb);
  register_module("text_head", textHead);
  register_module("speech_head", speechHead);
}

std::vector<std::shared_ptr<KVCache>> T3Model::makeCache() const {
  std::vector<std::shared_ptr<KVCache>> caches;
  for (int i = 0; i < numLayers(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Array T3Model::prepareConditioning(T3Cond& cond) {
  if (cond.condPromptSpeechTokens && !cond.condPromptSpeechEmb) {
    const Array tokens = fitPromptSpeechTokens(*cond.condPromptSpeechTokens, hp.speechTokensDictSize,
                                               speechPosEmb->seqLen);
    cond.condPromptSpeechEmb = (*speechEmb)(tokens) + (*speechPosEmb)(tokens);
  }
  return (*condEnc)(cond);
}

std::map<std::string, Array> T3Model::sanitize(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights) {
    std::string k = key;
    if (k.rfind("tfmr.model.", 0) == 0) k = "tfmr." + k.substr(11);
    if (k.rfind("tfmr.lm_head.", 0) == 0) continue;
    out.insert_or_assign(k, value);
  }
  return out;
}

Array T3Model::inference(T3Cond& t3Cond, const Array& textTokensIn, int maxNewTokens,
                         float temperature, float topP, float minP, float repetitionPenalty,
                         float cfgWeight) {
  using Clock = std::chrono::steady_clock;
  const Array textTokens = textTokensIn.ndim() == 1 ? tensor::expand_dims(textTokensIn, 0) : textTokensIn;
  const int t = textTokens.shape(1);
  if (t > textPosEmb->seqLen)
    throw AudioGenerationError::invalidInput(
        "Text of " + std::to_string(t) + " tokens exceeds the " +
        std::to_string(textPosEmb->seqLen) + " text positions of the model");
  // The speech table holds the start token and maxSpeechTokens + 3 drawn ones.
  maxNewTokens = std::clamp(maxNewTokens, 0, speechPosEmb->seqLen - 1);
  const int v = narrowT3(hp.speechTokensDictSize);
  Array cond = prepareConditioning(t3Cond);
  Array text = (*textEmb)(textTokens);
  if (hp.inputPosEmb && *hp.inputPosEmb == "learned") text = text + (*textPosEmb)(textTokens);
  const bool guidance = cfgWeight > 0;
  if (guidance) {
    const Array row = tensor::slice(text, {0, 0, 0}, {1, t, dim});
    text = tensor::concatenate({row, tensor::zeros_like(row)}, 0);
    cond = tensor::broadcast_to(tensor::slice(cond, {0, 0, 0}, {1, cond.shape(1), cond.shape(2)}),
                                {2, cond.shape(1), cond.shape(2)});
  }
  Array start = (*speechEmb)(Array({static_cast<int>(hp.startSpeechToken)}, {1, 1}, Dtype::Int32)) +
                speechPosEmb->getFixedEmbedding(0);
  if (guidance) start = tensor::concatenate({start, start}, 0);
  const auto caches = makeCache();
  Array hidden = (*tfmr)(tensor::concatenate({cond, text, start}, 1), caches);

  std::vector<int> tokens{static_cast<int>(hp.startSpeechToken)};
  chatterboxPrint("[T3-LLaMA] Starting generation (maxNewTokens=" + std::to_string(maxNewTokens) +
                  ", temp=" + chatterboxFloat(temperature) + ", topP=" + chatterboxFloat(topP) +
                  ", minP=" + chatterboxFloat(minP) + ", cfg=" + chatterboxFloat(cfgWeight) + ")");
  const auto t0 = Clock::now();
  auto elapsed = [&] {
    return chatterboxSeconds(std::chrono::duration<double>(Clock::now() - t0).count());
  };
  for (int i = 0; i < maxNewTokens; ++i) {
    if (kestro::currentTaskIsCancelled()) break;
    const int rows = hidden.shape(0), last = hidden.shape(1) - 1;
    Array logits = tensor::squeeze(
        (*speechHead)(tensor::slice(hidden, {0, last, 0}, {rows, last + 1, hidden.shape(2)})), 1);
    if (guidance && logits.shape(0) >= 2) {
      const Array c = tensor::slice(logits, {0, 0}, {1, v});
      const Array u = tensor::slice(logits, {1, 0}, {2, v});
      logits = c + Array(cfgWeight) * (c - u);
    } else {
      logits = tensor::slice(logits, {0, 0}, {1, v});
    }
    if (onStepLogits) onStepLogits(logits);
    if (repetitionPenalty != 1.0f) logits = applyRepetitionPenalty(logits, tokens, v, repetitionPenalty);
    const int next = sampleFromLogits(logits, 0, temperature, topP, minP).astype(Dtype::Int32).item<int>();
    if (next == hp.stopSpeechToken) {
      chatterboxPrint("[T3-LLaMA] EOS at step " + std::to_string(i) + "/" +
                      std::to_string(maxNewTokens) + " (" + std::to_string(tokens.size()) +
                      " tokens, " + elapsed() + "s)");
      tokens.push_back(next);
      break;
    }
    tokens.push_back(next);
    if (i > 0 && i % 100 == 0)
      chatterboxPrint("[T3-LLaMA] Step " + std::to_string(i) + "/" + std::to_string(maxNewTokens) +
                      " (" + std::to_string(tokens.size()) + " tokens, " + elapsed() + "s)");
    Array e = (*speechEmb)(Array({next}, {1, 1}, Dtype::Int32)) + speechPosEmb->getFixedEmbedding(i + 1);
    if (guidance) e = tensor::concatenate({e, e}, 0);
    hidden = (*tfmr)(e, caches);
  }
  const std::set<int> distinct(tokens.begin(), tokens.end());
  auto part = [&](bool head) {
    if (tokens.size() <= 10) return tokens;
    return head ? std::vector<int>(tokens.begin(), tokens.begin() + 10)
                : std::vector<int>(tokens.end() - 10, tokens.end());
  };
  chatterboxPrint("[T3-LLaMA] Generation complete: " + std::to_string(tokens.size()) + " tokens (" +
                  std::to_string(distinct.size()) + " unique) in " + elapsed() + "s");
  chatterboxPrint("[T3-LLaMA]   first10=" + chatterboxIntegers(part(true)) +
                  ", last10=" + chatterboxIntegers(part(false)));
  chatterboxPrint("[T3-LLaMA]   stopToken=" + std::to_string(hp.stopSpeechToken) +
                  ", startToken=" + std::to_string(hp.startSpeechToken));
  return Array(tokens, {1, static_cast<int>(tokens.size())}, Dtype::Int32);
}

}  // namespace corvane
