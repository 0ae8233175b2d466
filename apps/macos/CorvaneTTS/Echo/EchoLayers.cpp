#include "CorvaneTTS/Echo/EchoLayers.h"

#include <cmath>
#include <string>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Fast.h"
#include "Tensor/Linalg.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Bias = nn::Linear::Bias;

namespace {

void requireCount(int n, const char* what) {
  if (n < 0) throw AudioGenerationError::invalidInput(std::string(what) + " must not be negative");
}

Array rmsNormalized(const Array& x, float eps) {
  const Array xf = x.astype(Dtype::Float32);
  return xf * tensor::rsqrt(tensor::mean(tensor::square(xf), -1, true) + Array(eps));
}

}  // namespace

// The configuration check refuses these first with the key's name; this guards direct use.
void echoRequireHeads(int modelSize, int numHeads, const char* what) {
  if (numHeads < 1 || modelSize < 1 || modelSize % numHeads != 0 || (modelSize / numHeads) % 2 != 0)
    throw AudioGenerationError::invalidInput(std::string(what) +
                                             " needs at least one head of an even width");
}

Array echoTableRows(const Array& table, int start, int count) {
  return tensor::slice(table, {start, 0}, {start + count, table.shape(1)});
}

EchoRMSNorm::EchoRMSNorm(const tensor::Shape& shape, float eps)
    : eps(eps), weight(tensor::ones(shape)) {
  register_parameter("weight", weight);
}

Array EchoRMSNorm::operator()(const Array& x) {
  return (rmsNormalized(x, eps) * weight.astype(Dtype::Float32)).astype(x.dtype());
}

EchoMLP::EchoMLP(int dim, int hidden)
    : w1(dim, hidden, Bias::No), w3(dim, hidden, Bias::No), w2(hidden, dim, Bias::No) {
  register_module("w1", w1);
  register_module("w3", w3);
  register_module("w2", w2);
}

Array EchoMLP::operator()(const Array& x) {
  return w2(nn::silu(w1(x)) * w3(x));
}

EchoLowRankAdaLN::EchoLowRankAdaLN(int modelSize, int rank, float eps)
    : eps(eps),
      shiftDown(modelSize, rank, Bias::No),
      scaleDown(modelSize, rank, Bias::No),
      gateDown(modelSize, rank, Bias::No),
      shiftUp(rank, modelSize, Bias::Yes),
      scaleUp(rank, modelSize, Bias::Yes),
      gateUp(rank, modelSize, Bias::Yes) {
  register_module("shiftDown", shiftDown);
  register_module("scaleDown", scaleDown);
  register_module("gateDown", gateDown);
  register_module("shiftUp", shiftUp);
  register_module("scaleUp", scaleUp);
  register_module("gateUp", gateUp);
}

std::pair<Array, Array> EchoLowRankAdaLN::operator()(const Array& x, const Array& cond) {
  const auto parts = tensor::split(cond, 3, -1);
  const Array shift = shiftUp(shiftDown(nn::silu(parts[0]))) + parts[0];
  const Array scale = scaleUp(scaleDown(nn::silu(parts[1]))) + parts[1];
  const Array gate = tensor::tanh(gateUp(gateDown(nn::silu(parts[2]))) + parts[2]);
  const Array y = (rmsNormalized(x, eps) * (scale + Array(1.0f)) + shift).astype(x.dtype());
  return {y, gate};
}

EchoSelfAttention::EchoSelfAttention(int modelSize, int numHeads, bool isCausal, float eps)
    : numHeads((echoRequireHeads(modelSize, numHeads, "Self-attention"), numHeads)),
      headDim(modelSize / numHeads),
      isCausal(isCausal),
      scale(1.0f / std::sqrt(static_cast<float>(modelSize / numHeads))),
      wq(modelSize, modelSize, Bias::No),
      wk(modelSize, modelSize, Bias::No),
      wv(modelSize, modelSize, Bias::No),
      wo(modelSize, modelSize, Bias::No),
      gate(modelSize, modelSize, Bias::No),
      qNorm(tensor::Shape{numHeads, modelSize / numHeads}, eps),
      kNorm(tensor::Shape{numHeads, modelSize / numHeads}, eps) {
  register_module("wq", wq);
  register_module("wk", wk);
  register_module("wv", wv);
  register_module("wo", wo);
  register_module("gate", gate);
  register_module("qNorm", qNorm);
  register_module("kNorm", kNorm);
}

