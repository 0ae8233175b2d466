#include "CorvaneTTS/Irodori/IrodoriModernBert.h"

#include <cmath>
#include <string>

#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Dtype.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Bias = nn::Linear::Bias;

namespace {

Bias biasIf(bool b) {
  return b ? Bias::Yes : Bias::No;
}

// The configuration check names the key first; this guards direct construction.
int checkedBertHeads(int hiddenSize, int numHeads) {
  if (numHeads < 1 || hiddenSize < 1 || hiddenSize % numHeads != 0 ||
      (hiddenSize / numHeads) % 2 != 0)
    throw IrodoriTTSError::generation(
        "ModernBERT needs at least one attention head of an even width");
  return numHeads;
}

bool exactGeluFor(const std::string& activation) {
  const std::string name = kestro::lowercased(activation);
  if (name == "gelu") return true;
  if (name == "gelu_new" || name == "gelu_pytorch_tanh") return false;
  throw IrodoriTTSError::generation("Unsupported ModernBERT hidden_activation=" + activation);
}

int width(std::int64_t v) {
  return static_cast<int>(v);
}

}  // namespace

IrodoriModernBertLayerNorm::IrodoriModernBertLayerNorm(int width, float eps, bool withBias)
    : eps(eps), weight(tensor::ones({width})) {
  if (withBias) bias = tensor::zeros({width});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array IrodoriModernBertLayerNorm::operator()(const Array& x) {
  const Array xf = x.astype(Dtype::Float32);
  const Array mu = tensor::mean(xf, -1, true);
  const Array var = tensor::var(xf, -1, true);
  Array y = (xf - mu) * tensor::rsqrt(var + Array(eps)) * weight.astype(Dtype::Float32);
  if (bias) y = y + bias->astype(Dtype::Float32);
  return y.astype(x.dtype());
}

IrodoriModernBertAttention::IrodoriModernBertAttention(int hiddenSize, int heads, bool bias)
    : numHeads(checkedBertHeads(hiddenSize, heads)),
      headDim(hiddenSize / heads),
      scale(1.0f / std::sqrt(static_cast<float>(hiddenSize / heads))),
      wqkv(hiddenSize, 3 * hiddenSize, biasIf(bias)),
      wo(hiddenSize, hiddenSize, biasIf(bias)) {
  register_module("Wqkv", wqkv);
  register_module("Wo", wo);
}

Array IrodoriModernBertAttention::operator()(const Array& x, const Array& cos, const Array& sin,
                                             const std::optional<Array>& mask) {
  const int B = x.shape(0), S = x.shape(1);
  const Array qkv =
      tensor::transpose(wqkv(x).reshape({B, S, 3, numHeads, headDim}), {2, 0, 3, 1, 4});
  const auto parts = tensor::split(qkv, 3, 0);
  const tensor::Shape heads{B, numHeads, S, headDim};
  const Array q = applyRotateHalfRotary(parts[0].reshape(heads), cos, sin);
  const Array k = applyRotateHalfRotary(parts[1].reshape(heads), cos, sin);
  const Array v = parts[2].reshape(heads);
  const Array o = tensor::fast::scaled_dot_product_attention(
      q, k, v, scale, mask ? tensor::fast::AttentionMask(*mask) : tensor::fast::AttentionMask());
  return wo(tensor::transpose(o, {0, 2, 1, 3}).reshape({B, S, numHeads * headDim}));
}

IrodoriModernBertMLP::IrodoriModernBertMLP(int hiddenSize, int intermediateSize, bool bias,
                                           const std::string& activation)
    : exactGelu(exactGeluFor(activation)),
      wi(hiddenSize, 2 * intermediateSize, biasIf(bias)),
      wo(intermediateSize, hiddenSize, biasIf(bias)) {
  register_module("Wi", wi);
  register_module("Wo", wo);
}

Array IrodoriModernBertMLP::operator()(const Array& x) {
  const auto halves = tensor::split(wi(x), 2, -1);
  const Array act = exactGelu ? nn::gelu(halves[0]) : nn::gelu_approx(halves[0]);
  return wo(act * halves[1]);
}

IrodoriModernBertEmbeddings::IrodoriModernBertEmbeddings(const IrodoriModernBertConfig& c)
    : tokEmbeddings(width(c.vocabSize), width(c.hiddenSize)),
      norm(width(c.hiddenSize), c.normEps, c.normBias) {
  register_module("tokEmbeddings", tokEmbeddings);
  register_module("norm", norm);
}

Array IrodoriModernBertEmbeddings::operator()(const Array& ids) {
  return norm(tokEmbeddings(ids));
}

IrodoriModernBertEncoderLayer::IrodoriModernBertEncoderLayer(const IrodoriModernBertConfig& c,
                                                             int index)
    : attn(width(c.hiddenSize), width(c.numAttentionHeads), c.attentionBias),
      mlpNorm(width(c.hiddenSize), c.normEps, c.normBias),
      mlp(width(c.hiddenSize), width(c.intermediateSize), c.mlpBias, c.hiddenActivation) {
  if (index != 0)
    attnNorm = nn::make<IrodoriModernBertLayerNorm>(width(c.hiddenSize), c.normEps, c.normBias);
  register_module("attnNorm", attnNorm);
  register_module("attn", attn);
  register_module("mlpNorm", mlpNorm);
  register_module("mlp", mlp);
}

Array IrodoriModernBertEncoderLayer::operator()(const Array& x, const Array& cos, const Array& sin,
                                                const std::optional<Array>& mask) {
  const Array a = attnNorm ? attnNorm(x) : x;
  const Array h = x + attn(a, cos, sin, mask);
  return h + mlp(mlpNorm(h));
}

IrodoriModernBertEncoder::IrodoriModernBertEncoder(const IrodoriModernBertConfig& c)
    : config(c), embeddings(c), finalNorm(width(c.hiddenSize), c.normEps, c.normBias) {
  if (c.numHiddenLayers < 0)
    throw IrodoriTTSError::generation("ModernBERT layers must not be negative");
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c, i);
  register_module("embeddings", embeddings);
  register_module("layers", layers);
  register_module("finalNorm", finalNorm);
}

