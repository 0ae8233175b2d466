#include "CorvaneSTT/GraniteSpeech/GraniteSpeechEncoder.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

int i32(int64_t v) {
  return static_cast<int>(v);
}

bool nar(NonAutoregressive flag) {
  return flag == NonAutoregressive::Yes;
}

// The broadcast products are formed in pieces of about this many elements, so that each stays in
// cache and no recording's length makes the [.., c, c, d] temporary large.
constexpr int64_t kBroadcastElements = int64_t{1} << 20;
// The scores of the blocks attended together: 16 MB in float32.
constexpr int64_t kScoreElements = int64_t{1} << 22;

}  // namespace

GraniteSpeechBatchNorm1d::GraniteSpeechBatchNorm1d(int channels, NonAutoregressive flag, float eps_)
    : weight(tensor::ones({channels})),
      bias(tensor::zeros({channels})),
      runningMean(tensor::zeros({channels})),
      runningVar(tensor::ones({channels})),
      eps(eps_),
      nonAutoregressive(flag) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
  register_parameter("running_mean", runningMean);
  register_parameter("running_var", runningVar);
}

Array GraniteSpeechBatchNorm1d::operator()(const Array& x) {
  const Array centred = x - runningMean;
  const Array normed = nar(nonAutoregressive) ? centred * tensor::rsqrt(runningVar + Array(eps))
                                              : centred / tensor::sqrt(runningVar + Array(eps));
  return normed * weight + bias;
}

