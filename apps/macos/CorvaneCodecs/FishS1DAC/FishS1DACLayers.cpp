#include "CorvaneCodecs/FishS1DAC/FishS1DACLayers.h"

#include <cmath>

#include "CorvaneCodecs/Common/CodeRange.h"
#include "Tensor/Conv.h"
#include "Tensor/Fast.h"
#include "Tensor/Linalg.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

Array swapTime(const Array& x) { return tensor::swapaxes(x, 1, 2); }

void requireThreeAxes(const Array& x, const char* who) {
  if (x.ndim() < 3) throw std::invalid_argument(std::string("[") + who + "] Expected [batch, channels, time]");
}

int groupsOf(int groups) { return std::max(groups, 1); }

Array uniformWeight(const tensor::Shape& shape, int fan, int kernel) {
  const float s = std::sqrt(1.0f / static_cast<float>(std::max(1, fan * kernel)));
  return tensor::random::deferred_uniform(-s, s, shape);
}

// Torch-layout weights to the channels-last kernels.
Array torchConv(const Array& x, const Array& weight, const std::optional<Array>& bias, int stride,
                int padding, int dilation, int groups) {
  Array y = tensor::conv1d(swapTime(x), tensor::transpose(weight, {0, 2, 1}), stride, padding, dilation, groups);
  if (bias) y = y + *bias;
  return swapTime(y);
}

Array torchConvTranspose(const Array& x, const Array& weight, const std::optional<Array>& bias,
                         int stride, int padding, int dilation, int outputPadding) {
  Array y = tensor::conv_transpose1d(swapTime(x), tensor::transpose(weight, {1, 2, 0}), stride,
                                     padding, dilation, outputPadding, 1);
  if (bias) y = y + *bias;
  return swapTime(y);
}

Array causalPad(const Array& x, int span, int padding, int stride) {
  requireThreeAxes(x, "FishS1CausalConvNet");
  const int L = x.shape(2);
  const double n = static_cast<double>(L - span + padding) / stride + 1.0;
  const int extra = std::max(0, (static_cast<int>(std::ceil(n)) - 1) * stride + (span - padding) - L);
  return tensor::pad(x, {{0, 0}, {0, 0}, {padding, extra}});
}

Array trimEnd(const Array& y, int frames) {
  if (frames <= 0) return y;
  const int keep = std::max(0, y.shape(2) - frames);
  return tensor::slice(y, {0, 0, 0}, {y.shape(0), y.shape(1), keep});
}

void requireOneGroup(int groups) {
  if (groups > 1) throw std::invalid_argument("[FishS1] Transposed convolutions take one group");
}

}  // namespace

FishS1DACModelArgs::FishS1DACModelArgs(int blockSize_, int nLayer_, int nHead_, int dim_,
                                       int intermediateSize_, int nLocalHeads_, int headDim_,
                                       double ropeBase_, float normEps_, bool channelsFirst_,
                                       std::string posEmbedType_)
    : blockSize(blockSize_),
      nLayer(nLayer_),
      nHead(nHead_),
      dim(dim_),
      intermediateSize(intermediateSize_),
      nLocalHeads(nLocalHeads_ == -1 ? nHead_ : nLocalHeads_),
      headDim(headDim_),
      ropeBase(ropeBase_),
      normEps(normEps_),
      channelsFirst(channelsFirst_),
      posEmbedType(std::move(posEmbedType_)) {}

Array fishS1WeightNorm(const Array& g, const Array& v) {
  std::vector<int> axes;
  for (int a = 1; a < v.ndim(); ++a) axes.push_back(a);
  return g * v / (tensor::sqrt(tensor::sum(tensor::square(v), axes, true)) + 1e-12f);
}

