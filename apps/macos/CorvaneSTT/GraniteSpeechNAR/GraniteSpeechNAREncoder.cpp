#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNAREncoder.h"

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

int i32(int64_t v) {
  return static_cast<int>(v);
}

}  // namespace

Array poolBPEFrames(const Array& hidden, const Array& blank, int W) {
  const int B = hidden.shape(0), T = hidden.shape(1), D = hidden.shape(2);
  const int pad = (W - T % W) % W;
  const int N = (T + pad) / W;
  Array h = hidden, weights = Array(1.0f) - tensor::astype(blank, Dtype::Float32);
  if (pad > 0) {
    h = tensor::pad(h, {{0, 0}, {0, pad}, {0, 0}});
    weights = tensor::pad(weights, {{0, 0}, {0, pad}});
  }
  weights = tensor::reshape(weights, {B, N, W});
  weights = weights / tensor::maximum(tensor::sum(weights, -1, true), Array(1e-6f));
  weights = tensor::astype(weights, hidden.dtype());
  return tensor::sum(tensor::reshape(h, {B, N, W, D}) * tensor::expand_dims(weights, -1), 2);
}

GraniteSpeechNAREncoder::GraniteSpeechNAREncoder(const GraniteSpeechNAREncoderConfig& c,
                                                 std::vector<int64_t> indices)
    : config(c),
      layerIndices(std::move(indices)),
      attentionDists(graniteSpeechAttentionDistances(i32(c.conformer.contextSize),
                                                     i32(c.conformer.maxPosEmb))),
      inputLinear(i32(c.conformer.inputDim), i32(c.conformer.hiddenDim)),
      out(i32(c.conformer.hiddenDim), i32(c.conformer.outputDim)),
      outMid(i32(c.conformer.outputDim), i32(c.conformer.hiddenDim)),
      outBPE(i32(c.conformer.hiddenDim), i32(c.bpeOutputDim)) {
  for (int64_t n = 0; n < c.conformer.numLayers; ++n)
    layers.emplace_back(c.conformer, NonAutoregressive::Yes);
  register_module("input_linear", inputLinear);
  register_module("layers", layers);
  register_module("out", out);
  register_module("out_mid", outMid);
  register_module("out_bpe", outBPE);
}

GraniteSpeechNAREncoder::Output GraniteSpeechNAREncoder::operator()(const Array& x) {
  Array h = inputLinear(x);
  std::vector<Array> all{h};
  std::optional<Array> logits, blank;
  for (size_t i = 1; i <= layers.size(); ++i) {
    h = layers[i - 1](h, attentionDists);
    if (static_cast<int64_t>(i) == config.selfConditioningLayer) {
      logits = out(h);
      const Array p = tensor::softmax(tensor::astype(*logits, Dtype::Float32), -1);
      const int B = p.shape(0), T = p.shape(1);
      blank = tensor::reshape(tensor::slice(p, {0, 0, 0}, {B, T, 1}), {B, T});
      h = h + outMid(tensor::astype(p, h.dtype()));
    }
    all.push_back(h);
  }
  Output result;
  // validate() keeps the self-conditioning layer inside the stack; without it nothing is blank.
  if (!blank) {
    logits = out(h);
    blank = tensor::zeros({h.shape(0), h.shape(1)});
  }
  result.logits = *logits;
  result.bpeLogits =
      tensor::astype(outBPE(poolBPEFrames(h, *blank, i32(config.bpePoolingWindow))), x.dtype());
  const int64_t count = static_cast<int64_t>(all.size());
  for (int64_t e : layerIndices)
    result.states.push_back(all.at(static_cast<size_t>(e >= 0 ? e : count + e)));
  return result;
}

}  // namespace corvane
