#include "CorvaneSTT/NemotronASR/NemotronASREncoder.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "Tensor/Linalg.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

int log2Floor(int64_t v) {
  int n = 0;
  while (v >= 2) {
    v /= 2;
    ++n;
  }
  return n;
}

int subsampledFeatures(int64_t featIn, int stages) {
  int64_t f = featIn;
  for (int i = 0; i < stages; ++i) f = std::max<int64_t>(1, f / 2 + 1);
  return static_cast<int>(f);
}

nn::Conv1d::Bias convBias(bool bias) {
  return bias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No;
}

// Two zero frames before and one after, on time and frequency.
Array padStage(const Array& x) {
  return tensor::pad(x, {{0, 0}, {2, 1}, {2, 1}, {0, 0}});
}

// A kernel-1 convolution is a product with its [out, in] matrix. The product reads bfloat16
// weights as they lie; the convolution would widen the whole matrix to float32 at every call
// over more than a few frames (each streamed chunk, each layer).
Array pointwise(const nn::Conv1d& conv, const Array& x) {
  const Array& w = conv.weight;
  const Array y =
      tensor::matmul(x, tensor::swapaxes(tensor::reshape(w, {w.shape(0), w.shape(2)}), 0, 1));
  return conv.bias ? y + *conv.bias : y;
}

struct Chunks {
  int64_t chunk;
  int64_t leftChunks;
};

// Chunk length and chunks seen to the left, the right context clamped to the sequence (a
// chunk longer than the frames changes nothing) so that no sum overflows.
Chunks chunks(int length, int64_t left, int64_t right) {
  const int64_t chunk = std::max<int64_t>(std::min<int64_t>(right, length) + 1, 1);
  const int64_t leftChunks = left < 0 ? 1'000'000 : std::min<int64_t>(left / chunk, 1'000'000);
  return {chunk, leftChunks};
}

}  // namespace

NemotronASRCausalDwStridingSubsampling::NemotronASRCausalDwStridingSubsampling(
    const NemotronASRConformerConfig& args)
    : subsamplingFactor(static_cast<int>(args.subsamplingFactor)),
      samplingNum(log2Floor(args.subsamplingFactor)),
      convChannels(static_cast<int>(args.subsamplingConvChannels)),
      conv0(1, convChannels, nn::Conv2d::Pair{3, 3}, nn::Conv2d::Pair{2, 2}) {
  const int C = convChannels;
  for (int i = 0; i + 1 < samplingNum; ++i) {
    depthwiseLayers.emplace_back(C, C, nn::Conv2d::Pair{3, 3}, nn::Conv2d::Pair{2, 2},
                                 nn::Conv2d::Pair{0, 0}, nn::Conv2d::Pair{1, 1}, C);
    pointwiseLayers.emplace_back(C, C, nn::Conv2d::Pair{1, 1});
  }
  out = nn::make<nn::Linear>(C * subsampledFeatures(args.featIn, samplingNum),
                             static_cast<int>(args.dModel));
  register_module("conv0", conv0);
  register_module("depthwise_layers", depthwiseLayers);
  register_module("pointwise_layers", pointwiseLayers);
  register_module("out", out);
}

int NemotronASRCausalDwStridingSubsampling::outputFrames(int T) const {
  for (int i = 0; i < samplingNum; ++i) T = T / 2 + 1;
  return T;
}

Array NemotronASRCausalDwStridingSubsampling::stages(const Array& input) {
  Array x = nn::relu(conv0(padStage(tensor::expand_dims(input, -1))));
  for (size_t i = 0; i < depthwiseLayers.size(); ++i)
    x = nn::relu(pointwiseLayers[i](depthwiseLayers[i](padStage(x))));
  const int B = x.shape(0), T = x.shape(1), F = x.shape(2), C = x.shape(3);
  x = tensor::reshape(tensor::swapaxes(x, 2, 3), {B, T, C * F});
  return out(x);
}