FishS1Conv1dTorch::FishS1Conv1dTorch(int in, int out, int k, int stride_, int padding_,
                                     int dilation_, int groups_, bool withBias)
    : weight(uniformWeight({out, in / groupsOf(groups_), k}, in / groupsOf(groups_), k)),
      stride(stride_), padding(padding_), dilation(dilation_), groups(groupsOf(groups_)), kernelSize(k) {
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array FishS1Conv1dTorch::operator()(const Array& x) {
  return torchConv(x, weight, bias, stride, padding, dilation, groups);
}

FishS1ConvTranspose1dTorch::FishS1ConvTranspose1dTorch(int in, int out, int k, int stride_, int padding_,
                                                       int dilation_, int groups_, bool withBias)
    : weight(uniformWeight({in, out / groupsOf(groups_), k}, out / groupsOf(groups_), k)),
      stride(stride_), padding(padding_), dilation(dilation_), groups(groupsOf(groups_)), kernelSize(k),
      outputPadding(stride_ > 1 ? 1 : 0) {
  requireOneGroup(groups_);
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array FishS1ConvTranspose1dTorch::operator()(const Array& x) {
  return torchConvTranspose(x, weight, bias, stride, padding, dilation, outputPadding);
}

FishS1WNConv1d::FishS1WNConv1d(int in, int out, int k, int stride_, int padding_, int dilation_,
                               int groups_, bool withBias)
    : weight_g(tensor::ones({out, 1, 1})),
      weight_v(uniformWeight({out, in / groupsOf(groups_), k}, in / groupsOf(groups_), k)),
      stride(stride_), padding(padding_), dilation(dilation_), groups(groupsOf(groups_)), kernelSize(k) {
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
  register_parameter("bias", bias);
}

Array FishS1WNConv1d::operator()(const Array& x) {
  return torchConv(x, fishS1WeightNorm(weight_g, weight_v), bias, stride, padding, dilation, groups);
}

FishS1WNConvTranspose1d::FishS1WNConvTranspose1d(int in, int out, int k, int stride_, int padding_,
                                                 int dilation_, int groups_, bool withBias)
    : weight_g(tensor::ones({in, 1, 1})),
      weight_v(uniformWeight({in, out / groupsOf(groups_), k}, out / groupsOf(groups_), k)),
      stride(stride_), padding(padding_), dilation(dilation_), groups(groupsOf(groups_)), kernelSize(k),
      outputPadding(stride_ > 1 ? 1 : 0) {
  requireOneGroup(groups_);
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
  register_parameter("bias", bias);
}

Array FishS1WNConvTranspose1d::operator()(const Array& x) {
  return torchConvTranspose(x, fishS1WeightNorm(weight_g, weight_v), bias, stride, padding, dilation,
                            outputPadding);
}

FishS1CausalConvNet::FishS1CausalConvNet(int in, int out, int k, int dilation, int stride_, int groups,
                                         bool withBias)
    : conv(nn::make<FishS1Conv1dTorch>(in, out, k, stride_, 0, dilation, groups, withBias)),
      stride(stride_),
      kernelSize((k - 1) * dilation + 1),
      padding(kernelSize - stride_) {
  register_module("conv", conv);
}

Array FishS1CausalConvNet::operator()(const Array& x) {
  return (*conv)(causalPad(x, kernelSize, padding, stride));
}

FishS1CausalTransConvNet::FishS1CausalTransConvNet(int in, int out, int k, int dilation, int stride_,
                                                   int groups, bool withBias)
    : conv(nn::make<FishS1ConvTranspose1dTorch>(in, out, k, stride_, 0, dilation, groups, withBias)),
      stride(stride_),
      kernelSize(k) {
  register_module("conv", conv);
}

Array FishS1CausalTransConvNet::operator()(const Array& x) {
  requireThreeAxes(x, "FishS1CausalTransConvNet");
  return trimEnd((*conv)(x), kernelSize - stride);
}

FishS1CausalWNConv1d::FishS1CausalWNConv1d(int in, int out, int k, int stride_, int, int dilation_,
                                           int groups_, bool withBias)
    : weight_g(tensor::ones({out, 1, 1})),
      weight_v(uniformWeight({out, in / groupsOf(groups_), k}, in / groupsOf(groups_), k)),
      stride(stride_), dilation(dilation_), groups(groupsOf(groups_)), span((k - 1) * dilation_ + 1) {
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
  register_parameter("bias", bias);
}

Array FishS1CausalWNConv1d::operator()(const Array& x) {
  const Array padded = causalPad(x, span, span - stride, stride);
  return torchConv(padded, fishS1WeightNorm(weight_g, weight_v), bias, stride, 0, dilation, groups);
}

FishS1CausalWNConvTranspose1d::FishS1CausalWNConvTranspose1d(int in, int out, int k, int stride_, int,
                                                             int dilation_, int groups_, bool withBias)
    : weight_g(tensor::ones({in, 1, 1})),
      weight_v(uniformWeight({in, out / groupsOf(groups_), k}, out / groupsOf(groups_), k)),
      stride(stride_), dilation(dilation_), groups(groupsOf(groups_)), kernelSize(k),
      outputPadding(stride_ > 1 ? 1 : 0) {
  requireOneGroup(groups_);
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight_g", weight_g);
  register_parameter("weight_v", weight_v);
  register_parameter("bias", bias);
}

Array FishS1CausalWNConvTranspose1d::operator()(const Array& x) {
  requireThreeAxes(x, "FishS1CausalWNConvTranspose1d");
  const Array y = torchConvTranspose(x, fishS1WeightNorm(weight_g, weight_v), bias, stride, 0, dilation,
                                     outputPadding);
  return trimEnd(y, kernelSize - stride);
}

FishS1Snake1d::FishS1Snake1d(int channels) : alpha(tensor::ones({1, channels, 1})) {
  register_parameter("alpha", alpha);
}

Array FishS1Snake1d::operator()(const Array& x) {
  return x + tensor::reciprocal(alpha + 1e-9f) * tensor::square(tensor::sin(alpha * x));
}

FishS1TFRMSNorm::FishS1TFRMSNorm(int dim, float eps_) : weight(tensor::ones({dim})), eps(eps_) {
  register_parameter("weight", weight);
}

Array FishS1TFRMSNorm::operator()(const Array& x) {
  const Array xf = tensor::astype(x, tensor::Dtype::Float32);
  const Array y = xf * tensor::rsqrt(tensor::mean(tensor::square(xf), -1, true) + eps);
  return tensor::astype(y, x.dtype()) * weight;
}

FishS1LayerScale::FishS1LayerScale(int dim, float initValues) : gamma(tensor::full({dim}, Array(initValues))) {
  register_parameter("gamma", gamma);
}

Array FishS1LayerScale::operator()(const Array& x) { return x * gamma; }

FishS1Attention::FishS1Attention(const FishS1DACModelArgs& c)
    : wqkv(nn::make<nn::Linear>(c.dim, (c.nHead + 2 * c.nLocalHeads) * c.headDim, nn::Linear::Bias::No)),
      wo(nn::make<nn::Linear>(c.nHead * c.headDim, c.dim, nn::Linear::Bias::No)),
      nHead(c.nHead),
      headDim(c.headDim),
      nLocalHeads(c.nLocalHeads),
      posEmbedType(c.posEmbedType),
      ropeBase(c.ropeBase) {
  register_module("wqkv", wqkv);
  register_module("wo", wo);
}

Array FishS1Attention::operator()(const Array& x, bool rope, std::optional<int> window) {
  if (nLocalHeads <= 0 || nHead % nLocalHeads != 0) {
    throw std::invalid_argument("[FishS1Attention] nLocalHeads must divide nHead");
  }
  const int B = x.shape(0), T = x.shape(1);
  const int q = nHead * headDim, kv = nLocalHeads * headDim;
  const Array y = (*wqkv)(x);
  auto heads = [&](int from, int count, int n) {
    const Array part = tensor::slice(y, {0, 0, from}, {B, T, from + count});
    return tensor::transpose(tensor::reshape(part, {B, T, n, headDim}), {0, 2, 1, 3});
  };
  Array queries = heads(0, q, nHead), keys = heads(q, kv, nLocalHeads), values = heads(q + kv, kv, nLocalHeads);
  if (rope && posEmbedType == "rope") {
    queries = tensor::fast::rope(queries, headDim, true, static_cast<float>(ropeBase), 1.0f, 0);
    keys = tensor::fast::rope(keys, headDim, true, static_cast<float>(ropeBase), 1.0f, 0);
  }
  const auto mask = window ? tensor::fast::AttentionMask::band(*window - 1, 0)
                           : tensor::fast::AttentionMask::causal();
  Array out = tensor::fast::scaled_dot_product_attention(
      queries, keys, values, 1.0f / std::sqrt(static_cast<float>(headDim)), mask);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, T, q});
  return (*wo)(out);
}

