#include "CorvaneTTS/Audio8/Audio8FalconSlowStack.h"

#include <cmath>

#include "CorvaneCore/KVCache/ArraysCache.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CacheList.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/LanguageModel/Mamba2Scan.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {
nn::Linear::Bias audio8Bias(bool on) { return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No; }
}  // namespace

Array audio8SiluGate(const Array& a, const Array& b) { return nn::silu(a) * b; }

Audio8FalconAttention::Audio8FalconAttention(const Audio8Config& c)
    : qProj(static_cast<int>(c.dim), static_cast<int>(c.nHead * c.headDim),
            audio8Bias(c.attentionBias)),
      kProj(static_cast<int>(c.dim), static_cast<int>(c.nLocalHeads * c.headDim),
            audio8Bias(c.attentionBias)),
      vProj(static_cast<int>(c.dim), static_cast<int>(c.nLocalHeads * c.headDim),
            audio8Bias(c.attentionBias)),
      oProj(static_cast<int>(c.nHead * c.headDim), static_cast<int>(c.dim),
            audio8Bias(c.attentionBias)),
      rope(static_cast<int>(c.headDim), false, c.ropeBase, 1.0f),
      heads(static_cast<int>(c.nHead)),
      kvHeads(static_cast<int>(c.nLocalHeads)),
      headDim(static_cast<int>(c.headDim)) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
}

Array Audio8FalconAttention::operator()(const Array& x, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  const auto split = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  const Array q = rope(split(qProj(x), heads), offset);
  const Array k = rope(split(kProj(x), kvHeads), offset);
  const Array v = split(vProj(x), kvHeads);
  // Causal after `offset` cached keys: query i sees keys up to offset + i. The fused causal
  // mode aligns the last query with the last key, which is the same rule.
  const AttentionMaskMode mask = L == 1 ? AttentionMaskMode::none() : AttentionMaskMode::causal();
  const Array o = attentionWithCacheUpdate(q, k, v, cache,
                                           1.0f / std::sqrt(static_cast<float>(headDim)), mask);
  return oProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, heads * headDim}));
}

Audio8FalconMixer::Audio8FalconMixer(const Audio8Config& c)
    : inner(static_cast<int>(c.mambaDSSM)),
      stateSize(static_cast<int>(c.mambaDState)),
      groups(static_cast<int>(c.mambaNGroups)),
      heads(static_cast<int>(c.mambaNHeads)),
      headDim(static_cast<int>(c.mambaDHead)),
      kernelSize(static_cast<int>(c.mambaDConv)),
      convDim(inner + 2 * groups * stateSize),
      normBeforeGate(c.mambaNormBeforeGate),
      inProj(static_cast<int>(c.dim), inner + convDim + heads, audio8Bias(c.mambaProjBias)),
      outProj(inner, static_cast<int>(c.dim), audio8Bias(c.projectorsBias)),
      conv1d(convDim, convDim, kernelSize, 1, 0, 1, convDim,
             c.mambaConvBias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No),
      A_log(tensor::log(tensor::arange(1.0, heads + 1.0, 1.0, tensor::float32))),
      D(tensor::ones({heads})),
      dt_bias(tensor::ones({heads})) {
  if (c.mambaRMSNorm) norm = nn::make<nn::RMSNorm>(inner, c.normEps);
  register_module("in_proj", inProj);
  register_module("out_proj", outProj);
  register_module("conv1d", conv1d);
  register_parameter("A_log", A_log);
  register_parameter("D", D);
  register_parameter("dt_bias", dt_bias);
  register_module("norm", norm);
}