std::pair<Array, Array> NemotronASRCausalDwStridingSubsampling::operator()(const Array& input,
                                                                           const Array& lengths) {
  Array L = tensor::astype(lengths, Dtype::Float32);
  for (int i = 0; i < samplingNum; ++i)
    L = tensor::floor((L + Array(static_cast<float>(padLeft + padRight - kernelSize))) /
                      Array(2.0f)) +
        Array(1.0f);
  const Array outLengths = tensor::astype(L, Dtype::Int32);
  const int B = input.shape(0), T = input.shape(1), featIn = input.shape(2);
  const int frames = outputFrames(T);
  const int slice = std::max(sliceFrames, 1);
  if (frames <= slice) return {stages(input), outLengths};
  // Output t reads input frames factor · t − 14 … factor · t (at factor 8), through stages
  // whose zero padding stands in for frames before a slice's start: only its first two outputs
  // see that padding. So each slice starts two outputs early, at a multiple of the factor, and
  // drops them; it ends at the last input frame its last output reads, where no stage reaches
  // into the padding after it. The last slice runs to the end, padding included as in one pass.
  constexpr int kLead = 2;
  const int factor = 1 << samplingNum;
  std::vector<Array> pieces;
  for (int a = 0; a < frames; a += slice) {
    const int b = std::min(a + slice, frames);
    const int lead = std::min(a, kLead);
    const int first = (a - lead) * factor;
    const int last = b == frames ? T : (b - 1) * factor + 1;
    const Array part = stages(tensor::slice(input, {0, first, 0}, {B, last, featIn}));
    const Array kept = tensor::slice(part, {0, lead, 0}, {B, lead + b - a, part.shape(2)});
    tensor::eval(kept);
    pieces.push_back(kept);
  }
  return {tensor::concatenate(pieces, 1), outLengths};
}

NemotronASRConvolution::NemotronASRConvolution(int dModel, int kernelSize,
                                               const NemotronASRConvContextSize& context, bool bias)
    : pointwiseConv1(dModel, 2 * dModel, 1, 1, 0, 1, 1, convBias(bias)),
      depthwiseConv(dModel, dModel, kernelSize, 1, 0, 1, dModel, convBias(bias)),
      batchNorm(dModel, 1e-5f),
      pointwiseConv2(dModel, dModel, 1, 1, 0, 1, 1, convBias(bias)),
      padLeft(context.kind == NemotronASRConvContextSize::Kind::causal
                  ? kernelSize - 1
                  : static_cast<int>(context.left)),
      padRight(context.kind == NemotronASRConvContextSize::Kind::causal
                   ? 0
                   : static_cast<int>(context.right)) {
  register_module("pointwise_conv1", pointwiseConv1);
  register_module("depthwise_conv", depthwiseConv);
  register_module("batch_norm", batchNorm);
  register_module("pointwise_conv2", pointwiseConv2);
}

Array NemotronASRConvolution::gated(const Array& x) {
  const auto halves = tensor::split(pointwise(*pointwiseConv1, x), 2, -1);
  return halves[0] * tensor::sigmoid(halves[1]);
}

Array NemotronASRConvolution::afterPadding(const Array& padded) {
  return pointwise(*pointwiseConv2, nn::silu(batchNorm(depthwiseConv(padded))));
}

Array NemotronASRConvolution::operator()(const Array& x) {
  return afterPadding(tensor::pad(gated(x), {{0, 0}, {padLeft, padRight}, {0, 0}}));
}

NemotronASRConformerBlock::NemotronASRConformerBlock(const NemotronASRConformerConfig& args) {
  const int d = static_cast<int>(args.dModel);
  const int hidden = d * static_cast<int>(args.ffExpansionFactor);
  normFeedForward1 = nn::make<nn::LayerNorm>(d);
  feedForward1 = nn::make<NemotronASRFeedForward>(d, hidden, args.useBias);
  normSelfAtt = nn::make<nn::LayerNorm>(d);
  selfAttn =
      nn::make<NemoRelPositionMultiHeadAttention>(static_cast<int>(args.nHeads), d, args.useBias);
  normConv = nn::make<nn::LayerNorm>(d);
  conv = nn::make<NemotronASRConvolution>(d, static_cast<int>(args.convKernelSize),
                                          args.convContextSize, args.useBias);
  normFeedForward2 = nn::make<nn::LayerNorm>(d);
  feedForward2 = nn::make<NemotronASRFeedForward>(d, hidden, args.useBias);
  normOut = nn::make<nn::LayerNorm>(d);
  register_module("norm_feed_forward1", normFeedForward1);
  register_module("feed_forward1", feedForward1);
  register_module("norm_self_att", normSelfAtt);
  register_module("self_attn", selfAttn);
  register_module("norm_conv", normConv);
  register_module("conv", conv);
  register_module("norm_feed_forward2", normFeedForward2);
  register_module("feed_forward2", feedForward2);
  register_module("norm_out", normOut);
}

template <class Attend>
Array NemotronASRConformerBlock::forward(const Array& input, Attend attend) {
  const Array half(0.5f, input.dtype());
  Array x = input + half * (*feedForward1)(normFeedForward1(input));
  x = x + attend(normSelfAtt(x));
  x = x + (*conv)(normConv(x));
  x = x + half * (*feedForward2)(normFeedForward2(x));
  return normOut(x);
}