GraniteSpeechConformerFeedForward::GraniteSpeechConformerFeedForward(
    const GraniteSpeechEncoderConfig& c, NonAutoregressive flag)
    : nonAutoregressive(flag),
      preNorm(i32(c.hiddenDim), 1e-5f),
      upProj(i32(c.hiddenDim), i32(c.hiddenDim * c.feedforwardMult)),
      downProj(i32(c.hiddenDim * c.feedforwardMult), i32(c.hiddenDim)) {
  register_module("pre_norm", preNorm);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array GraniteSpeechConformerFeedForward::operator()(const Array& x) {
  const Array y = downProj(nn::silu(upProj(preNorm(x))));
  return nar(nonAutoregressive) ? tensor::astype(y, x.dtype()) : y;
}

GraniteSpeechConformerAttention::GraniteSpeechConformerAttention(
    const GraniteSpeechEncoderConfig& c, NonAutoregressive flag)
    : maxPosEmb(i32(c.maxPosEmb)),
      contextSize(i32(c.contextSize)),
      numHeads(i32(c.numHeads)),
      dimHead(i32(c.dimHead)),
      scale(std::pow(static_cast<float>(c.dimHead), -0.5f)),
      nonAutoregressive(flag),
      preNorm(i32(c.hiddenDim), 1e-5f),
      toQ(i32(c.hiddenDim), i32(c.numHeads * c.dimHead), nn::Linear::Bias::No),
      toKV(i32(c.hiddenDim), i32(2 * c.numHeads * c.dimHead), nn::Linear::Bias::No),
      toOut(i32(c.numHeads * c.dimHead), i32(c.hiddenDim)),
      relPosEmb(i32(2 * c.maxPosEmb + 1), i32(c.dimHead)) {
  register_module("pre_norm", preNorm);
  register_module("to_q", toQ);
  register_module("to_kv", toKV);
  register_module("to_out", toOut);
  register_module("rel_pos_emb", relPosEmb);
}

Array GraniteSpeechConformerAttention::positionScores(const Array& q, const Array& E) const {
  if (nar(nonAutoregressive)) return tensor::einsum("bmhcd,crd->bmhcr", {q, E}) * Array(scale);
  const int B = q.shape(0), n = q.shape(1), h = q.shape(2), c = q.shape(3), d = q.shape(4);
  // Pieces of whole query rows of several blocks, else of one row of fewer blocks; each element
  // is the same product and sum over d as in one broadcast over everything.
  const int64_t row = int64_t{B} * h * c * d;
  const int blocks = static_cast<int>(std::clamp<int64_t>(kBroadcastElements / row, 1, n));
  const int rows =
      blocks < n ? 1 : static_cast<int>(std::clamp<int64_t>(kBroadcastElements / (row * n), 1, c));
  std::vector<Array> byBlocks;
  for (int m = 0; m < n; m += blocks) {
    const int me = std::min(n, m + blocks);
    std::vector<Array> byRows;
    for (int i = 0; i < c; i += rows) {
      const int ie = std::min(c, i + rows);
      const Array qi = tensor::slice(q, {0, m, 0, i, 0}, {B, me, h, ie, d});
      const Array Ei = tensor::slice(E, {i, 0, 0}, {ie, c, d});
      byRows.push_back(tensor::sum(tensor::expand_dims(qi, 4) * Ei, -1));
    }
    byBlocks.push_back(byRows.size() == 1 ? byRows[0] : tensor::concatenate(byRows, 3));
  }
  const Array P = byBlocks.size() == 1 ? byBlocks[0] : tensor::concatenate(byBlocks, 1);
  return P * Array(scale);
}

Array GraniteSpeechConformerAttention::attendBlocks(const Array& x, const Array& E,
                                                    int validInLast) const {
  const int c = contextSize, nh = numHeads, d = dimHead;
  const int B = x.shape(0), n = x.shape(1) / c;
  const auto blocks = [&](const Array& y) {
    return tensor::transpose(tensor::reshape(y, {B, n, c, nh, d}), {0, 1, 3, 2, 4});
  };
  const Array q = blocks(toQ(x));
  const auto kv = tensor::split(toKV(x), 2, -1);
  const Array k = blocks(kv[0]);
  const Array v = blocks(kv[1]);
  Array P = positionScores(q, E);
  if (validInLast > 0) {
    // Only the last block holds padded rows and columns.
    const Array inside = tensor::less(tensor::arange(c), Array(validInLast, Dtype::Int32));
    const Array keep =
        tensor::logical_and(tensor::expand_dims(inside, 1), tensor::expand_dims(inside, 0));
    const Array last = tensor::slice(P, {0, n - 1, 0, 0, 0}, {B, n, nh, c, c});
    const Array masked = tensor::where(keep, last, Array(-1e9f, P.dtype()));
    P = n > 1 ? tensor::concatenate(
                    {tensor::slice(P, {0, 0, 0, 0, 0}, {B, n - 1, nh, c, c}), masked}, 1)
              : masked;
  }
  const Array S = tensor::matmul(q, tensor::swapaxes(k, -1, -2)) * Array(scale) + P;
  const Array w =
      nar(nonAutoregressive)
          ? tensor::astype(tensor::softmax(tensor::astype(S, Dtype::Float32), -1), q.dtype())
          : tensor::softmax(S, -1);
  const Array o = tensor::transpose(tensor::matmul(w, v), {0, 1, 3, 2, 4});
  return tensor::reshape(o, {B, n * c, nh * d});
}

Array GraniteSpeechConformerAttention::operator()(const Array& input, const Array& dists) {
  const int c = contextSize;
  Array x = preNorm(input);
  const int B = x.shape(0), T = x.shape(1);
  const int r = T % c;
  // Padding after the norm keeps the padded rows exact zeros.
  if (r > 0) x = tensor::pad(x, {{0, 0}, {0, c - r}, {0, 0}});
  const int n = (T + c - 1) / c;
  const Array E = (*relPosEmb)(dists);
  // Blocks attend only within themselves, so groups of them run one after the other and a long
  // recording never holds every block's scores at once.
  const int64_t perBlock = int64_t{B} * numHeads * c * c;
  const int group = static_cast<int>(std::clamp<int64_t>(kScoreElements / perBlock, 1, n));
  std::vector<Array> parts;
  for (int m = 0; m < n; m += group) {
    const int me = std::min(n, m + group);
    const Array xm = tensor::slice(x, {0, m * c, 0}, {B, me * c, x.shape(2)});
    const bool maskLast = !nar(nonAutoregressive) && r > 0 && me == n;
    parts.push_back(attendBlocks(xm, E, maskLast ? r : 0));
  }
  Array o = parts.size() == 1 ? parts[0] : tensor::concatenate(parts, 1);
  o = toOut(tensor::slice(o, {0, 0, 0}, {B, T, o.shape(2)}));
  return nar(nonAutoregressive) ? tensor::astype(o, input.dtype()) : o;
}

GraniteSpeechDepthWiseConv1d::GraniteSpeechDepthWiseConv1d(int channels, int k)
    : paddingLeft(k / 2),
      paddingRight(k / 2 - (k + 1) % 2),
      conv(channels, channels, k, 1, 0, 1, channels, nn::Conv1d::Bias::No) {
  register_module("conv", conv);
}

Array GraniteSpeechDepthWiseConv1d::operator()(const Array& x) {
  return conv(tensor::pad(x, {{0, 0}, {paddingLeft, paddingRight}, {0, 0}}));
}

GraniteSpeechConformerConvModule::GraniteSpeechConformerConvModule(
    const GraniteSpeechEncoderConfig& c, NonAutoregressive flag)
    : nonAutoregressive(flag),
      norm(i32(c.hiddenDim), 1e-5f),
      upConv(i32(c.hiddenDim), i32(2 * c.hiddenDim * c.convExpansionFactor), 1),
      downConv(i32(c.hiddenDim * c.convExpansionFactor), i32(c.hiddenDim), 1),
      depthConv(i32(c.hiddenDim * c.convExpansionFactor), i32(c.convKernelSize)),
      batchNorm(i32(c.hiddenDim * c.convExpansionFactor), flag, 1e-5f) {
  register_module("norm", norm);
  register_module("up_conv", upConv);
  register_module("depth_conv", depthConv);
  register_module("batch_norm", batchNorm);
  register_module("down_conv", downConv);
}

Array GraniteSpeechConformerConvModule::operator()(const Array& x) {
  const auto halves = tensor::split(upConv(norm(x)), 2, -1);
  Array h = halves[0] * tensor::sigmoid(halves[1]);
  h = nn::silu(batchNorm(depthConv(h)));
  const Array y = downConv(h);
  return nar(nonAutoregressive) ? tensor::astype(y, x.dtype()) : y;
}

GraniteSpeechConformerBlock::GraniteSpeechConformerBlock(const GraniteSpeechEncoderConfig& c,
                                                         NonAutoregressive flag)
    : nonAutoregressive(flag),
      ff1(c, flag),
      ff2(c, flag),
      attn(c, flag),
      conv(c, flag),
      postNorm(i32(c.hiddenDim), 1e-5f) {
  register_module("ff1", ff1);
  register_module("attn", attn);
  register_module("conv", conv);
  register_module("ff2", ff2);
  register_module("post_norm", postNorm);
}

Array GraniteSpeechConformerBlock::operator()(const Array& input, const Array& dists) {
  const Array half(0.5f);
  Array x = input + half * ff1(input);
  x = x + attn(x, dists);
  x = x + conv(x);
  x = x + half * ff2(x);
  const Array y = postNorm(x);
  return nar(nonAutoregressive) ? tensor::astype(y, input.dtype()) : y;
}

Array graniteSpeechAttentionDistances(int c, int maxPosEmb) {
  std::vector<int32_t> table(static_cast<size_t>(c) * c);
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < c; ++j)
      table[static_cast<size_t>(i) * c + j] = std::clamp(i - j, -c, c) + maxPosEmb;
  return Array(table, {c, c});
}