Array EchoSelfAttention::operator()(const Array& x, const std::optional<Array>& keyMask,
                                    const Array& cos, const Array& sin) {
  const int B = x.shape(0), T = x.shape(1);
  const tensor::Shape heads{B, T, numHeads, headDim};
  Array q = qNorm(wq(x).reshape(heads));
  Array k = kNorm(wk(x).reshape(heads));
  const Array v = wv(x).reshape(heads);
  const Array g = gate(x);
  const Array c = echoTableRows(cos, 0, T), s = echoTableRows(sin, 0, T);
  q = echoApplyRotary(q, c, s);
  k = echoApplyRotary(k, c, s);

  tensor::fast::AttentionMask mask;
  if (keyMask || isCausal) {
    std::optional<Array> allowed;
    if (keyMask) allowed = tensor::broadcast_to(tensor::expand_dims(*keyMask, 1), {B, T, T});
    if (isCausal) {
      const Array i = tensor::arange(T);
      const Array causal = tensor::broadcast_to(
          tensor::greater_equal(tensor::expand_dims(i, 1), tensor::expand_dims(i, 0)), {B, T, T});
      allowed = allowed ? tensor::logical_and(*allowed, causal) : causal;
    }
    // The attention refuses a bias wider than its output: bfloat16 weights give bfloat16 states.
    mask = tensor::fast::AttentionMask(echoMaskBias(*allowed).astype(q.dtype()));
  }
  const std::vector<int> swap{0, 2, 1, 3};
  const Array o = tensor::fast::scaled_dot_product_attention(
      tensor::transpose(q, swap), tensor::transpose(k, swap), tensor::transpose(v, swap), scale,
      mask);
  const Array merged = tensor::transpose(o, swap).reshape({B, T, numHeads * headDim});
  return wo(merged * tensor::sigmoid(g));
}

EchoEncoderTransformerBlock::EchoEncoderTransformerBlock(int modelSize, int numHeads, bool isCausal,
                                                         int intermediateSize, float eps)
    : attention(modelSize, numHeads, isCausal, eps),
      mlp(modelSize, intermediateSize),
      attentionNorm(tensor::Shape{modelSize}, eps),
      mlpNorm(tensor::Shape{modelSize}, eps) {
  register_module("attention", attention);
  register_module("mlp", mlp);
  register_module("attentionNorm", attentionNorm);
  register_module("mlpNorm", mlpNorm);
}

Array EchoEncoderTransformerBlock::operator()(const Array& h, const std::optional<Array>& keyMask,
                                              const Array& cos, const Array& sin) {
  const Array a = h + attention(attentionNorm(h), keyMask, cos, sin);
  return a + mlp(mlpNorm(a));
}

EchoTextEncoder::EchoTextEncoder(int vocabSize, int modelSize, int numLayers, int numHeads,
                                 int intermediateSize, float eps)
    : textEmbedding((echoRequireHeads(modelSize, numHeads, "Text encoder"),
                     requireCount(numLayers, "Text layers"), vocabSize),
                    modelSize),
      headDim(modelSize / numHeads) {
  for (int i = 0; i < numLayers; ++i)
    blocks.emplace_back(modelSize, numHeads, false, intermediateSize, eps);
  register_module("textEmbedding", textEmbedding);
  register_module("blocks", blocks);
}

Array EchoTextEncoder::operator()(const Array& tokens, const std::optional<Array>& mask) {
  Array h = (*textEmbedding)(tokens);
  const auto [cos, sin] = echoRotaryTable(headDim, tokens.shape(1), 10000.0f);
  for (const auto& block : blocks) h = (*block)(h, mask, cos, sin);
  return h;
}

