#include "CorvaneTTS/Chatterbox/T3GPT2Model.h"

#include <chrono>
#include <cmath>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/Chatterbox/ChatterboxLog.h"
#include "CorvaneTTS/Chatterbox/T3Sampling.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {
int narrowGPT2(std::int64_t v) { return static_cast<int>(v); }
}  // namespace

T3GPT2Attention::T3GPT2Attention(const GPT2BackboneConfig& c)
    : nHead(narrowGPT2(c.nHead)),
      headDim(narrowGPT2(c.headDim())),
      scale(std::pow(static_cast<float>(c.headDim()), -0.5f)),
      cAttn(narrowGPT2(c.hiddenSize), narrowGPT2(3 * c.hiddenSize)),
      cProj(narrowGPT2(c.hiddenSize), narrowGPT2(c.hiddenSize)) {
  register_module("c_attn", cAttn);
  register_module("c_proj", cProj);
}

Array T3GPT2Attention::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const int b = x.shape(0), l = x.shape(1), a = nHead * headDim;
  const Array qkv = (*cAttn)(x);
  auto part = [&](int i) {
    const Array p = tensor::slice(qkv, {0, 0, i * a}, {b, l, (i + 1) * a});
    return tensor::transpose(tensor::reshape(p, {b, l, nHead, headDim}), {0, 2, 1, 3});
  };
  const Array out = attentionWithCacheUpdate(part(0), part(1), part(2), cache, scale, mask);
  return (*cProj)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

T3GPT2MLP::T3GPT2MLP(const GPT2BackboneConfig& c)
    : cFc(narrowGPT2(c.hiddenSize), narrowGPT2(c.intermediateSize())),
      cProj(narrowGPT2(c.intermediateSize()), narrowGPT2(c.hiddenSize)) {
  register_module("c_fc", cFc);
  register_module("c_proj", cProj);
}

Array T3GPT2MLP::operator()(const Array& x) { return (*cProj)(nn::gelu_approx((*cFc)(x))); }

T3GPT2Block::T3GPT2Block(const GPT2BackboneConfig& c)
    : ln1(narrowGPT2(c.hiddenSize), c.layerNormEpsilon),
      attention(c),
      ln2(narrowGPT2(c.hiddenSize), c.layerNormEpsilon),
      mlp(c) {
  register_module("ln_1", ln1);
  register_module("attn", attention);
  register_module("ln_2", ln2);
  register_module("mlp", mlp);
}

Array T3GPT2Block::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const Array h = x + (*attention)((*ln1)(x), mask, cache);
  return h + (*mlp)((*ln2)(h));
}

T3GPT2Inner::T3GPT2Inner(const GPT2BackboneConfig& c)
    : wte(narrowGPT2(c.vocabSize), narrowGPT2(c.hiddenSize)),
      wpe(narrowGPT2(c.nCtx), narrowGPT2(c.hiddenSize)),
      lnF(narrowGPT2(c.hiddenSize), c.layerNormEpsilon) {
  for (std::int64_t i = 0; i < c.nLayer; ++i) h.push_back(nn::make<T3GPT2Block>(c));
  register_module("wte", wte);
  register_module("wpe", wpe);
  register_module("h", h);
  register_module("ln_f", lnF);
}

Array T3GPT2Inner::operator()(const Array& x, const std::vector<std::shared_ptr<KVCache>>& caches) {
  const KVCache* first = caches.empty() ? nullptr : caches.front().get();
  const int offset = first ? narrowGPT2(first->offset()) : 0;
  const int l = x.shape(1);
  if (offset + l > wpe->weight.shape(0))
    throw AudioGenerationError::invalidInput(
        "Sequence of " + std::to_string(offset + l) + " positions exceeds the " +
        std::to_string(wpe->weight.shape(0)) + " positions of the model");
  const Array positions = tensor::arange(offset, offset + l).astype(Dtype::Int32);
  const Array summed = x + tensor::expand_dims((*wpe)(positions), 0);
  const AttentionMaskMode mask = createAttentionMask(summed, first, std::nullopt, false);
  Array out = summed;
  for (size_t i = 0; i < h.size(); ++i) out = h[i](out, mask, i < caches.size() ? caches[i].get() : nullptr);
  return (*lnF)(out);
}

T3GPT2Model::T3GPT2Model(const T3Configuration& hp_, const GPT2BackboneConfig& g,
                         const ChatterboxSizes& sizes)
    : T3Base(hp_),
      gpt2Config(g),
      dim(narrowGPT2(g.hiddenSize)),
      tfmr(g),
      condEnc(hp_, sizes),
      textEmb(narrowGPT2(hp_.textTokensDictSize), dim),
      speechEmb(narrowGPT2(hp_.speechTokensDictSize), dim),
      speechPosEmb(narrowGPT2(hp_.maxSpeechTokens + 4), dim),
      textHead(dim, narrowGPT2(hp_.textTokensDictSize), nn::Linear::Bias::No),
      speechHead(dim, narrowGPT2(hp_.speechTokensDictSize), nn::Linear::Bias::Yes) {
  if (hp.inputPosEmb && *hp.inputPosEmb == "learned")
    textPosEmb = nn::make<LearnedPositionEmbeddings>(narrowGPT2(hp.maxTextTokens + 2), dim);
  register_module("tfmr", tfmr);
  register_module("cond_enc", condEnc);
  register_module("text_emb", textEmb);
  register_module("speech_emb", speechEmb);
  register_module("text_pos_emb", textPosEmb);
  register_module("speech_pos_emb", speechPosEmb);
  register_module("text_head", textHead);
  register_module("speech_head", speechHead);
}

