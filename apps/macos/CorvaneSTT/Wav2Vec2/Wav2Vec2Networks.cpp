#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Networks.h"

#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

int i(int64_t v) {
  return static_cast<int>(v);
}

std::shared_ptr<nn::LayerNorm> layerNorm(const Wav2Vec2STTConfig& c, int64_t width) {
  return nn::make<nn::LayerNorm>(i(width), c.layerNormEps);
}

}  // namespace

Array wav2vec2Gelu(const Array& x) {
  // nn::gelu's operations in its order, one at a time: its single expression keeps every
  // intermediate alive to the end, five copies of the first feature layer (2 GB for a minute).
  Array t = x / static_cast<float>(M_SQRT2);
  t = tensor::erf(t);
  t = 1.0f + t;
  t = x * t;
  return t / 2.0f;
}

Array wav2vec2Activation(const std::string& name, const Array& x) {
  const std::string lower = wav2vec2Lowercased(name);
  if (lower == "relu") return nn::relu(x);
  if (lower == "silu" || lower == "swish") return nn::silu(x);
  return wav2vec2Gelu(x);
}

Wav2Vec2STTConvNorm::Wav2Vec2STTConvNorm(Kind kind, int groupCount, int dimensions, float eps)
    : kind(kind),
      groupCount(groupCount),
      dimensions(dimensions),
      eps(eps),
      weight(tensor::ones({dimensions})),
      bias(tensor::zeros({dimensions})) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array Wav2Vec2STTConvNorm::operator()(const Array& x) {
  Array y = x;
  if (kind == Kind::layer) {
    y = tensor::fast::layer_norm(x, std::nullopt, std::nullopt, eps);
  } else if (groupCount == x.shape(2)) {
    // One channel per group (as built): statistics over time, and the affine folded into one
    // scale and shift per channel, so the long first layer is not transposed and copied.
    const Array xf = tensor::astype(x, tensor::Dtype::Float32);
    const Array mean = tensor::mean(xf, 1, true);
    const Array scale = tensor::rsqrt(tensor::var(xf, 1, true) + Array(eps)) *
                        tensor::astype(weight, tensor::Dtype::Float32);
    const Array shift = tensor::astype(bias, tensor::Dtype::Float32) - mean * scale;
    return tensor::astype(x * tensor::astype(scale, x.dtype()) + tensor::astype(shift, x.dtype()),
                          x.dtype());
  } else {
    const int B = x.shape(0), T = x.shape(1), C = x.shape(2), G = groupCount, per = C / G;
    Array g = tensor::transpose(tensor::reshape(x, {B, T, G, per}), {0, 2, 1, 3});
    g = tensor::fast::layer_norm(tensor::reshape(g, {B, G, T * per}), std::nullopt, std::nullopt,
                                 eps);
    g = tensor::transpose(tensor::reshape(g, {B, G, T, per}), {0, 2, 1, 3});
    y = tensor::reshape(g, x.shape());
  }
  return y * tensor::astype(weight, x.dtype()) + tensor::astype(bias, x.dtype());
}

Wav2Vec2STTConvLayer::Wav2Vec2STTConvLayer(const Wav2Vec2STTConfig& c, int layerId,
                                           std::optional<Wav2Vec2STTConvNorm::Kind> kind)
    : activation(c.featExtractActivation) {
  const auto at = static_cast<size_t>(layerId);
  const int in = layerId == 0 ? 1 : i(c.convDim[at - 1]);
  const int out = i(c.convDim[at]);
  conv = nn::make<nn::Conv1d>(in, out, i(c.convKernel[at]), i(c.convStride[at]), 0, 1, 1,
                              c.convBias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No);
  if (kind) norm = nn::make<Wav2Vec2STTConvNorm>(*kind, out, out, c.layerNormEps);
  register_module("conv", conv);
  register_module("layer_norm", norm);
}

Array Wav2Vec2STTConvLayer::operator()(const Array& x) {
  Array y = conv(x);
  if (norm) y = norm(y);
  return wav2vec2Activation(activation, y);
}

