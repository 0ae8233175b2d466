#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSDecoderTransformer.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane::qwen3tts {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

nn::Linear::Bias biasIf(bool yes) { return yes ? nn::Linear::Bias::Yes : nn::Linear::Bias::No; }

Array rotateHalf(const Array& z) {
  const std::vector<Array> halves = tensor::split(z, 2, -1);
  return tensor::concatenate({-halves[1], halves[0]}, -1);
}

}  // namespace

DecoderRMSNorm::DecoderRMSNorm(int hiddenSize, float eps_)
    : weight(tensor::ones({hiddenSize})), eps(eps_) {
  register_parameter("weight", weight);
}

Array DecoderRMSNorm::operator()(const Array& x) const {
  Array y = tensor::astype(x, tensor::float32);
  y = y * tensor::rsqrt(tensor::mean(tensor::square(y), -1, true) + Array(eps));
  return tensor::astype(weight * y, x.dtype());
}

LayerScale::LayerScale(int hiddenSize, float initialScale)
    : scale(tensor::full({hiddenSize}, Array(initialScale))) {
  register_parameter("scale", scale);
}

DecoderRotaryEmbedding::DecoderRotaryEmbedding(int headDim, float ropeTheta) {
  std::vector<float> inv;
  for (int j = 0; j < headDim; j += 2)
    inv.push_back(static_cast<float>(
        1.0 / std::pow(static_cast<double>(ropeTheta), static_cast<double>(j) / headDim)));
  _invFreq = Array(inv, {static_cast<int>(inv.size())}, tensor::float32);
}

std::pair<Array, Array> DecoderRotaryEmbedding::operator()(const Array& x,
                                                           const Array& positionIds) const {
  const int half = _invFreq.shape(0);
  const Array inv = tensor::reshape(_invFreq, {1, half, 1});
  const Array pos = tensor::astype(tensor::expand_dims(positionIds, 1), tensor::float32);
  Array freqs = tensor::matmul(tensor::broadcast_to(inv, {pos.shape(0), half, 1}), pos);
  freqs = tensor::swapaxes(freqs, 1, 2);
  const Array emb = tensor::concatenate({freqs, freqs}, -1);
  return {tensor::astype(tensor::cos(emb), x.dtype()), tensor::astype(tensor::sin(emb), x.dtype())};
}

DecoderAttention::DecoderAttention(const Qwen3TTSTokenizerDecoderConfig& c)
    : headDim(c.headDim),
      numHeads(c.numAttentionHeads),
      numKvHeads(c.numKeyValueHeads),
      scale(static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))),
      qProj(c.hiddenSize, c.numAttentionHeads * c.headDim, biasIf(c.attentionBias)),
      kProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, biasIf(c.attentionBias)),
      vProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, biasIf(c.attentionBias)),
      oProj(c.numAttentionHeads * c.headDim, c.hiddenSize, biasIf(c.attentionBias)) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
}

Array DecoderAttention::operator()(const Array& x, const Array& cos, const Array& sin,
                                   const std::optional<Array>& mask, KVCache* cache) {
  const int B = x.shape(0), T = x.shape(1);
  auto heads = [&](nn::Linear& proj, int n) {
    return tensor::transpose(tensor::reshape(proj(x), {B, T, n, headDim}), {0, 2, 1, 3});
  };
  Array q = heads(*qProj, numHeads);
  Array k = heads(*kProj, numKvHeads);
  Array v = heads(*vProj, numKvHeads);
  const Array c = tensor::expand_dims(cos, 1), s = tensor::expand_dims(sin, 1);
  q = q * c + rotateHalf(q) * s;
  k = k * c + rotateHalf(k) * s;
  if (cache) std::tie(k, v) = cache->update(k, v);
  tensor::fast::AttentionMask kind;
  if (mask)
    kind = tensor::fast::AttentionMask(*mask);
  else if (T >= 2)
    kind = tensor::fast::AttentionMask::causal();
  Array o = tensor::fast::scaled_dot_product_attention(q, k, v, scale, kind);
  o = tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, numHeads * headDim});
  return (*oProj)(o);
}

DecoderMLP::DecoderMLP(const Qwen3TTSTokenizerDecoderConfig& c)
    : gateProj(c.hiddenSize, c.intermediateSize, nn::Linear::Bias::No),
      upProj(c.hiddenSize, c.intermediateSize, nn::Linear::Bias::No),
      downProj(c.intermediateSize, c.hiddenSize, nn::Linear::Bias::No) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array DecoderMLP::operator()(const Array& x) {
  return (*downProj)(nn::silu((*gateProj)(x)) * (*upProj)(x));
}

DecoderTransformerLayer::DecoderTransformerLayer(const Qwen3TTSTokenizerDecoderConfig& c)
    : selfAttn(c),
      mlp(c),
      inputLayernorm(c.hiddenSize, c.rmsNormEps),
      postAttentionLayernorm(c.hiddenSize, c.rmsNormEps),
      selfAttnLayerScale(c.hiddenSize, c.layerScaleInitialScale),
      mlpLayerScale(c.hiddenSize, c.layerScaleInitialScale) {
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayernorm);
  register_module("post_attention_layernorm", postAttentionLayernorm);
  register_module("self_attn_layer_scale", selfAttnLayerScale);
  register_module("mlp_layer_scale", mlpLayerScale);
}

Array DecoderTransformerLayer::operator()(const Array& x, const Array& cos, const Array& sin,
                                          const std::optional<Array>& mask, KVCache* cache) {
  Array h = x + tensor::astype(selfAttnLayerScale->scale, x.dtype()) *
                    (*selfAttn)((*inputLayernorm)(x), cos, sin, mask, cache);
  return h + tensor::astype(mlpLayerScale->scale, h.dtype()) * (*mlp)((*postAttentionLayernorm)(h));
}

DecoderTransformer::DecoderTransformer(const Qwen3TTSTokenizerDecoderConfig& c)
    : config(c),
      norm(c.hiddenSize, c.rmsNormEps),
      rotaryEmb(c.headDim, c.ropeTheta),
      inputProj(c.latentDim, c.hiddenSize),
      outputProj(c.hiddenSize, c.latentDim) {
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.push_back(nn::make<DecoderTransformerLayer>(c));
  register_module("layers", layers);
  register_module("norm", norm);
  register_module("input_proj", inputProj);
  register_module("output_proj", outputProj);
}

Array DecoderTransformer::operator()(const Array& x, const std::optional<Array>& mask,
                                     const KVCacheList* caches) {
  if (caches && caches->size() < layers.size())
    throw AudioGenerationError::invalidInput(
        "The decoder transformer has " + std::to_string(layers.size()) + " layers but " +
        std::to_string(caches->size()) + " caches");
  Array h = (*inputProj)(x);
  const int B = h.shape(0), T = h.shape(1);
  const std::int64_t offset = caches && !caches->empty() ? (*caches)[0]->offset() : 0;
  if (offset + T > std::numeric_limits<std::int32_t>::max())
    throw AudioGenerationError::invalidInput("The decoder transformer's positions pass the int32 range");
  const Array positions = tensor::broadcast_to(
      tensor::reshape(tensor::arange(static_cast<int>(offset), static_cast<int>(offset + T)),
                      {1, T}),
      {B, T});
  const auto [cos, sin] = rotaryEmb(h, positions);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, cos, sin, mask, caches ? (*caches)[i].get() : nullptr);
  return (*outputProj)((*norm)(h));
}

KVCacheList DecoderTransformer::makeCache() const {
  KVCacheList caches;
  for (std::size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

}  // namespace corvane::qwen3tts