GraniteSpeechCTCEncoder::GraniteSpeechCTCEncoder(const GraniteSpeechEncoderConfig& c)
    : config(c),
      numLayers(i32(c.numLayers)),
      attentionDists(graniteSpeechAttentionDistances(i32(c.contextSize), i32(c.maxPosEmb))),
      inputLinear(i32(c.inputDim), i32(c.hiddenDim)),
      out(i32(c.hiddenDim), i32(c.outputDim)),
      outMid(i32(c.outputDim), i32(c.hiddenDim)) {
  for (int n = 0; n < numLayers; ++n) layers.emplace_back(c, NonAutoregressive::No);
  register_module("input_linear", inputLinear);
  register_module("layers", layers);
  register_module("out", out);
  register_module("out_mid", outMid);
}

Array GraniteSpeechCTCEncoder::operator()(const Array& features) {
  Array h = inputLinear(features);
  const std::set<int> selected(config.catHiddenLayers.begin(), config.catHiddenLayers.end());
  std::vector<Array> kept;
  if (selected.count(0)) kept.push_back(h);
  for (int i = 1; i <= numLayers; ++i) {
    h = layers[static_cast<size_t>(i - 1)](h, attentionDists);
    if (i == numLayers / 2) h = h + outMid(tensor::softmax(out(h), -1));
    if (selected.count(i)) kept.push_back(h);
  }
  if (kept.empty()) return h;
  kept.push_back(h);
  return tensor::concatenate(kept, -1);
}

}  // namespace corvane
