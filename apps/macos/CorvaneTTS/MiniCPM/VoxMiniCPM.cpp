#include "CorvaneTTS/MiniCPM/VoxMiniCPM.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "CorvaneCodecs/SNAC/Layers.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

VoxRMSNorm::VoxRMSNorm(int size, float e) : weight(tensor::ones({size})), eps(e) {
  register_parameter("weight", weight);
}

Array VoxRMSNorm::operator()(const Array& x) {
  return tensor::fast::rms_norm(x, weight, eps);
}

VoxCPMLongRoPE::VoxCPMLongRoPE(const VoxCPM2LMConfig& c)
    : dim(c.headDim()),
      base(c.ropeTheta),
      maxPositionEmbeddings(c.maxPositionEmbeddings),
      originalMaxPositionEmbeddings(c.originalMaxPositionEmbeddings),
      shortFactor(Array(c.ropeShortFactor, {static_cast<int>(c.ropeShortFactor.size())})),
      longFactor(Array(c.ropeLongFactor, {static_cast<int>(c.ropeLongFactor.size())})),
      scalingFactor(1.0f) {
  const int h = dim / 2;
  std::vector<float> inv(static_cast<std::size_t>(h));
  for (int i = 0; i < h; ++i)
    inv[static_cast<std::size_t>(i)] =
        1.0f / std::pow(base, static_cast<float>(i) / static_cast<float>(h));
  invFreq = Array(inv, {h});
  const float scale =
      static_cast<float>(maxPositionEmbeddings) / static_cast<float>(originalMaxPositionEmbeddings);
  if (scale > 1.0f)
    scalingFactor = std::sqrt(
        1.0f + std::log(scale) / std::log(static_cast<float>(originalMaxPositionEmbeddings)));
  register_parameter("invFreq", invFreq);
  register_parameter("shortFactor", shortFactor);
  register_parameter("longFactor", longFactor);
}

std::pair<Array, Array> VoxCPMLongRoPE::operator()(const std::vector<int>& positions) {
  const int n = *std::max_element(positions.begin(), positions.end()) + 1;
  const Array& factors = n > originalMaxPositionEmbeddings ? longFactor : shortFactor;
  const Array t = tensor::reshape(tensor::arange(0.0, static_cast<double>(n), 1.0), {n, 1});
  const Array freqs = t * tensor::reshape(tensor::reciprocal(factors) * invFreq, {1, -1});
  const Array emb = tensor::concatenate({freqs, freqs}, -1);
  const Array rows(positions, {static_cast<int>(positions.size())}, tensor::int32);
  const Array cos = tensor::take(tensor::cos(emb) * scalingFactor, rows, 0);
  const Array sin = tensor::take(tensor::sin(emb) * scalingFactor, rows, 0);
  return {cos, sin};
}

VoxAttention::VoxAttention(const VoxCPM2LMConfig& c)
    : numHeads(c.numAttentionHeads),
      numKVHeads(c.numKeyValueHeads),
      headDim(c.headDim()),
      qProj(c.hiddenSize, c.numAttentionHeads * c.headDim(), nn::Linear::Bias::No),
      kProj(c.hiddenSize, c.numKeyValueHeads * c.headDim(), nn::Linear::Bias::No),
      vProj(c.hiddenSize, c.numKeyValueHeads * c.headDim(), nn::Linear::Bias::No),
      oProj(c.numAttentionHeads * c.headDim(), c.hiddenSize, nn::Linear::Bias::No) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
}

VoxAttention::Result VoxAttention::operator()(const Array& x, const std::optional<Array>& cos,
                                              const std::optional<Array>& sin,
                                              const std::optional<Array>& mask, bool causal,
                                              const std::pair<Array, Array>* cached) {
  const int B = x.shape(0), L = x.shape(1);
  Array q = tensor::reshape(qProj(x), {B, L, numHeads, headDim});
  Array k = tensor::reshape(kProj(x), {B, L, numKVHeads, headDim});
  Array v = tensor::reshape(vProj(x), {B, L, numKVHeads, headDim});
  if (cos && sin) {
    const Array c = tensor::expand_dims(*cos, 2), s = tensor::expand_dims(*sin, 2);
    q = q * c + snac::rotateHalf(q) * s;
    k = k * c + snac::rotateHalf(k) * s;
  }
  if (cached) {
    k = tensor::concatenate({cached->first, k}, 1);
    v = tensor::concatenate({cached->second, v}, 1);
  }
  tensor::fast::AttentionMask m;
  if (mask)
    m = tensor::fast::AttentionMask(*mask);
  else if (causal)
    m = tensor::fast::AttentionMask::causal();
  const Array o = tensor::fast::scaled_dot_product_attention(
      tensor::transpose(q, {0, 2, 1, 3}), tensor::transpose(k, {0, 2, 1, 3}),
      tensor::transpose(v, {0, 2, 1, 3}), 1.0f / std::sqrt(static_cast<float>(headDim)), m);
  const Array out =
      oProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, numHeads * headDim}));
  return {out, k, v};
}