std::vector<std::shared_ptr<KVCache>> T3GPT2Model::makeCache() const {
  std::vector<std::shared_ptr<KVCache>> caches;
  for (int i = 0; i < numLayers(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Array T3GPT2Model::prepareConditioning(T3Cond& cond) {
  if (cond.condPromptSpeechTokens && !cond.condPromptSpeechEmb)
    cond.condPromptSpeechEmb =
        (*speechEmb)(fitPromptSpeechTokens(*cond.condPromptSpeechTokens, hp.speechTokensDictSize, -1));
  return (*condEnc)(cond);
}

Array T3GPT2Model::inference(T3Cond& t3Cond, const Array& textTokensIn, int maxNewTokens,
                             float temperature, int topK, float topP, float repetitionPenalty) {
  using Clock = std::chrono::steady_clock;
  const Array textTokens = textTokensIn.ndim() == 1 ? tensor::expand_dims(textTokensIn, 0) : textTokensIn;
  const int t = textTokens.shape(1);
  if (textPosEmb && t > textPosEmb->seqLen)
    throw AudioGenerationError::invalidInput(
        "Text of " + std::to_string(t) + " tokens exceeds the " +
        std::to_string(textPosEmb->seqLen) + " text positions of the model");
  const int v = narrowGPT2(hp.speechTokensDictSize);
  const Array cond = prepareConditioning(t3Cond);
  Array text = (*textEmb)(textTokens);
  if (textPosEmb) text = text + (*textPosEmb)(textTokens);
  const Array start = (*speechEmb)(Array({static_cast<int>(hp.startSpeechToken)}, {1, 1}, Dtype::Int32));
  const Array input = tensor::concatenate({cond, text, start}, 1);
  const int nCtx = tfmr->wpe->weight.shape(0);
  const int prompt = input.shape(1);
  if (prompt > nCtx)
    throw AudioGenerationError::invalidInput("Prompt of " + std::to_string(prompt) +
                                             " positions exceeds the " + std::to_string(nCtx) +
                                             " positions of the model");
  // Every drawn token but the last is fed back, one position each.
  maxNewTokens = std::max(0, std::min(maxNewTokens, nCtx - prompt + 1));
  const auto caches = makeCache();
  Array hidden = (*tfmr)(input, caches);
  auto lastLogits = [&](const Array& hs) {
    const int last = hs.shape(1) - 1;
    return (*speechHead)(tensor::slice(hs, {0, last, 0}, {hs.shape(0), last + 1, hs.shape(2)}));
  };
  Array logits = lastLogits(hidden);
  chatterboxPrint("[T3-Turbo] Starting generation (maxNewTokens=" + std::to_string(maxNewTokens) +
                  ", temp=" + chatterboxFloat(temperature) + ", topK=" + std::to_string(topK) +
                  ", topP=" + chatterboxFloat(topP) + ")");
  const auto t0 = Clock::now();
  auto elapsed = [&] {
    return chatterboxSeconds(std::chrono::duration<double>(Clock::now() - t0).count());
  };
  std::vector<int> tokens;
  for (int i = 0; i < maxNewTokens; ++i) {
    if (kestro::currentTaskIsCancelled()) break;
    Array l = tensor::squeeze(logits, 1);
    if (onStepLogits) onStepLogits(l);
    if (repetitionPenalty != 1.0f && !tokens.empty())
      l = applyRepetitionPenalty(l, tokens, v, repetitionPenalty);
    const int next = sampleFromLogits(l, topK, temperature, topP, 0.0f).astype(Dtype::Int32).item<int>();
    if (next == hp.stopSpeechToken) {
      chatterboxPrint("[T3-Turbo] EOS at step " + std::to_string(i) + "/" +
                      std::to_string(maxNewTokens) + " (" + std::to_string(tokens.size()) +
                      " tokens, " + elapsed() + "s)");
      break;
    }
    tokens.push_back(next);
    if (i > 0 && i % 100 == 0)
      chatterboxPrint("[T3-Turbo] Step " + std::to_string(i) + "/" + std::to_string(maxNewTokens) +
                      " (" + std::to_string(tokens.size()) + " tokens, " + elapsed() + "s)");
    if (i + 1 == maxNewTokens) break;  // the last token is never fed back
    hidden = (*tfmr)((*speechEmb)(Array({next}, {1, 1}, Dtype::Int32)), caches);
    logits = lastLogits(hidden);
  }
  chatterboxPrint("[T3-Turbo] Generation complete: " + std::to_string(tokens.size()) +
                  " tokens in " + elapsed() + "s");
  return Array(tokens, {1, static_cast<int>(tokens.size())}, Dtype::Int32);
}

}  // namespace corvane
