#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCEncoder.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "Tensor/Linalg.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

int i(int64_t v) {
  return static_cast<int>(v);
}

nn::Linear::Bias bias(bool yes) {
  return yes ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}

Array rowMask(const Array& mask, Dtype dtype) {
  return tensor::expand_dims(tensor::astype(mask, dtype), -1);
}

// Rows 2r and 2r + 1 for r < ⌊T / 2⌋ as [B, ⌊T / 2⌋, 2, ...]; a trailing odd row is dropped.
Array pairs(const Array& x) {
  const int half = x.shape(1) / 2;
  tensor::Shape stop = x.shape();
  stop[1] = 2 * half;
  tensor::Shape pairShape = x.shape();
  pairShape[1] = half;
  pairShape.insert(pairShape.begin() + 2, 2);
  return tensor::reshape(tensor::slice(x, tensor::Shape(x.ndim(), 0), stop), pairShape);
}

Array firstRows(const Array& x, int rows) {
  tensor::Shape stop = x.shape();
  stop[1] = rows;
  return tensor::slice(x, tensor::Shape(x.ndim(), 0), stop);
}

}  // namespace

Granite5EvalBatchNorm::Granite5EvalBatchNorm(int channels)
    : weight(tensor::ones({channels})),
      bias(tensor::zeros({channels})),
      runningMean(tensor::zeros({channels})),
      runningVar(tensor::ones({channels})) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
  register_parameter("running_mean", runningMean);
  register_parameter("running_var", runningVar);
}

Array Granite5EvalBatchNorm::operator()(const Array& x) {
  const auto f32 = [](const Array& a) { return tensor::astype(a, Dtype::Float32); };
  const Array y =
      (f32(x) - f32(runningMean)) * tensor::rsqrt(f32(runningVar) + Array(1e-5f)) * f32(weight) +
      f32(bias);
  return tensor::astype(y, x.dtype());
}

