#include "CorvaneTTS/Breeze/BreezeTextEncoder.h"

#include <cmath>
#include <stdexcept>

#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;
namespace fast = tensor::fast;

namespace {
// Zeros that take no memory until read: a checkpoint replaces them first.
Array breezeZeros(const tensor::Shape& shape) {
  return Array::deferred(shape, tensor::Dtype::Float32, [shape] { return tensor::zeros(shape); });
}
}  // namespace

BreezeT5GemmaRMSNorm::BreezeT5GemmaRMSNorm(int dimensions, float e)
    : eps(e), weight(breezeZeros({dimensions})) {
  register_parameter("weight", weight);
}

Array BreezeT5GemmaRMSNorm::operator()(const Array& x) const {
  return fast::rms_norm(x, weight + 1.0f, eps);
}

BreezeTTSTextEmbedding::BreezeTTSTextEmbedding(int vocabularySize, int dims, int eoi)
    : dimensions(dims),
      eoiTokenIndex(eoi),
      weight(breezeZeros({vocabularySize, dims})),
      eoiEmbedding(breezeZeros({dims})) {
  register_parameter("weight", weight);
  register_parameter("eoi_embedding", eoiEmbedding);
}

Array BreezeTTSTextEmbedding::operator()(const Array& ids) const {
  if (ids.ndim() != 2) throw std::invalid_argument("Breeze text ids must be [B, T]");
  const Array rows = tensor::take(weight, ids, 0) * std::sqrt(static_cast<float>(dimensions));
  const Array isEoi = tensor::expand_dims(ids == Array(eoiTokenIndex).astype(ids.dtype()), -1);
  return tensor::where(isEoi, eoiEmbedding.astype(rows.dtype()), rows);
}

namespace {

void checkKind(const std::string& layerType, int window) {
  if (layerType == "full_attention") return;
  if (layerType != "sliding_attention")
    throw std::invalid_argument("Breeze text encoder: unknown layer kind \"" + layerType + "\"");
  if (window < 1)
    throw std::invalid_argument("Breeze text encoder: sliding_window must be at least 1, is " +
                                std::to_string(window));
}

Array paddingKeys(const Array& mask, int length) {
  if (mask.ndim() != 2 || mask.shape(1) != length)
    throw std::invalid_argument("Breeze text encoder: the padding mask must be [B, " +
                                std::to_string(length) + "]");
  return tensor::reshape(mask.astype(tensor::Dtype::Bool), {mask.shape(0), 1, 1, length});
}

}  // namespace

fast::AttentionMask textEncoderAttentionBand(const std::string& layerType, int window) {
  checkKind(layerType, window);
  if (layerType == "full_attention") return {};
  return fast::AttentionMask::band((window + 1) / 2 - 1, window / 2);
}

std::optional<Array> textEncoderAttentionMask(int L, const std::string& layerType, int window,
                                              const std::optional<Array>& attentionMask) {
  checkKind(layerType, window);
  std::optional<Array> mask;
  if (layerType == "sliding_attention") {
    const Array i = tensor::reshape(tensor::arange(L), {L, 1});
    const Array j = tensor::reshape(tensor::arange(L), {1, L});
    const Array d = i - j;
    const Array before = (d >= Array(0)) & (d < Array((window + 1) / 2));
    const Array after = (d < Array(0)) & (-d < Array(window / 2 + 1));
    mask = tensor::reshape(before | after, {1, 1, L, L});
  }
  if (attentionMask) {
    const Array keys = paddingKeys(*attentionMask, L);
    mask = mask ? tensor::logical_and(*mask, keys) : keys;
  }
  return mask;
}

namespace {
const std::string& kindOf(const BreezeTextEncoderConfig& c, int layerIndex) {
  if (layerIndex < 0 || static_cast<std::size_t>(layerIndex) >= c.layerTypes.size())
    throw std::invalid_argument("Breeze text encoder: no layer type for layer " +
                                std::to_string(layerIndex));
  checkKind(c.layerTypes[static_cast<std::size_t>(layerIndex)], c.slidingWindow);
  return c.layerTypes[static_cast<std::size_t>(layerIndex)];
}
}  // namespace