Array NemotronASRConformerBlock::operator()(const Array& x, const Array& posEmb,
                                            const std::optional<Array>& mask) {
  return forward(x, [&](const Array& y) { return (*selfAttn)(y, y, y, posEmb, mask); });
}

Array NemotronASRConformerBlock::operator()(const Array& x,
                                            const NemotronASRPositionRows& positions,
                                            const tensor::fast::AttentionMask& mask) {
  return forward(x, [&](const Array& y) {
    const Array projected = selfAttn->projectPositions(positions.rows);
    const int H = projected.shape(1), n = projected.shape(2), D = projected.shape(3);
    // Rows no tile reaches stay untouched zeros; the fused op reads only the rows it visits.
    Array table = tensor::zeros({1, H, positions.total, D}, projected.dtype());
    table = tensor::slice_update(std::move(table), projected, {0, 0, positions.first, 0},
                                 {1, H, positions.first + n, D});
    return (*selfAttn)(y, y, y, table, mask);
  });
}

NemotronASRConformer::NemotronASRConformer(const NemotronASRConformerConfig& args_)
    : args(args_),
      posEnc(static_cast<int>(args.dModel), static_cast<int>(args.posEmbMaxLen), args.xscaling),
      preEncode(args) {
  for (int64_t i = 0; i < args.nLayers; ++i) layers.emplace_back(args);
  register_module("pre_encode", preEncode);
  register_module("layers", layers);
}

std::pair<int64_t, int64_t> NemotronASRConformer::attentionContext(
    const std::optional<std::vector<int64_t>>& given) const {
  const std::vector<int64_t> context =
      given ? *given
            : (args.attContextSize.empty() ? std::vector<int64_t>{} : args.attContextSize[0]);
  return {context.empty() ? 56 : context[0], context.size() < 2 ? 13 : context[1]};
}

std::pair<Array, Array> NemotronASRConformer::operator()(
    const Array& input, const std::optional<Array>& lengthsIn,
    const std::optional<std::vector<int64_t>>& attContextSize) {
  const int B = input.shape(0);
  const Array lengths =
      lengthsIn ? *lengthsIn : tensor::full({B}, Array(input.shape(1), Dtype::Int32));
  auto [x, outLengths] = (*preEncode)(input, lengths);
  Array posEmb;
  std::tie(x, posEmb) = posEnc(x, 0);
  const auto [left, right] = attentionContext(attContextSize);
  const int T = x.shape(1);
  if (args.attContextStyle != "chunked_limited") {
    for (auto& layer : layers) x = (*layer)(x, posEmb, std::nullopt);
    return {x, outLengths};
  }
  // Only distances −(chunk − 1) … (leftChunks + 1) · chunk − 1 are ever unmasked.
  const Chunks c = chunks(T, left, right);
  const int64_t farthest = std::min<int64_t>((c.leftChunks + 1) * c.chunk - 1, T - 1);
  const int64_t nearest = std::min<int64_t>(c.chunk - 1, T - 1);
  const int first = static_cast<int>(T - 1 - farthest);
  const int last = static_cast<int>(T - 1 + nearest);
  NemotronASRPositionRows positions{
      tensor::slice(posEmb, {0, first, 0}, {1, last + 1, posEmb.shape(2)}), first, 2 * T - 1};
  const tensor::fast::AttentionMask mask = chunkedLimitedAttention(T, left, right);
  for (auto& layer : layers) x = (*layer)(x, positions, mask);
  return {x, outLengths};
}

Array chunkedLimitedMask(int length, int64_t left, int64_t right) {
  const Chunks c = chunks(length, left, right);
  std::vector<float> mask(static_cast<size_t>(length) * static_cast<size_t>(length), -1e9f);
  for (int64_t i = 0; i < length; ++i)
    for (int64_t j = 0; j < length; ++j) {
      const int64_t d = i / c.chunk - j / c.chunk;
      if (d >= 0 && d <= c.leftChunks) mask[static_cast<size_t>(i * length + j)] = 0.0f;
    }
  return Array(mask, {1, 1, length, length});
}

tensor::fast::AttentionMask chunkedLimitedAttention(int length, int64_t left, int64_t right) {
  const Chunks c = chunks(length, left, right);
  tensor::fast::AttentionMask m;
  m.kind = tensor::fast::AttentionMask::Kind::ChunkedLimited;
  m.chunk = static_cast<int>(c.chunk);
  m.left_chunks = static_cast<int>(c.leftChunks);
  return m;
}

}  // namespace corvane
