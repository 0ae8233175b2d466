#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARProjector.h"

#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

int narrowInt(int64_t v) {
  return static_cast<int>(v);
}

nn::Linear::Bias bias(bool on) {
  return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}

}  // namespace

GraniteSpeechNARCrossAttention::GraniteSpeechNARCrossAttention(
    const GraniteSpeechNARProjectorConfig& c)
    : numHeads(narrowInt(c.numHeads)),
      headDim(narrowInt(c.hiddenSize / c.numHeads)),
      q(narrowInt(c.hiddenSize), narrowInt(c.hiddenSize), bias(c.attentionBias)),
      k(narrowInt(c.hiddenSize), narrowInt(c.hiddenSize), bias(c.attentionBias)),
      v(narrowInt(c.hiddenSize), narrowInt(c.hiddenSize), bias(c.attentionBias)),
      out(narrowInt(c.hiddenSize), narrowInt(c.hiddenSize), bias(c.attentionBias)) {
  register_module("q_proj", q);
  register_module("k_proj", k);
  register_module("v_proj", v);
  register_module("o_proj", out);
}

Array GraniteSpeechNARCrossAttention::operator()(const Array& x, const Array& s) {
  const int N = x.shape(0), Lq = x.shape(1);
  const auto heads = [&](const Array& y) {
    return tensor::transpose(tensor::reshape(y, {N, -1, numHeads, headDim}), {0, 2, 1, 3});
  };
  const Array o = tensor::fast::scaled_dot_product_attention(
      heads(q(x)), heads(k(s)), heads(v(s)), 1.0f / std::sqrt(static_cast<float>(headDim)));
  const Array merged =
      tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {N, Lq, numHeads * headDim});
  return tensor::astype(out(merged), x.dtype());
}

GraniteSpeechNARProjectorMLP::GraniteSpeechNARProjectorMLP(const GraniteSpeechNARProjectorConfig& c)
    : fc1(narrowInt(c.hiddenSize), narrowInt(c.hiddenSize * c.mlpRatio), bias(c.mlpBias)),
      fc2(narrowInt(c.hiddenSize * c.mlpRatio), narrowInt(c.hiddenSize), bias(c.mlpBias)) {
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array GraniteSpeechNARProjectorMLP::operator()(const Array& x) {
  return fc2(nn::silu(fc1(x)));
}

GraniteSpeechNARProjectorLayer::GraniteSpeechNARProjectorLayer(
    const GraniteSpeechNARProjectorConfig& c)
    : attentionNorm(narrowInt(c.hiddenSize), c.layerNormEps),
      mlpNorm(narrowInt(c.hiddenSize), c.layerNormEps),
      crossAttention(c),
      mlp(c) {
  register_module("attn_norm", attentionNorm);
  register_module("cross_attention", crossAttention);
  register_module("mlp_norm", mlpNorm);
  register_module("mlp", mlp);
}

Array GraniteSpeechNARProjectorLayer::operator()(const Array& r, const Array& s) {
  // Only the queries are normed; the window states enter as they are.
  const Array b = r + crossAttention(attentionNorm(r), s);
  const Array f = mlpNorm(b);
  const Array m = tensor::astype(mlp(f), f.dtype());
  return tensor::astype(b + m, r.dtype());
}

GraniteSpeechNARQFormer::GraniteSpeechNARQFormer(const GraniteSpeechNARProjectorConfig& c) {
  for (int64_t n = 0; n < c.numLayers; ++n) layers.emplace_back(c);
  register_module("layers", layers);
}

Array GraniteSpeechNARQFormer::operator()(const Array& queries, const Array& states) {
  Array r = queries;
  for (const auto& layer : layers) r = (*layer)(r, states);
  return r;
}

GraniteSpeechNARProjector::GraniteSpeechNARProjector(const GraniteSpeechNARProjectorConfig& c)
    : config(c),
      layerProjector(narrowInt(c.numEncoderLayers * c.encoderDim), narrowInt(c.hiddenSize), bias(c.mlpBias)),
      query(tensor::zeros({1, narrowInt(c.queriesPerBlock()), narrowInt(c.hiddenSize)})),
      windowPositions(tensor::zeros({1, narrowInt(c.blockSize), narrowInt(c.hiddenSize)})),
      qformer(c),
      outNorm(narrowInt(c.hiddenSize), c.layerNormEps),
      outLinear(narrowInt(c.hiddenSize), narrowInt(c.llmDim)) {
  for (int64_t n = 0; n < c.numEncoderLayers; ++n)
    layerNorms.emplace_back(narrowInt(c.encoderDim), c.layerNormEps);
  register_module("layer_norms", layerNorms);
  register_module("layer_projector", layerProjector);
  register_parameter("query", query);
  register_parameter("window_positions", windowPositions);
  register_module("qformer", qformer);
  register_module("out_norm", outNorm);
  register_module("out_linear", outLinear);
}

Array GraniteSpeechNARProjector::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1);
  const int H = narrowInt(config.hiddenSize), block = narrowInt(config.blockSize);
  const int nq = narrowInt(config.queriesPerBlock()), rate = narrowInt(config.downsampleRate);
  std::vector<Array> parts = tensor::split(x, narrowInt(config.numEncoderLayers), -1);
  for (size_t i = 0; i < parts.size(); ++i) parts[i] = layerNorms[i](parts[i]);
  Array y = nn::gelu(layerProjector(tensor::concatenate(parts, -1)));
  const int pad = (block - T % block) % block;
  if (pad > 0) y = tensor::pad(y, {{0, 0}, {0, pad}, {0, 0}});
  const int nb = (T + pad) / block;
  const Array X = tensor::reshape(y, {B * nb, block, H});
  const Array seeds = tensor::mean(tensor::reshape(X, {B * nb, nq, rate, H}), 2);
  const Array queries = tensor::astype(query, X.dtype()) + seeds;
  const Array states = X + tensor::astype(windowPositions, X.dtype());
  const Array z = outLinear(outNorm((*qformer)(queries, states)));
  return tensor::astype(tensor::reshape(z, {B, nb * nq, narrowInt(config.llmDim)}), x.dtype());
}

}  // namespace corvane