BreezeTTSTextAttention::BreezeTTSTextAttention(const BreezeTextEncoderConfig& c, int layerIndex)
    : config(c),
      layerType(kindOf(c, layerIndex)),
      scale(std::pow(c.queryPreAttentionScalar, -0.5f)),
      rope(c.headDim, false, layerType == "sliding_attention" ? 10000.0f : 1000000.0f, 1.0f),
      query(c.hiddenSize, c.numAttentionHeads * c.headDim, nn::Linear::Bias::No),
      key(c.hiddenSize, c.numKeyValueHeads * c.headDim, nn::Linear::Bias::No),
      value(c.hiddenSize, c.numKeyValueHeads * c.headDim, nn::Linear::Bias::No),
      output(c.numAttentionHeads * c.headDim, c.hiddenSize, nn::Linear::Bias::No),
      queryNorm(c.headDim, c.rmsNormEps),
      keyNorm(c.headDim, c.rmsNormEps) {
  register_module("q_proj", query);
  register_module("k_proj", key);
  register_module("v_proj", value);
  register_module("o_proj", output);
  register_module("q_norm", queryNorm);
  register_module("k_norm", keyNorm);
}

Array BreezeTTSTextAttention::operator()(const Array& x, const std::optional<Array>& padding) {
  const int B = x.shape(0), L = x.shape(1), D = config.headDim;
  const auto heads = [&](const Array& a, int n) { return tensor::reshape(a, {B, L, n, D}); };
  const Array q =
      rope(tensor::transpose((*queryNorm)(heads(query(x), config.numAttentionHeads)), {0, 2, 1, 3}));
  const Array k =
      rope(tensor::transpose((*keyNorm)(heads(key(x), config.numKeyValueHeads)), {0, 2, 1, 3}));
  const Array v = tensor::transpose(heads(value(x), config.numKeyValueHeads), {0, 2, 1, 3});
  // Without padding the window is a band the kernel skips keys by; no [L, L] array is built.
  const fast::AttentionMask mask =
      padding ? fast::AttentionMask(*textEncoderAttentionMask(L, layerType, config.slidingWindow,
                                                              padding))
              : textEncoderAttentionBand(layerType, config.slidingWindow);
  const Array o = fast::scaled_dot_product_attention(q, k, v, scale, mask);
  return output(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}),
                                {B, L, config.numAttentionHeads * D}));
}

BreezeTTSTextMLP::BreezeTTSTextMLP(int hidden, int intermediate)
    : gate(hidden, intermediate, nn::Linear::Bias::No),
      up(hidden, intermediate, nn::Linear::Bias::No),
      down(intermediate, hidden, nn::Linear::Bias::No) {
  register_module("gate_proj", gate);
  register_module("up_proj", up);
  register_module("down_proj", down);
}

Array BreezeTTSTextMLP::operator()(const Array& x) {
  return down(nn::gelu_approx(gate(x)) * up(x));
}

BreezeTTSTextLayer::BreezeTTSTextLayer(const BreezeTextEncoderConfig& c, int layerIndex)
    : layerType(kindOf(c, layerIndex)),
      attention(c, layerIndex),
      preAttentionNorm(c.hiddenSize, c.rmsNormEps),
      postAttentionNorm(c.hiddenSize, c.rmsNormEps),
      mlp(c.hiddenSize, c.intermediateSize),
      preFeedForwardNorm(c.hiddenSize, c.rmsNormEps),
      postFeedForwardNorm(c.hiddenSize, c.rmsNormEps) {
  register_module("self_attn", attention);
  register_module("pre_self_attn_layernorm", preAttentionNorm);
  register_module("post_self_attn_layernorm", postAttentionNorm);
  register_module("mlp", mlp);
  register_module("pre_feedforward_layernorm", preFeedForwardNorm);
  register_module("post_feedforward_layernorm", postFeedForwardNorm);
}

Array BreezeTTSTextLayer::operator()(const Array& x, const std::optional<Array>& padding) {
  const Array h = x + (*postAttentionNorm)(attention((*preAttentionNorm)(x), padding));
  return h + (*postFeedForwardNorm)(mlp((*preFeedForwardNorm)(h)));
}

namespace {
const BreezeTextEncoderConfig& checked(const BreezeTextEncoderConfig& c) {
  if (c.numHiddenLayers < 0)
    throw std::invalid_argument("Breeze text encoder: num_hidden_layers must not be negative");
  return c;
}
}  // namespace

BreezeTTSTextEncoder::BreezeTTSTextEncoder(const BreezeTextEncoderConfig& c)
    : config(checked(c)),
      embedTokens(c.vocabSize, c.hiddenSize, c.eoiTokenIndex),
      norm(c.hiddenSize, c.rmsNormEps) {
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c, i);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array BreezeTTSTextEncoder::operator()(const Array& ids, const std::optional<Array>& padding) {
  if (padding) paddingKeys(*padding, ids.ndim() == 2 ? ids.shape(1) : -1);
  Array h = (*embedTokens)(ids);
  for (auto& layer : layers) h = (*layer)(h, padding);
  return (*norm)(h);
}

}  // namespace corvane