EchoSpeakerEncoder::EchoSpeakerEncoder(int latentSize, int patchSize, int modelSize, int numLayers,
                                       int numHeads, int intermediateSize, float eps)
    : inProj((echoRequireHeads(modelSize, numHeads, "Speaker encoder"),
              requireCount(numLayers, "Speaker layers"),
              patchSize < 1 ? throw AudioGenerationError::invalidInput(
                                  "Speaker patch size must be at least 1")
                            : patchSize * latentSize),
             modelSize, Bias::Yes),
      patchSize(patchSize),
      headDim(modelSize / numHeads) {
  for (int i = 0; i < numLayers; ++i)
    blocks.emplace_back(modelSize, numHeads, true, intermediateSize, eps);
  register_module("inProj", inProj);
  register_module("blocks", blocks);
}

Array EchoSpeakerEncoder::operator()(const Array& latents) {
  const int B = latents.shape(0), T = latents.shape(1), C = latents.shape(2);
  const int P = T / patchSize;
  const int width = inProj->weight.shape(0);
  if (P == 0)
    return tensor::zeros({B, 0, width},
                         tensor::promote_types(latents.dtype(), inProj->weight.dtype()));
  const Array patches =
      tensor::slice(latents, {0, 0, 0}, {B, P * patchSize, C}).reshape({B, P, patchSize * C});
  Array h = inProj(patches) / Array(6);
  const auto [cos, sin] = echoRotaryTable(headDim, P, 10000.0f);
  for (const auto& block : blocks) h = (*block)(h, std::nullopt, cos, sin);
  return h;
}

std::pair<Array, Array> echoRotaryTable(int dim, int length, float theta) {
  const Array e = tensor::arange(0.0, static_cast<double>(dim), 2.0, Dtype::Float32) /
                  Array(static_cast<float>(dim));
  const Array invFreq = Array(1.0f) / tensor::power(Array(theta, Dtype::Float32), e);
  const Array angles =
      tensor::outer(tensor::arange(0.0, static_cast<double>(length), 1.0, Dtype::Float32), invFreq);
  return {tensor::cos(angles), tensor::sin(angles)};
}

Array echoApplyRotary(const Array& x, const Array& cos, const Array& sin) {
  const int B = x.shape(0), T = x.shape(1), H = x.shape(2), D = x.shape(3);
  const Array xe = tensor::slice(x, {0, 0, 0, 0}, {B, T, H, D}, {1, 1, 1, 2});
  const Array xo = tensor::slice(x, {0, 0, 0, 1}, {B, T, H, D}, {1, 1, 1, 2});
  const Array c = tensor::expand_dims(cos, {0, 2}), s = tensor::expand_dims(sin, {0, 2});
  const Array re = xe * c - xo * s;
  const Array ro = xe * s + xo * c;
  return tensor::stack({re, ro}, -1).reshape(x.shape()).astype(x.dtype());
}

Array echoTimestepEmbedding(const Array& t, int dim) {
  if (dim % 2 != 0)
    throw AudioGenerationError::invalidInput("The timestep embedding needs an even width");
  const int half = dim / 2;
  const Array logTheta = tensor::log(Array(10000.0f, Dtype::Float32));
  Array freqs =
      tensor::exp(-logTheta * tensor::arange(0.0, static_cast<double>(half), 1.0, Dtype::Float32) /
                  Array(static_cast<float>(half), Dtype::Float32));
  freqs = Array(1000.0f) * freqs;
  const Array args = tensor::expand_dims(t, -1) * freqs;
  return tensor::concatenate({tensor::cos(args), tensor::sin(args)}, -1).astype(t.dtype());
}

Array echoMaskBias(const Array& mask) {
  return tensor::expand_dims(
      tensor::where(mask, Array(0.0f, Dtype::Float32), Array(-1e9f, Dtype::Float32)), 1);
}

}  // namespace corvane
