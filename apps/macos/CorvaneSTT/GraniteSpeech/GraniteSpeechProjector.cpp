#include "CorvaneSTT/GraniteSpeech/GraniteSpeechProjector.h"

#include <cmath>

#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

int narrowInt(int64_t v) {
  return static_cast<int>(v);
}

}  // namespace

GraniteSpeechQFormerMultiHeadAttention::GraniteSpeechQFormerMultiHeadAttention(
    const GraniteSpeechProjectorConfig& c, int encoderWidth)
    : numHeads(narrowInt(c.numAttentionHeads)),
      headDim(narrowInt(c.hiddenSize / c.numAttentionHeads)),
      query(narrowInt(c.hiddenSize), narrowInt(c.hiddenSize)),
      key(encoderWidth, narrowInt(c.hiddenSize)),
      value(encoderWidth, narrowInt(c.hiddenSize)) {
  register_module("query", query);
  register_module("key", key);
  register_module("value", value);
}

Array GraniteSpeechQFormerMultiHeadAttention::operator()(const Array& hidden,
                                                         const std::optional<Array>& states) {
  const Array& s = states ? *states : hidden;
  const int B = hidden.shape(0), Tq = hidden.shape(1);
  const auto heads = [&](const Array& y) {
    return tensor::transpose(tensor::reshape(y, {B, -1, numHeads, headDim}), {0, 2, 1, 3});
  };
  // The query is scaled before the product.
  const Array q = heads(query(hidden)) * Array(std::pow(static_cast<float>(headDim), -0.5f));
  const Array k = heads(key(s));
  const Array v = heads(value(s));
  const Array w = tensor::softmax(tensor::matmul(q, tensor::swapaxes(k, -1, -2)), -1);
  const Array o = tensor::transpose(tensor::matmul(w, v), {0, 2, 1, 3});
  return tensor::reshape(o, {B, Tq, numHeads * headDim});
}

GraniteSpeechQFormerSelfOutput::GraniteSpeechQFormerSelfOutput(
    const GraniteSpeechProjectorConfig& c, int inputWidth)
    : dense(inputWidth, narrowInt(c.hiddenSize)), layerNorm(narrowInt(c.hiddenSize), c.layerNormEps) {
  register_module("dense", dense);
  register_module("LayerNorm", layerNorm);
}

Array GraniteSpeechQFormerSelfOutput::operator()(const Array& x, const Array& residual) {
  return layerNorm(dense(x) + residual);
}

GraniteSpeechQFormerAttention::GraniteSpeechQFormerAttention(const GraniteSpeechProjectorConfig& c,
                                                             int encoderWidth)
    : attention(c, encoderWidth), output(c, narrowInt(c.hiddenSize)) {
  register_module("attention", attention);
  register_module("output", output);
}

Array GraniteSpeechQFormerAttention::operator()(const Array& x,
                                                const std::optional<Array>& states) {
  return output(attention(x, states), x);
}

GraniteSpeechQFormerIntermediate::GraniteSpeechQFormerIntermediate(
    const GraniteSpeechProjectorConfig& c)
    : dense(narrowInt(c.hiddenSize), narrowInt(c.intermediateSize)) {
  register_module("dense", dense);
}

Array GraniteSpeechQFormerIntermediate::operator()(const Array& x) {
  return nn::gelu(dense(x));
}

GraniteSpeechQFormerLayer::GraniteSpeechQFormerLayer(const GraniteSpeechProjectorConfig& c)
    : attention(c, narrowInt(c.hiddenSize)),
      crossattention(c, narrowInt(c.encoderHiddenSize)),
      intermediateQuery(c),
      outputQuery(c, narrowInt(c.intermediateSize)) {
  register_module("attention", attention);
  register_module("crossattention", crossattention);
  register_module("intermediate_query", intermediateQuery);
  register_module("output_query", outputQuery);
}

Array GraniteSpeechQFormerLayer::operator()(const Array& x, const Array& states) {
  const Array a = attention(x);
  const Array b = crossattention(a, states);
  return outputQuery(intermediateQuery(b), b);
}

GraniteSpeechQFormerEncoder::GraniteSpeechQFormerEncoder(const GraniteSpeechProjectorConfig& c) {
  for (int64_t n = 0; n < c.numHiddenLayers; ++n) layer.emplace_back(c);
  register_module("layer", layer);
}

GraniteSpeechQFormerModel::GraniteSpeechQFormerModel(const GraniteSpeechProjectorConfig& c)
    : layernorm(narrowInt(c.hiddenSize), c.layerNormEps), encoder(c) {
  register_module("layernorm", layernorm);
  register_module("encoder", encoder);
}

Array GraniteSpeechQFormerModel::operator()(const Array& queryEmbeds, const Array& states) {
  Array h = layernorm(queryEmbeds);
  for (const auto& l : encoder->layer) h = (*l)(h, states);
  return h;
}

GraniteSpeechEncoderProjector::GraniteSpeechEncoderProjector(const GraniteSpeechModelConfig& c)
    : hiddenSize(narrowInt(c.projectorConfig.hiddenSize)),
      downsampleRate(narrowInt(c.downsampleRate)),
      windowSize(narrowInt(c.windowSize)),
      numQueries(narrowInt(c.numQueries())),
      query(tensor::zeros({1, numQueries, hiddenSize})),
      qformer(c.projectorConfig),
      linear(hiddenSize, narrowInt(c.textConfig.hiddenSize)) {
  register_parameter("query", query);
  register_module("qformer", qformer);
  register_module("linear", linear);
}

Array GraniteSpeechEncoderProjector::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1), E = x.shape(2);
  const int n = (T + windowSize - 1) / windowSize;
  Array windows =
      n * windowSize > T ? tensor::pad(x, {{0, 0}, {0, n * windowSize - T}, {0, 0}}) : x;
  windows = tensor::reshape(windows, {B * n, windowSize, E});
  const Array queries = tensor::broadcast_to(query, {B * n, numQueries, hiddenSize});
  const Array h = (*qformer)(queries, windows);
  return linear(tensor::reshape(h, {B, n * numQueries, hiddenSize}));
}

}  // namespace corvane