Granite5FeedForward::Granite5FeedForward(int hidden, int intermediate, bool withBias)
    : linear1(hidden, intermediate, bias(withBias)), linear2(intermediate, hidden, bias(withBias)) {
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array Granite5FeedForward::operator()(const Array& x) {
  return linear2(nn::silu(linear1(x)));
}

Granite5Attention::Granite5Attention(const GraniteSpeech5CTCEncoderConfig& c)
    : context(i(c.contextSize)),
      heads(i(c.numAttentionHeads)),
      headDim(i(c.headDim)),
      scale(std::pow(static_cast<float>(c.headDim), -0.5f)),
      q(i(c.hiddenSize), heads * headDim, nn::Linear::Bias::No),
      k(i(c.hiddenSize), heads * headDim, nn::Linear::Bias::No),
      v(i(c.hiddenSize), heads * headDim, nn::Linear::Bias::No),
      out(heads * headDim, i(c.hiddenSize)),
      relative(i(2 * c.maxPositionEmbeddings + 1), headDim) {
  register_module("q_proj", q);
  register_module("k_proj", k);
  register_module("v_proj", v);
  register_module("o_proj", out);
  register_module("rel_pos_emb", relative);
}

Array Granite5Attention::operator()(const Array& input, const Array& distances,
                                    const std::optional<Array>& mask) {
  const int B = input.shape(0), T = input.shape(1), C = context;
  const int p = (C - T % C) % C;
  Array x = input;
  std::optional<Array> keep;
  if (p > 0) {
    x = tensor::pad(x, {{0, 0}, {0, p}, {0, 0}});
    const Array given =
        mask ? tensor::astype(*mask, Dtype::Bool) : tensor::ones({B, T}, Dtype::Bool);
    keep = tensor::concatenate({given, tensor::zeros({B, p}, Dtype::Bool)}, 1);
  } else if (mask) {
    keep = tensor::astype(*mask, Dtype::Bool);
  }
  const int padded = T + p, N = padded / C;
  const auto split = [&](const Array& y) {
    return tensor::transpose(tensor::reshape(y, {B, N, C, heads, headDim}), {0, 1, 3, 2, 4});
  };
  const Array qs = split(q(x)), ks = split(k(x)), vs = split(v(x));
  const Array R = relative(distances) * Array(scale);
  Array pos = tensor::einsum("bmhcd,crd->bmhcr", {qs, tensor::astype(R, qs.dtype())});
  if (keep) {
    const Array lowest(-tensor::finfo_max(pos.dtype()), pos.dtype());
    pos = tensor::where(tensor::reshape(*keep, {B, N, 1, 1, C}), pos, lowest);
  }
  const Array scores = tensor::matmul(qs, tensor::swapaxes(ks, -1, -2)) * Array(scale) + pos;
  const Array weights =
      tensor::astype(tensor::softmax(tensor::astype(scores, Dtype::Float32), -1), qs.dtype());
  Array o = tensor::transpose(tensor::matmul(weights, vs), {0, 1, 3, 2, 4});
  o = tensor::reshape(o, {B, padded, heads * headDim});
  return out(firstRows(o, T));
}

Granite5Convolution::Granite5Convolution(const GraniteSpeech5CTCEncoderConfig& c, int stride)
    : padding(i((c.convKernelSize - 1) / 2)),
      first(i(c.hiddenSize), i(2 * c.hiddenSize * c.convExpansionFactor)),
      depthwise(i(c.hiddenSize * c.convExpansionFactor), i(c.hiddenSize * c.convExpansionFactor),
                i(c.convKernelSize), stride, 0, 1, i(c.hiddenSize * c.convExpansionFactor),
                nn::Conv1d::Bias::No),
      norm(i(c.hiddenSize * c.convExpansionFactor)),
      last(i(c.hiddenSize * c.convExpansionFactor), i(c.hiddenSize)) {
  register_module("pointwise_lin1", first);
  register_module("depthwise_conv", depthwise);
  register_module("norm", norm);
  register_module("pointwise_lin2", last);
}

Array Granite5Convolution::operator()(const Array& x, const std::optional<Array>& mask) {
  const auto halves = tensor::split(first(x), 2, -1);
  Array y = halves[0] * tensor::sigmoid(halves[1]);
  if (mask) y = y * rowMask(*mask, y.dtype());
  y = tensor::pad(y, {{0, 0}, {padding, padding}, {0, 0}});
  return last(nn::silu(norm(depthwise(y))));
}

Granite5Block::Granite5Block(const GraniteSpeech5CTCEncoderConfig& c, bool sub)
    : subsample(sub),
      ff1(i(c.hiddenSize), i(c.intermediateSize), c.attentionBias),
      ff2(i(c.hiddenSize), i(c.intermediateSize), c.attentionBias),
      attention(c),
      conv(c, sub ? 2 : 1),
      normFF1(i(c.hiddenSize)),
      normAttention(i(c.hiddenSize)),
      normConv(i(c.hiddenSize)),
      normFF2(i(c.hiddenSize)),
      normOut(i(c.hiddenSize)) {
  register_module("feed_forward1", ff1);
  register_module("feed_forward2", ff2);
  register_module("self_attn", attention);
  register_module("conv", conv);
  register_module("norm_feed_forward1", normFF1);
  register_module("norm_self_att", normAttention);
  register_module("norm_conv", normConv);
  register_module("norm_feed_forward2", normFF2);
  register_module("norm_out", normOut);
}

Array Granite5Block::operator()(const Array& input, const Array& distances,
                                const std::optional<Array>& mask) {
  const Array half(0.5f);
  Array x = input + half * ff1(normFF1(input));
  x = x + attention(normAttention(x), distances, mask);
  const Array c = conv(normConv(x), mask);
  if (subsample)
    x = tensor::mean(pairs(x), 2) + firstRows(c, x.shape(1) / 2);
  else
    x = x + c;
  x = x + half * ff2(normFF2(x));
  return normOut(x);
}

GraniteSpeech5CTCEncoder::GraniteSpeech5CTCEncoder(const GraniteSpeech5CTCEncoderConfig& c)
    : config(c),
      input(i(4 * c.numMelBins), i(c.hiddenSize)),
      out(i(c.hiddenSize), i(c.vocabSize)),
      outMid(i(c.vocabSize), i(c.hiddenSize)) {
  const int C = i(c.contextSize), P = i(c.maxPositionEmbeddings);
  std::vector<int32_t> table(static_cast<size_t>(C) * C);
  for (int a = 0; a < C; ++a)
    for (int b = 0; b < C; ++b) table[static_cast<size_t>(a) * C + b] = a - b + P;
  distances = Array(table, {C, C});
  const std::set<int64_t> subsampling(c.subsampleLayers.begin(), c.subsampleLayers.end());
  for (int64_t n = 0; n < c.numHiddenLayers; ++n) layers.emplace_back(c, subsampling.count(n) > 0);
  register_module("input_linear", input);
  register_module("layers", layers);
  register_module("out", out);
  register_module("out_mid", outMid);
}

Array GraniteSpeech5CTCEncoder::operator()(const Array& features, const std::optional<Array>& mask,
                                           Trace* trace) {
  // A quantized input layer keeps its floating type in its scales.
  const auto* quantized = dynamic_cast<const nn::QuantizedLinear*>(input.get());
  const Dtype dtype = quantized ? quantized->scales.dtype() : input->weight.dtype();
  Array x = input(tensor::astype(features, dtype));
  std::optional<Array> keep;
  if (mask) {
    keep = tensor::astype(*mask, Dtype::Bool);
    x = tensor::where(tensor::expand_dims(*keep, -1), x, tensor::zeros_like(x));
  }
  const size_t conditioning = static_cast<size_t>(config.numHiddenLayers / 2);
  for (size_t n = 0; n < layers.size(); ++n) {
    Granite5Block& block = layers[n];
    x = block(x, distances, keep);
    if (block.subsample) {
      if (keep) keep = tensor::all(pairs(*keep), 2);
      if (trace) trace->subsampled.push_back(x);
    }
    if (n + 1 == conditioning) {
      const Array s =
          tensor::astype(tensor::softmax(tensor::astype(out(x), Dtype::Float32), -1), x.dtype());
      x = x + outMid(s);
      if (trace) trace->conditioned = x;
    }
  }
  return x;
}

}  // namespace corvane