VoxMLP::VoxMLP(int hidden, int intermediate)
    : gateProj(hidden, intermediate, nn::Linear::Bias::No),
      upProj(hidden, intermediate, nn::Linear::Bias::No),
      downProj(intermediate, hidden, nn::Linear::Bias::No) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array VoxMLP::operator()(const Array& x) {
  return downProj(nn::silu(gateProj(x)) * upProj(x));
}

VoxMiniCPMDecoderLayer::VoxMiniCPMDecoderLayer(const VoxCPM2LMConfig& c)
    : selfAttn(c),
      mlp(c.hiddenSize, c.intermediateSize),
      inputLayernorm(c.hiddenSize, c.rmsNormEps),
      postAttentionLayernorm(c.hiddenSize, c.rmsNormEps),
      scaleDepth(c.scaleDepth),
      numHiddenLayers(c.numHiddenLayers),
      useMup(c.useMup) {
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayernorm);
  register_module("post_attention_layernorm", postAttentionLayernorm);
}

VoxMiniCPMModel::VoxMiniCPMModel(const VoxCPM2LMConfig& c)
    : config(c), norm(c.hiddenSize, c.rmsNormEps) {
  if (c.vocabSize >= 1) embedTokens = nn::make<nn::Embedding>(c.vocabSize, c.hiddenSize);
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c);
  if (!c.noRope) rope = nn::make<VoxCPMLongRoPE>(c);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
  register_module("rope", rope);
}

VoxMiniCPMModel::Output VoxMiniCPMModel::operator()(const Array& inputsEmbeds,
                                                    const VoxKeyValueMemory* cache, bool isCausal) {
  return (*this)(inputsEmbeds, std::nullopt, std::nullopt, cache, isCausal);
}

VoxMiniCPMModel::Output VoxMiniCPMModel::operator()(const std::optional<Array>& inputsEmbeds,
                                                    const std::optional<Array>& inputIds,
                                                    const std::optional<Array>& mask,
                                                    const VoxKeyValueMemory* cache, bool isCausal) {
  Array h = inputsEmbeds ? *inputsEmbeds : Array();
  if (!inputsEmbeds) {
    if (!inputIds || !embedTokens)
      throw std::logic_error("MiniCPMModel requires either inputsEmbeds or inputIds");
    h = (*embedTokens)(*inputIds);
  }
  const int L = h.shape(1);
  const int offset = cache && !cache->empty() ? (*cache)[0].first.shape(1) : 0;
  std::optional<Array> cos, sin;
  if (rope) {
    std::vector<int> positions(static_cast<std::size_t>(L));
    for (int i = 0; i < L; ++i) positions[static_cast<std::size_t>(i)] = offset + i;
    auto [c, s] = (*rope)(positions);
    cos = tensor::expand_dims(c, 0);
    sin = tensor::expand_dims(s, 0);
  }
  // Several new positions attend causally through the framework's causal kind, which never
  // builds the [L, L] matrix.
  const bool causal = !mask && isCausal && L >= 2;
  Output out{h, {}};
  for (std::size_t i = 0; i < layers.size(); ++i) {
    VoxMiniCPMDecoderLayer& layer = layers[i];
    const float s = layer.useMup
                        ? layer.scaleDepth / std::sqrt(static_cast<float>(layer.numHiddenLayers))
                        : 1.0f;
    const auto* cached = cache && i < cache->size() ? &(*cache)[i] : nullptr;
    auto r = (*layer.selfAttn)((*layer.inputLayernorm)(out.hidden), cos, sin, mask, causal, cached);
    out.hidden = out.hidden + r.output * s;
    out.hidden = out.hidden + (*layer.mlp)((*layer.postAttentionLayernorm)(out.hidden)) * s;
    out.memory.emplace_back(r.keys, r.values);
  }
  out.hidden = (*norm)(out.hidden);
  return out;
}

}  // namespace corvane