Wav2Vec2STTFeatureExtractor::Wav2Vec2STTFeatureExtractor(const Wav2Vec2STTConfig& c) {
  const int n = i(c.convLayerCount());
  const bool layerNorms = c.featExtractNorm == "layer";
  for (int l = 0; l < n; ++l) {
    std::optional<Wav2Vec2STTConvNorm::Kind> kind;
    if (layerNorms)
      kind = Wav2Vec2STTConvNorm::Kind::layer;
    else if (l == 0)
      kind = Wav2Vec2STTConvNorm::Kind::group;
    convLayers.emplace_back(c, l, kind);
  }
  register_module("conv_layers", convLayers);
}

Array Wav2Vec2STTFeatureExtractor::operator()(const Array& samples) {
  const Array rows = samples.ndim() == 1 ? tensor::expand_dims(samples, 0) : samples;
  // Channels last throughout; the result is turned to [B, C, T'] once at the end.
  Array x = tensor::expand_dims(rows, -1);
  for (const auto& layer : convLayers) x = (*layer)(x);
  return tensor::transpose(x, {0, 2, 1});
}

Wav2Vec2STTFeatureProjection::Wav2Vec2STTFeatureProjection(const Wav2Vec2STTConfig& c)
    : layerNorm(corvane::layerNorm(c, c.featureWidth())),
      projection(i(c.featureWidth()), i(c.hiddenSize)),
      dropout(c.featProjDropout) {
  register_module("layer_norm", layerNorm);
  register_module("projection", projection);
  register_module("dropout", dropout);
}

std::pair<Array, Array> Wav2Vec2STTFeatureProjection::operator()(const Array& features) {
  const Array normed = layerNorm(features);
  return {dropout(projection(normed)), normed};
}

Wav2Vec2STTPositionalConvEmbedding::Wav2Vec2STTPositionalConvEmbedding(const Wav2Vec2STTConfig& c)
    : removeLast(c.numConvPosEmbeddings % 2 == 0),
      conv(i(c.hiddenSize), i(c.hiddenSize), i(c.numConvPosEmbeddings), 1,
           i(c.numConvPosEmbeddings / 2), 1, i(c.numConvPosEmbeddingGroups)) {
  register_module("conv", conv);
}

Array Wav2Vec2STTPositionalConvEmbedding::operator()(const Array& x) {
  Array y = conv(x);
  if (removeLast && y.shape(1) >= 1)
    y = tensor::slice(y, {0, 0, 0}, {y.shape(0), y.shape(1) - 1, y.shape(2)});
  return wav2vec2Gelu(y);
}

Wav2Vec2STTAttention::Wav2Vec2STTAttention(const Wav2Vec2STTConfig& c)
    : numHeads(i(c.numAttentionHeads)),
      headDim(i(c.hiddenSize / c.numAttentionHeads)),
      scale(std::pow(static_cast<float>(c.hiddenSize / c.numAttentionHeads), -0.5f)),
      kProj(i(c.hiddenSize), i(c.hiddenSize)),
      vProj(i(c.hiddenSize), i(c.hiddenSize)),
      qProj(i(c.hiddenSize), i(c.hiddenSize)),
      outProj(i(c.hiddenSize), i(c.hiddenSize)) {
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("q_proj", qProj);
  register_module("out_proj", outProj);
}

Array Wav2Vec2STTAttention::operator()(const Array& x, const std::optional<Array>& mask) {
  const int B = x.shape(0), T = x.shape(1);
  const auto heads = [&](const Array& y) {
    return tensor::transpose(tensor::reshape(y, {B, T, numHeads, headDim}), {0, 2, 1, 3});
  };
  tensor::fast::AttentionMask m;
  if (mask) m = tensor::fast::AttentionMask(*mask);
  const Array o = tensor::fast::scaled_dot_product_attention(heads(qProj(x)), heads(kProj(x)),
                                                             heads(vProj(x)), scale, m);
  return outProj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, T, numHeads * headDim}));
}

Wav2Vec2STTFeedForward::Wav2Vec2STTFeedForward(const Wav2Vec2STTConfig& c)
    : hiddenAct(c.hiddenAct),
      intermediateDense(i(c.hiddenSize), i(c.intermediateSize)),
      intermediateDropout(c.activationDropout),
      outputDense(i(c.intermediateSize), i(c.hiddenSize)),
      outputDropout(c.hiddenDropout) {
  register_module("intermediate_dense", intermediateDense);
  register_module("intermediate_dropout", intermediateDropout);
  register_module("output_dense", outputDense);
  register_module("output_dropout", outputDropout);
}