FishS1FeedForward::FishS1FeedForward(const FishS1DACModelArgs& c)
    : w1(nn::make<nn::Linear>(c.dim, c.intermediateSize, nn::Linear::Bias::No)),
      w3(nn::make<nn::Linear>(c.dim, c.intermediateSize, nn::Linear::Bias::No)),
      w2(nn::make<nn::Linear>(c.intermediateSize, c.dim, nn::Linear::Bias::No)) {
  register_module("w1", w1);
  register_module("w3", w3);
  register_module("w2", w2);
}

Array FishS1FeedForward::operator()(const Array& x) { return (*w2)(nn::silu((*w1)(x)) * (*w3)(x)); }

FishS1TransformerBlock::FishS1TransformerBlock(const FishS1DACModelArgs& c)
    : attention(nn::make<FishS1Attention>(c)),
      feedForward(nn::make<FishS1FeedForward>(c)),
      ffnNorm(nn::make<FishS1TFRMSNorm>(c.dim, c.normEps)),
      attentionNorm(nn::make<FishS1TFRMSNorm>(c.dim, c.normEps)),
      attentionLayerScale(nn::make<FishS1LayerScale>(c.dim, 0.01f)),
      ffnLayerScale(nn::make<FishS1LayerScale>(c.dim, 0.01f)) {
  register_module("attention", attention);
  register_module("feedForward", feedForward);
  register_module("ffnNorm", ffnNorm);
  register_module("attentionNorm", attentionNorm);
  register_module("attentionLayerScale", attentionLayerScale);
  register_module("ffnLayerScale", ffnLayerScale);
}