Array Audio8FalconMixer::operator()(const Array& x, ArraysCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const auto parts = tensor::split(inProj(x), {inner, inner + convDim}, -1);
  const Array& z = parts[0];
  const Array& xBC = parts[1];
  const Array& dt = parts[2];

  std::optional<Array> previous;
  if (cache) previous = (*cache)[0];
  const Array state =
      previous ? *previous : tensor::zeros({B, kernelSize - 1, convDim}, x.dtype());
  const Array window = tensor::concatenate({state, xBC}, 1);
  if (cache) {
    cache->set(0, tensor::slice(window, {0, L, 0}, {B, L + kernelSize - 1, convDim}));
  }
  const Array u = nn::silu(conv1d(window));
  const auto us = tensor::split(u, {inner, inner + groups * stateSize}, -1);
  const Array xs = tensor::reshape(us[0], {B, L, heads, headDim});
  const Array bm = tensor::reshape(us[1], {B, L, groups, stateSize});
  const Array cm = tensor::reshape(us[2], {B, L, groups, stateSize});
  std::optional<Array> ssmState;
  if (cache) ssmState = (*cache)[1];
  auto [y, next] = Mamba2Scan::run(xs, A_log, bm, cm, D, dt, dt_bias, ssmState, 0.0f,
                                   std::numeric_limits<float>::infinity());
  if (cache) {
    cache->set(1, next);
    cache->advance(L);
  }
  const Array flat = tensor::reshape(y, {B, L, inner});
  Array g = flat;
  if (norm && normBeforeGate) {
    g = audio8SiluGate(z, (*norm)(flat));
  } else {
    g = audio8SiluGate(z, flat);
    if (norm) g = (*norm)(g);
  }
  return outProj(g);
}

Audio8FalconMLP::Audio8FalconMLP(const Audio8Config& c)
    : gateProj(static_cast<int>(c.dim), static_cast<int>(c.intermediateSize),
               audio8Bias(c.mlpBias)),
      upProj(static_cast<int>(c.dim), static_cast<int>(c.intermediateSize), audio8Bias(c.mlpBias)),
      downProj(static_cast<int>(c.intermediateSize), static_cast<int>(c.dim),
               audio8Bias(c.mlpBias)) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array Audio8FalconMLP::operator()(const Array& x) {
  return downProj(audio8SiluGate(gateProj(x), upProj(x)));
}

Audio8FalconBlock::Audio8FalconBlock(const Audio8Config& c)
    : mamba(c),
      selfAttn(c),
      feedForward(c),
      inputLayernorm(static_cast<int>(c.dim), c.normEps),
      preFFLayernorm(static_cast<int>(c.dim), c.normEps) {
  register_module("mamba", mamba);
  register_module("self_attn", selfAttn);
  register_module("feed_forward", feedForward);
  register_module("input_layernorm", inputLayernorm);
  register_module("pre_ff_layernorm", preFFLayernorm);
}

Array Audio8FalconBlock::operator()(const Array& x, KVCache* cache) {
  auto* list = dynamic_cast<CacheList*>(cache);
  ArraysCache* mixerCache = list ? dynamic_cast<ArraysCache*>((*list)[0].get()) : nullptr;
  KVCache* attentionCache = list ? (*list)[1].get() : nullptr;
  const Array n = (*inputLayernorm)(x);
  const Array m = (*mamba)(n, mixerCache);
  const Array a = (*selfAttn)(n, attentionCache);
  const Array r = x + m + a;
  return r + (*feedForward)((*preFFLayernorm)(r));
}

Audio8FalconSlowStack::Audio8FalconSlowStack(const Audio8Config& c)
    : embedTokens(static_cast<int>(c.vocabSize), static_cast<int>(c.dim)),
      finalLayernorm(static_cast<int>(c.dim), c.normEps),
      embeddingMultiplier(c.embeddingMultiplier) {
  for (std::int64_t i = 0; i < c.nLayer; ++i) layers.emplace_back(c);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("final_layernorm", finalLayernorm);
}

Array Audio8FalconSlowStack::operator()(const Array& x, const KVCacheList* caches) {
  Array h = x * Array(embeddingMultiplier);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, caches && i < caches->size() ? caches->at(i).get() : nullptr);
  return (*finalLayernorm)(h);
}

}  // namespace corvane