std::pair<std::optional<Array>, Array> IrodoriModernBertEncoder::attentionMasks(
    const std::optional<Array>& mask, int S, Dtype dtype) const {
  const Array i = tensor::arange(S);
  const Array dist = tensor::abs(tensor::expand_dims(i, 1) - tensor::expand_dims(i, 0));
  const Array band = tensor::expand_dims(
      tensor::less_equal(dist, Array(static_cast<int>(config.localAttention / 2))), {0, 1});
  if (!mask) return {std::nullopt, additiveAttentionMask(band, dtype)};
  const int B = mask->shape(0);
  const Array p = tensor::broadcast_to(
      tensor::expand_dims(tensor::not_equal(*mask, Array(0)).astype(Dtype::Bool), {1, 2}),
      {B, 1, S, S});
  const Array diag = tensor::expand_dims(tensor::equal(dist, Array(0)), {0, 1});
  const Array local = tensor::logical_or(tensor::logical_and(p, band), diag);
  return {additiveAttentionMask(p, dtype), additiveAttentionMask(local, dtype)};
}

Array IrodoriModernBertEncoder::operator()(const Array& ids, const std::optional<Array>& mask) {
  Array x = embeddings(ids);
  const int S = ids.shape(1);
  const int d = static_cast<int>(config.hiddenSize / config.numAttentionHeads);
  const auto [gcos, gsin] = modernBertRopeTables(d, S, config.globalRopeTheta);
  const auto [lcos, lsin] = modernBertRopeTables(d, S, config.localRopeTheta);
  const auto [globalMask, localMask] = attentionMasks(mask, S, x.dtype());
  for (std::size_t l = 0; l < layers.size(); ++l) {
    if (config.isGlobalLayer(static_cast<std::int64_t>(l)))
      x = layers[l](x, gcos, gsin, globalMask);
    else
      x = layers[l](x, lcos, lsin, localMask);
  }
  return finalNorm(x);
}

IrodoriPretrainedTextBackbone::IrodoriPretrainedTextBackbone(const IrodoriModernBertConfig& c)
    : hiddenSize(irodoriNormalizedSwitch(c.modelType) == "t5gemma2"
                     ? throw IrodoriTTSError::generation(
                           "Irodori-TTS v4-Large (T5Gemma2 text encoder) is not supported")
                     : width(c.hiddenSize)),
      backbone(c) {
  register_module("backbone", backbone);
}

std::pair<Array, Array> modernBertRopeTables(int d, int length, float theta) {
  const Array e = tensor::arange(0.0, static_cast<double>(d), 2.0, Dtype::Float32) /
                  Array(static_cast<float>(d));
  const Array invFreq = Array(1.0f) / tensor::power(Array(theta, Dtype::Float32), e);
  const Array angles =
      tensor::outer(tensor::arange(0.0, static_cast<double>(length), 1.0, Dtype::Float32), invFreq);
  const Array full = tensor::concatenate({angles, angles}, -1);
  return {tensor::cos(full), tensor::sin(full)};
}

Array applyRotateHalfRotary(const Array& x, const Array& cos, const Array& sin) {
  const auto halves = tensor::split(x, 2, -1);
  const Array r = tensor::concatenate({tensor::negative(halves[1]), halves[0]}, -1);
  return x * cos.astype(x.dtype()) + r * sin.astype(x.dtype());
}

Array additiveAttentionMask(const Array& allowed, Dtype dtype) {
  const double lowest = -tensor::finfo_max(
      dtype == Dtype::Float16 || dtype == Dtype::BFloat16 ? dtype : Dtype::Float32);
  return tensor::where(allowed, tensor::zeros({}, dtype),
                       tensor::full({}, Array(static_cast<float>(lowest)), dtype));
}

}  // namespace corvane