Array FishS1TransformerBlock::operator()(const Array& x, bool rope, std::optional<int> window) {
  const Array h = x + (*attentionLayerScale)((*attention)((*attentionNorm)(x), rope, window));
  return h + (*ffnLayerScale)((*feedForward)((*ffnNorm)(h)));
}

FishS1Transformer::FishS1Transformer(const FishS1DACModelArgs& c)
    : config(c), norm(nn::make<FishS1TFRMSNorm>(c.dim, c.normEps)) {
  for (int i = 0; i < c.nLayer; ++i) layers.emplace_back(c);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array FishS1Transformer::runLayers(const Array& x, std::optional<int> window) {
  if (x.ndim() < 2) throw std::invalid_argument("[FishS1Transformer] Expected [batch, time, dim]");
  const bool rope = config.posEmbedType == "rope";
  if (rope && x.shape(1) > config.blockSize) {
    throw std::invalid_argument("[FishS1Transformer] " + std::to_string(x.shape(1)) +
                                " frames exceed the rotary table of " + std::to_string(config.blockSize));
  }
  Array h = x;
  for (const auto& layer : layers) h = (*layer)(h, rope, window);
  return (*norm)(h);
}

Array FishS1Transformer::operator()(const Array& x) { return runLayers(x, std::nullopt); }

FishS1WindowLimitedTransformer::FishS1WindowLimitedTransformer(const FishS1DACModelArgs& c, int inputDim,
                                                               std::optional<int> windowSize_, bool causal_)
    : FishS1Transformer(c),
      lookAheadConv(nn::make<FishS1Identity>()),
      windowSize(windowSize_),
      causal(causal_),
      channelsFirst(c.channelsFirst) {
  if (windowSize && *windowSize < 1) throw std::invalid_argument("[FishS1WindowLimitedTransformer] The window must be positive");
  if (inputDim == c.dim) {
    inputProj = nn::make<FishS1Identity>();
    outputProj = nn::make<FishS1Identity>();
  } else {
    inputProj = nn::make<nn::Linear>(inputDim, c.dim);
    outputProj = nn::make<nn::Linear>(c.dim, inputDim);
  }
  register_module("lookAheadConv", lookAheadConv);
  register_module("inputProj", inputProj);
  register_module("outputProj", outputProj);
}

Array FishS1WindowLimitedTransformer::operator()(const Array& xIn) {
  Array x = channelsFirst ? swapTime(xIn) : xIn;
  x = (*lookAheadConv)((*inputProj)(x));
  x = (*outputProj)(runLayers(x, windowSize));
  return channelsFirst ? swapTime(x) : x;
}

FishS1ConvNeXtBlock::FishS1ConvNeXtBlock(int dim, float layerScaleInitValue, float mlpRatio, int kernelSize,
                                         int dilation) {
  const double hidden = static_cast<double>(mlpRatio) * dim;
  if (!std::isfinite(hidden) || hidden < 1 || hidden > (1 << 20)) {
    throw std::invalid_argument("[FishS1ConvNeXtBlock] mlpRatio x dim is out of range");
  }
  const int h = static_cast<int>(hidden);
  dwconv = nn::make<FishS1CausalConvNet>(dim, dim, kernelSize, dilation, 1, dim, true);
  norm = nn::make<nn::LayerNorm>(dim, 1e-6f);
  pwconv1 = nn::make<nn::Linear>(dim, h);
  pwconv2 = nn::make<nn::Linear>(h, dim);
  if (layerScaleInitValue > 0.0f) gamma = tensor::full({dim}, Array(layerScaleInitValue));
  register_module("dwconv", dwconv);
  register_module("norm", norm);
  register_module("pwconv1", pwconv1);
  register_module("pwconv2", pwconv2);
  register_parameter("gamma", gamma);
}

Array FishS1ConvNeXtBlock::operator()(const Array& x) {
  requireThreeAxes(x, "FishS1ConvNeXtBlock");
  Array y = swapTime((*dwconv)(x));
  y = (*pwconv2)(nn::gelu((*pwconv1)((*norm)(y))));
  if (gamma) y = y * *gamma;
  return x + swapTime(y);
}

FishS1VectorQuantize::FishS1VectorQuantize(int inputDim, int codebookSize_, int codebookDim_)
    : codebookSize(codebookSize_),
      codebookDim(codebookDim_),
      inProj(nn::make<FishS1WNConv1d>(inputDim, codebookDim_, 1)),
      outProj(nn::make<FishS1WNConv1d>(codebookDim_, inputDim, 1)),
      codebook(nn::make<nn::Embedding>(codebookSize_, codebookDim_)) {
  register_module("inProj", inProj);
  register_module("outProj", outProj);
  register_module("codebook", codebook);
}

namespace {
Array unitRows(const Array& x) {
  return x / tensor::maximum(tensor::sqrt(tensor::sum(tensor::square(x), 1, true)), Array(1e-12f));
}
}  // namespace

std::pair<Array, Array> FishS1VectorQuantize::decodeLatents(const Array& zE) const {
  const int B = zE.shape(0), T = zE.shape(2);
  const Array e = unitRows(tensor::reshape(swapTime(zE), {B * T, zE.shape(1)}));
  const Array c = unitRows(codebook->weight);
  const Array dist = tensor::sum(tensor::square(e), 1, true) - 2.0f * tensor::matmul(e, tensor::transpose(c)) +
                     tensor::expand_dims(tensor::sum(tensor::square(c), 1), 0);
  const Array indices = tensor::reshape(tensor::argmax(-dist, 1), {B, T});
  return {decodeCode(indices), indices};
}

Array FishS1VectorQuantize::decodeCode(const Array& indices) const {
  return swapTime(tensor::take(codebook->weight, indices, 0));
}

FishS1VectorQuantize::Result FishS1VectorQuantize::operator()(const Array& z) {
  const Array zE = (*inProj)(z);
  auto [zq, indices] = decodeLatents(zE);
  const Array loss = tensor::mean(tensor::square(zE - zq), std::vector<int>{1, 2});
  return {(*outProj)(zq), loss, loss, indices, zE};
}

FishS1ResidualVectorQuantize::FishS1ResidualVectorQuantize(int inputDim, int nCodebooks_, int codebookSize_,
                                                           int codebookDim_)
    : nCodebooks(nCodebooks_), codebookDim(nCodebooks_, codebookDim_), codebookSize(codebookSize_) {
  for (int i = 0; i < nCodebooks_; ++i) quantizers.emplace_back(inputDim, codebookSize_, codebookDim_);
  register_module("quantizers", quantizers);
}

FishS1ResidualVectorQuantize::Result FishS1ResidualVectorQuantize::operator()(const Array& z,
                                                                            std::optional<int> nQuantizers) {
  requireThreeAxes(z, "FishS1ResidualVectorQuantize");
  const int n = nQuantizers.value_or(nCodebooks);
  if (n <= 0 || nCodebooks == 0) throw std::invalid_argument("[FishS1ResidualVectorQuantize] No codebook to use");
  Array zQ = tensor::zeros(z.shape()), residual = z, commit = Array(0.0f), book = Array(0.0f);
  std::vector<Array> codes, latents;
  for (int i = 0; i < std::min(n, nCodebooks); ++i) {
    auto r = quantizers[i](residual);
    zQ = zQ + r.zQ;
    residual = residual - r.zQ;
    commit = commit + tensor::mean(r.commitmentLoss);
    book = book + tensor::mean(r.codebookLoss);
    codes.push_back(r.indices);
    latents.push_back(r.zE);
  }
  return {zQ, tensor::stack(codes, 1), tensor::concatenate(latents, 1), commit, book};
}

namespace {

void checkCodeStreams(const Array& codes, int firstLevel, int64_t size) {
  for (int i = 0; i < codes.shape(1); ++i) {
    if (auto bad = findCodeOutOfRange(tensor::take(codes, i, 1), size)) {
      throw FishS1DACError(FishS1DACError::Code::invalidInput, codeOutOfRangeMessage(firstLevel + i, *bad, size));
    }
  }
}

}  // namespace

std::pair<Array, Array> FishS1ResidualVectorQuantize::fromCodes(const Array& codes) {
  if (codes.ndim() != 3 || codes.shape(1) > nCodebooks || codes.shape(1) == 0) {
    throw FishS1DACError(FishS1DACError::Code::invalidInput,
                         "Expected codes [batch, 1 ... " + std::to_string(nCodebooks) + ", frames]");
  }
  checkCodeStreams(codes, 0, codebookSize);
  std::optional<Array> zQ;
  std::vector<Array> latents;
  for (int i = 0; i < codes.shape(1); ++i) {
    const Array v = quantizers[i].decodeCode(tensor::take(codes, i, 1));
    latents.push_back(v);
    const Array part = (*quantizers[i].outProj)(v);
    zQ = zQ ? *zQ + part : part;
  }
  return {*zQ, tensor::concatenate(latents, 1)};
}

FishS1DownsampleStage::FishS1DownsampleStage(int inputDim, int outputDim, int factor)
    : conv(nn::make<FishS1CausalConvNet>(inputDim, outputDim, factor, 1, factor, 1, true)),
      block(nn::make<FishS1ConvNeXtBlock>(outputDim, 1e-6f, 4.0f, 7, 1)) {
  register_module("conv", conv);
  register_module("block", block);
}

FishS1UpsampleStage::FishS1UpsampleStage(int inputDim, int outputDim, int factor)
    : conv(nn::make<FishS1CausalTransConvNet>(inputDim, outputDim, factor, 1, factor, 1, true)),
      block(nn::make<FishS1ConvNeXtBlock>(outputDim, 1e-6f, 4.0f, 7, 1)) {
  register_module("conv", conv);
  register_module("block", block);
}

FishS1DownsampleResidualVectorQuantize::FishS1DownsampleResidualVectorQuantize(
    int inputDim, int nCodebooks_, int codebookDim_, int codebookSize_, int semanticCodebookSize_,
    const std::vector<int>& factors, const std::optional<std::vector<int>>& dimsIn,
    std::shared_ptr<nn::UnaryLayer> pre, std::shared_ptr<nn::UnaryLayer> post)
    : nCodebooks(nCodebooks_),
      codebookDim(codebookDim_),
      codebookSize(codebookSize_),
      semanticCodebookSize(semanticCodebookSize_),
      downsampleFactor(factors),
      semanticQuantizer(nn::make<FishS1ResidualVectorQuantize>(inputDim, 1, semanticCodebookSize_, codebookDim_)),
      quantizer(nn::make<FishS1ResidualVectorQuantize>(inputDim, nCodebooks_, codebookSize_, codebookDim_)) {
  const std::vector<int> dims = dimsIn.value_or(std::vector<int>(factors.size(), inputDim));
  if (dims.size() < factors.size()) {
    throw std::invalid_argument("[FishS1DownsampleResidualVectorQuantize] Fewer downsampleDims than factors");
  }
  if (!factors.empty() && dims[factors.size() - 1] != inputDim) {
    throw std::invalid_argument("[FishS1DownsampleResidualVectorQuantize] The last downsampleDims entry " +
                                std::to_string(dims[factors.size() - 1]) + " must equal the input width " +
                                std::to_string(inputDim));
  }
  std::vector<int> all{inputDim};
  all.insert(all.end(), dims.begin(), dims.begin() + static_cast<long>(factors.size()));
  for (size_t i = 0; i < factors.size(); ++i) downsample.emplace_back(all[i], all[i + 1], factors[i]);
  for (size_t j = 0; j < factors.size(); ++j) {
    const size_t i = factors.size() - 1 - j;
    upsample.emplace_back(all[i + 1], all[i], factors[i]);
  }
  preModule = pre ? pre : nn::make<FishS1Identity>();
  postModule = post ? post : nn::make<FishS1Identity>();
  register_module("semanticQuantizer", semanticQuantizer);
  register_module("quantizer", quantizer);
  register_module("downsample", downsample);
  register_module("upsample", upsample);
  register_module("preModule", preModule);
  register_module("postModule", postModule);
}

Array FishS1DownsampleResidualVectorQuantize::upsampleLatent(const Array& zq) {
  Array x = (*postModule)(zq);
  for (const auto& stage : upsample) x = (*stage)(x);
  return x;
}

FishS1VQResult FishS1DownsampleResidualVectorQuantize::operator()(const Array& zIn, std::optional<int> nQuantizers) {
  requireThreeAxes(zIn, "FishS1DownsampleResidualVectorQuantize");
  const int T0 = zIn.shape(2);
  Array z = zIn;
  for (const auto& stage : downsample) z = (*stage)(z);
  z = (*preModule)(z);
  auto s = (*semanticQuantizer)(z);
  auto r = (*quantizer)(z - s.zQ, nQuantizers);
  Array zq = upsampleLatent(s.zQ + r.zQ);
  const int L = zq.shape(2);
  if (L < T0) zq = tensor::pad(zq, {{0, 0}, {0, 0}, {T0 - L, 0}});
  if (L > T0) zq = tensor::slice(zq, {0, 0, L - T0}, {zq.shape(0), zq.shape(1), L});
  return {zq, tensor::concatenate({s.codes, r.codes}, 1), tensor::concatenate({s.latents, r.latents}, 1),
          r.codebookLoss + s.codebookLoss, r.commitmentLoss + s.commitmentLoss};
}

Array FishS1DownsampleResidualVectorQuantize::latentFromCodes(const Array& codes) {
  if (codes.ndim() != 3 || codes.shape(1) < 1 || codes.shape(1) > 1 + nCodebooks) {
    throw FishS1DACError(FishS1DACError::Code::invalidInput,
                         "Expected codes [batch, 1 ... " + std::to_string(1 + nCodebooks) + ", frames]");
  }
  const int B = codes.shape(0), K = codes.shape(1), T = codes.shape(2);
  const Array semantic = tensor::slice(codes, {0, 0, 0}, {B, 1, T});
  checkCodeStreams(semantic, 0, semanticCodebookSize);
  const Array zS = semanticQuantizer->fromCodes(semantic).first;
  if (K < 2) return zS;
  const Array residual = tensor::slice(codes, {0, 1, 0}, {B, K, T});
  checkCodeStreams(residual, 1, codebookSize);
  return zS + quantizer->fromCodes(residual).first;
}

Array FishS1DownsampleResidualVectorQuantize::decode(const Array& codes) {
  return upsampleLatent(latentFromCodes(codes));
}

// ---- encoder and decoder ----

namespace {

std::shared_ptr<nn::UnaryLayer> stackConv(bool causal, int in, int out, int k, int stride, int padding,
                                          int dilation = 1) {
  if (causal) return nn::make<FishS1CausalWNConv1d>(in, out, k, stride, padding, dilation);
  return nn::make<FishS1WNConv1d>(in, out, k, stride, padding, dilation);
}

Array runList(const nn::List<nn::UnaryLayer>& list, const Array& x) {
  Array y = x;
  for (const auto& layer : list) y = (*layer)(y);
  return y;
}

}  // namespace

FishS1ResidualUnit::FishS1ResidualUnit(int dim, int dilation, bool causal_) : causal(causal_) {
  block.push_back(nn::make<FishS1Snake1d>(dim));
  block.push_back(stackConv(causal_, dim, dim, 7, 1, 3 * dilation, dilation));
  block.push_back(nn::make<FishS1Snake1d>(dim));
  block.push_back(stackConv(causal_, dim, dim, 1, 1, 0));
  register_module("block", block);
}

Array FishS1ResidualUnit::operator()(const Array& x) {
  requireThreeAxes(x, "FishS1ResidualUnit");
  const Array y = runList(block, x);
  requireThreeAxes(y, "FishS1ResidualUnit");
  const int T = x.shape(2), p = T - y.shape(2);
  Array skip = x;
  if (p > 0) {
    const int start = causal ? 0 : p / 2;
    skip = tensor::slice(x, {0, 0, start}, {x.shape(0), x.shape(1), start + T - p});
  }
  return skip + y;
}

FishS1EncoderBlock::FishS1EncoderBlock(int dim, int stride, bool causal, int nTransformerLayers,
                                       const FishS1TransformerConfigFactory& factory) {
  const int h = dim / 2;
  for (int d : {1, 3, 9}) block.push_back(nn::make<FishS1ResidualUnit>(h, d, causal));
  block.push_back(nn::make<FishS1Snake1d>(h));
  block.push_back(stackConv(causal, h, dim, 2 * stride, stride, (stride + 1) / 2));
  if (nTransformerLayers != 0) {
    if (!factory) throw std::invalid_argument("[FishS1EncoderBlock] Transformer layers need a configuration factory");
    const int nHead = dim < 128 ? 1 : dim / 64;
    block.push_back(nn::make<FishS1WindowLimitedTransformer>(factory(nTransformerLayers, nHead, dim, 3 * dim), dim,
                                                             512, causal));
  } else {
    block.push_back(nn::make<FishS1Identity>());
  }
  register_module("block", block);
}

Array FishS1EncoderBlock::operator()(const Array& x) { return runList(block, x); }

FishS1Encoder::FishS1Encoder(int dModel, const std::vector<int>& strides, int dLatent,
                             const std::vector<int>& nTransformerLayers,
                             const FishS1TransformerConfigFactory& factory, bool causal) {
  if (strides.size() != nTransformerLayers.size()) {
    throw std::invalid_argument("[FishS1Encoder] " + std::to_string(strides.size()) + " strides but " +
                                std::to_string(nTransformerLayers.size()) + " transformer layer counts");
  }
  int d = dModel;
  block.push_back(stackConv(causal, 1, d, 7, 1, 3));
  for (size_t i = 0; i < strides.size(); ++i) {
    d *= 2;
    block.push_back(nn::make<FishS1EncoderBlock>(d, strides[i], causal, nTransformerLayers[i], factory));
  }
  block.push_back(nn::make<FishS1Snake1d>(d));
  block.push_back(stackConv(causal, d, dLatent, 3, 1, 1));
  encDim = d;
  register_module("block", block);
}

Array FishS1Encoder::operator()(const Array& x) { return runList(block, x); }

FishS1DecoderBlock::FishS1DecoderBlock(int inputDim, int outputDim, int stride, bool causal) {
  block.push_back(nn::make<FishS1Snake1d>(inputDim));
  if (causal) {
    block.push_back(nn::make<FishS1CausalWNConvTranspose1d>(inputDim, outputDim, 2 * stride, stride));
  } else {
    block.push_back(nn::make<FishS1WNConvTranspose1d>(inputDim, outputDim, 2 * stride, stride, (stride + 1) / 2));
  }
  for (int d : {1, 3, 9}) block.push_back(nn::make<FishS1ResidualUnit>(outputDim, d, causal));
  register_module("block", block);
}

Array FishS1DecoderBlock::operator()(const Array& x) { return runList(block, x); }

FishS1Decoder::FishS1Decoder(int inputChannel, int channels, const std::vector<int>& rates, int dOut, bool causal) {
  model.push_back(stackConv(causal, inputChannel, channels, 7, 1, 3));
  int c = channels;
  for (int r : rates) {
    model.push_back(nn::make<FishS1DecoderBlock>(c, c / 2, r, causal));
    c /= 2;
  }
  model.push_back(nn::make<FishS1Snake1d>(c));
  model.push_back(stackConv(causal, c, dOut, 7, 1, 3));
  model.push_back(nn::make<nn::Tanh>());
  register_module("model", model);
}

Array FishS1Decoder::operator()(const Array& x) { return runList(model, x); }

}  // namespace corvane
