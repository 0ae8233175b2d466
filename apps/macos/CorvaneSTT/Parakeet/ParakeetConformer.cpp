#include "CorvaneSTT/Parakeet/ParakeetConformer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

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

int subsampledFeatures(int featIn, int stages) {
  int f = featIn;
  for (int i = 0; i < stages; ++i) f = std::max(1, (f + 2 - 3) / 2 + 1);
  return f;
}

// Rows t >= length of each batch element set to zero; x is [B, T, ...].
Array maskRows(const Array& x, const Array& lengths) {
  const int T = x.shape(1);
  Array valid = tensor::reshape(tensor::arange(T), {1, T}) < tensor::reshape(lengths, {-1, 1});
  tensor::Shape shape = valid.shape();
  for (int i = 2; i < x.ndim(); ++i) shape.push_back(1);
  return tensor::where(tensor::reshape(valid, shape), x, Array(0.0f, x.dtype()));
}

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

nn::Linear::Bias linearBias(bool bias) { return bias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No; }
nn::Conv1d::Bias convBias(bool bias) { return bias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No; }

}  // namespace

Array stridedLengths(const Array& lengths, int samplingNum) {
  Array L = tensor::astype(lengths, Dtype::Float32);
  for (int i = 0; i < samplingNum; ++i)
    L = tensor::floor((L - Array(1.0f)) / Array(2.0f)) + Array(1.0f);
  return tensor::astype(L, Dtype::Int32);
}

ParakeetDwStridingSubsampling::ParakeetDwStridingSubsampling(const ParakeetConformerConfig& args)
    : subsamplingFactor(static_cast<int>(args.subsamplingFactor)),
      samplingNum(log2Floor(args.subsamplingFactor)),
      convChannels(static_cast<int>(args.subsamplingConvChannels)),
      maskPadding(args.maskPadding),
      conv0(1, convChannels, nn::Conv2d::Pair{3, 3}, nn::Conv2d::Pair{2, 2}, nn::Conv2d::Pair{1, 1}) {
  const int C = convChannels;
  for (int i = 0; i + 1 < samplingNum; ++i) {
    depthwiseLayers.emplace_back(C, C, nn::Conv2d::Pair{3, 3}, nn::Conv2d::Pair{2, 2},
                                 nn::Conv2d::Pair{1, 1}, nn::Conv2d::Pair{1, 1}, C);
    pointwiseLayers.emplace_back(C, C, nn::Conv2d::Pair{1, 1});
  }
  out = nn::make<nn::Linear>(C * subsampledFeatures(static_cast<int>(args.featIn), samplingNum),
                             static_cast<int>(args.dModel));
  register_module("conv0", conv0);
  register_module("depthwise_layers", depthwiseLayers);
  register_module("pointwise_layers", pointwiseLayers);
  register_module("out", out);
}

std::pair<Array, Array> ParakeetDwStridingSubsampling::operator()(const Array& input,
                                                                  const Array& lengths) {
  const Array outLengths = stridedLengths(lengths, samplingNum);
  Array x = tensor::expand_dims(input, -1);
  Array carried = tensor::astype(lengths, Dtype::Int32);
  const auto stage = [&](const Array& y) {
    if (!maskPadding) return y;
    carried = tensor::astype(
        tensor::floor((tensor::astype(carried, Dtype::Float32) + Array(1.0f)) / Array(2.0f)),
        Dtype::Int32);
    return maskRows(y, carried);
  };
  x = nn::relu(stage(conv0(x)));
  for (size_t i = 0; i < depthwiseLayers.size(); ++i)
    x = nn::relu(pointwiseLayers[i](stage(depthwiseLayers[i](x))));
  const int B = x.shape(0), T = x.shape(1), F = x.shape(2), C = x.shape(3);
  x = tensor::reshape(tensor::swapaxes(x, 2, 3), {B, T, C * F});
  return {out(x), maskPadding ? carried : outLengths};
}