Array Wav2Vec2STTFeedForward::operator()(const Array& x) {
  const Array h = intermediateDropout(wav2vec2Activation(hiddenAct, intermediateDense(x)));
  return outputDropout(outputDense(h));
}

Wav2Vec2STTAttnAdapterLayer::Wav2Vec2STTAttnAdapterLayer(const Wav2Vec2STTConfig& c)
    : norm(layerNorm(c, c.hiddenSize)),
      linear1(i(c.hiddenSize), i(c.adapterAttnDim.value_or(1))),
      linear2(i(c.adapterAttnDim.value_or(1)), i(c.hiddenSize)) {
  register_module("norm", norm);
  register_module("linear_1", linear1);
  register_module("linear_2", linear2);
}

Array Wav2Vec2STTAttnAdapterLayer::operator()(const Array& x) {
  return linear2(nn::relu(linear1(norm(x))));
}

Wav2Vec2STTEncoderLayer::Wav2Vec2STTEncoderLayer(const Wav2Vec2STTConfig& c)
    : stableLayerNorm(c.doStableLayerNorm),
      attention(c),
      dropout(c.hiddenDropout),
      layerNorm(corvane::layerNorm(c, c.hiddenSize)),
      feedForward(c),
      finalLayerNorm(corvane::layerNorm(c, c.hiddenSize)) {
  if (c.doStableLayerNorm && c.adapterAttnDim)
    adapterLayer = nn::make<Wav2Vec2STTAttnAdapterLayer>(c);
  register_module("attention", attention);
  register_module("dropout", dropout);
  register_module("layer_norm", layerNorm);
  register_module("feed_forward", feedForward);
  register_module("final_layer_norm", finalLayerNorm);
  register_module("adapter_layer", adapterLayer);
}

Array Wav2Vec2STTEncoderLayer::operator()(const Array& x, const std::optional<Array>& mask) {
  if (!stableLayerNorm) {
    const Array a = x + dropout(attention(x, mask));
    const Array h = layerNorm(a);
    return finalLayerNorm(h + feedForward(h));
  }
  const Array a = x + dropout(attention(layerNorm(x), mask));
  Array out = a + feedForward(finalLayerNorm(a));
  if (adapterLayer) out = out + adapterLayer(out);
  return out;
}

Wav2Vec2STTEncoder::Wav2Vec2STTEncoder(const Wav2Vec2STTConfig& c)
    : stableLayerNorm(c.doStableLayerNorm),
      posConvEmbed(c),
      layerNorm(corvane::layerNorm(c, c.hiddenSize)),
      dropout(c.hiddenDropout) {
  for (int64_t n = 0; n < c.numHiddenLayers; ++n) layers.emplace_back(c);
  register_module("pos_conv_embed", posConvEmbed);
  register_module("layer_norm", layerNorm);
  register_module("dropout", dropout);
  register_module("layers", layers);
}

Array Wav2Vec2STTEncoder::operator()(const Array& x, const std::optional<Array>& mask) {
  Array h = x + posConvEmbed(x);
  h = stableLayerNorm ? dropout(h) : dropout(layerNorm(h));
  for (const auto& layer : layers) h = (*layer)(h, mask);
  return stableLayerNorm ? layerNorm(h) : h;
}

Wav2Vec2STTModel::Wav2Vec2STTModel(const Wav2Vec2STTConfig& c)
    : config(c), featureExtractor(c), featureProjection(c), encoder(c) {
  register_module("feature_extractor", featureExtractor);
  register_module("feature_projection", featureProjection);
  register_module("encoder", encoder);
}

std::pair<Array, Array> Wav2Vec2STTModel::operator()(const Array& samples) {
  const Array features = tensor::transpose(featureExtractor(samples), {0, 2, 1});
  const auto [hidden, normed] = featureProjection(features);
  return {encoder(hidden), normed};
}

}  // namespace corvane