ParakeetFeedForward::ParakeetFeedForward(int dModel, int hidden, bool bias)
    : linear1(nn::make<nn::Linear>(dModel, hidden, linearBias(bias))),
      linear2(nn::make<nn::Linear>(hidden, dModel, linearBias(bias))) {
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array ParakeetFeedForward::operator()(const Array& x) { return linear2(nn::silu(linear1(x))); }

ParakeetConvolution::ParakeetConvolution(int dModel, int kernelSize, bool bias)
    : pointwiseConv1(nn::make<nn::Conv1d>(dModel, 2 * dModel, 1, 1, 0, 1, 1, convBias(bias))),
      depthwiseConv(dModel, dModel, kernelSize, 1, (kernelSize - 1) / 2, 1, dModel, convBias(bias)),
      batchNorm(dModel, 1e-5f, 0.1f),
      pointwiseConv2(nn::make<nn::Conv1d>(dModel, dModel, 1, 1, 0, 1, 1, convBias(bias))) {
  register_module("pointwise_conv1", pointwiseConv1);
  register_module("depthwise_conv", depthwiseConv);
  register_module("batch_norm", batchNorm);
  register_module("pointwise_conv2", pointwiseConv2);
}

Array ParakeetConvolution::operator()(const Array& x, const std::optional<Array>& padMask) {
  Array y = pointwiseConv1(x);
  const auto halves = tensor::split(y, 2, -1);
  y = halves[0] * tensor::sigmoid(halves[1]);
  if (padMask) y = tensor::where(tensor::expand_dims(*padMask, -1), y, Array(0.0f, y.dtype()));
  y = nn::silu(batchNorm(depthwiseConv(y)));
  return pointwiseConv2(y);
}

ParakeetConformerBlock::ParakeetConformerBlock(const ParakeetConformerConfig& args)
    : usesRelPos(args.selfAttentionModel == "rel_pos") {
  const int d = static_cast<int>(args.dModel);
  const int heads = static_cast<int>(args.nHeads);
  normFeedForward1 = nn::make<nn::LayerNorm>(d);
  feedForward1 = nn::make<ParakeetFeedForward>(d, d * static_cast<int>(args.ffExpansionFactor), args.useBias);
  normSelfAtt = nn::make<nn::LayerNorm>(d);
  if (usesRelPos)
    relSelfAttn = nn::make<NemoRelPositionMultiHeadAttention>(heads, d, args.useBias);
  else
    selfAttn = nn::make<NemoMultiHeadAttention>(heads, d, args.useBias);
  normConv = nn::make<nn::LayerNorm>(d);
  conv = nn::make<ParakeetConvolution>(d, static_cast<int>(args.convKernelSize), args.useBias);
  normFeedForward2 = nn::make<nn::LayerNorm>(d);
  feedForward2 = nn::make<ParakeetFeedForward>(d, d * static_cast<int>(args.ffExpansionFactor), args.useBias);
  normOut = nn::make<nn::LayerNorm>(d);
  register_module("norm_feed_forward1", normFeedForward1);
  register_module("feed_forward1", feedForward1);
  register_module("norm_self_att", normSelfAtt);
  register_module("self_attn", relSelfAttn);
  register_module("selfAttn", selfAttn);
  register_module("norm_conv", normConv);
  register_module("conv", conv);
  register_module("norm_feed_forward2", normFeedForward2);
  register_module("feed_forward2", feedForward2);
  register_module("norm_out", normOut);
}

Array ParakeetConformerBlock::operator()(const Array& input, const std::optional<Array>& posEmb,
                                         const std::optional<Array>& mask,
                                         const std::optional<Array>& padMask) {
  Array x = input;
  const Array half(0.5f, x.dtype());
  x = x + half * (*feedForward1)(normFeedForward1(x));
  const Array a = normSelfAtt(x);
  if (usesRelPos) {
    if (!relSelfAttn || !posEmb) fatal("Expected relative positional attention and posEmb");
    x = x + (*relSelfAttn)(a, a, a, *posEmb, mask);
  } else {
    if (!selfAttn) fatal("Expected multi-head attention module");
    x = x + (*selfAttn)(a, a, a, mask);
  }
  x = x + (*conv)(normConv(x), padMask);
  x = x + half * (*feedForward2)(normFeedForward2(x));
  return normOut(x);
}

ParakeetConformer::ParakeetConformer(const ParakeetConformerConfig& args_) : args(args_) {
  if (args.selfAttentionModel == "rel_pos")
    posEnc.emplace(static_cast<int>(args.dModel), static_cast<int>(args.posEmbMaxLen), args.xscaling);
  if (args.usesStridingPreEncode())
    preEncodeDw = nn::make<ParakeetDwStridingSubsampling>(args);
  else
    preEncodeLinear = nn::make<nn::Linear>(static_cast<int>(args.featIn), static_cast<int>(args.dModel));
  for (int64_t i = 0; i < args.nLayers; ++i) layers.emplace_back(args);
  register_module("pre_encode", preEncodeDw);
  register_module("preEncodeLinear", preEncodeLinear);
  register_module("layers", layers);
}

std::pair<Array, Array> ParakeetConformer::operator()(const Array& input,
                                                      const std::optional<Array>& lengthsIn) {
  const int B = input.shape(0);
  const int T = input.shape(1);
  Array lengths = lengthsIn ? tensor::astype(*lengthsIn, Dtype::Int32)
                            : tensor::full({B}, Array(args.maskPadding ? T - 1 : T, Dtype::Int32));
  Array x = input;
  if (preEncodeDw) {
    std::tie(x, lengths) = (*preEncodeDw)(x, lengths);
  } else if (preEncodeLinear) {
    x = preEncodeLinear(x);
  } else {
    fatal("ParakeetConformer pre_encode is not configured");
  }
  std::optional<Array> posEmb;
  if (posEnc) std::tie(x, posEmb) = (*posEnc)(x, 0);
  std::optional<Array> mask, valid;
  if (args.maskPadding) {
    const int Tp = x.shape(1);
    valid = tensor::reshape(tensor::arange(Tp), {1, Tp}) < tensor::reshape(lengths, {-1, 1});
    mask = tensor::where(tensor::reshape(*valid, {B, 1, 1, Tp}), Array(0.0f, x.dtype()),
                         Array(-std::numeric_limits<float>::infinity(), x.dtype()));
  }
  for (auto& block : layers) x = (*block)(x, posEmb, mask, valid);
  return {x, lengths};
}

}  // namespace corvane
