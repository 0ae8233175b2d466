#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSDecoderLayers.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "Tensor/Conv.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane::qwen3tts {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

Array toChannelsLast(const Array& x) { return tensor::swapaxes(x, 1, 2); }

template <class Layer>
Array channelsLast(Layer& layer, const Array& x) {
  return toChannelsLast(layer(toChannelsLast(x)));
}

Array leftZeros(const Array& x, int frames) {
  if (frames <= 0) return x;
  return tensor::pad(x, std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {frames, 0}});
}

Array lastFrames(const Array& x, int frames) {
  const int T = x.shape(2);
  if (T <= frames) return x;
  return tensor::slice(x, {0, 0, T - frames}, {x.shape(0), x.shape(1), T});
}

Array frameRange(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, 0, start}, {x.shape(0), x.shape(1), stop});
}

// Prepends the carried context (zeros when fresh) and keeps the newest `context` frames.
Array withContext(std::optional<Array>& buffer, const Array& x, int context) {
  if (context < 1) return x;
  const Array joined = buffer ? tensor::concatenate({tensor::astype(*buffer, x.dtype()), x}, 2)
                              : leftZeros(x, context);
  buffer = lastFrames(joined, context);
  return joined;
}

}  // namespace

// ---- quantizers -----------------------------------------------------------------------------

VectorQuantization::VectorQuantization(int dim, int codebookSize, std::optional<int> codebookDim_)
    : codebook(codebookDim_.value_or(dim), codebookSize), codebookDim(codebookDim_.value_or(dim)) {
  if (codebookDim != dim) projectOut = nn::make<nn::Linear>(codebookDim, dim);
  register_module("project_out", projectOut);
  register_module("codebook", codebook);
}

Array VectorQuantization::decode(const Array& codes) const {
  Array v = codebook->decode(codes);
  if (projectOut) v = (*projectOut)(v);
  return v;
}

ResidualVectorQuantization::ResidualVectorQuantization(int layerCount, int dim_, int codebookSize)
    : dim(dim_) {
  for (int i = 0; i < layerCount; ++i)
    layers.push_back(nn::make<VectorQuantization>(dim, codebookSize));
  register_module("layers", layers);
}

Array ResidualVectorQuantization::decode(const Array& codes) const {
  const int B = codes.shape(1), T = codes.shape(2);
  Array sum = tensor::zeros({B, layers.empty() ? dim : layers[0].codebookDim, T}, tensor::float32);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Array v = layers[i].decode(tensor::take(codes, static_cast<int>(i), 0));
    sum = sum + tensor::astype(tensor::swapaxes(v, 1, 2), tensor::float32);
  }
  return sum;
}

ResidualVectorQuantizer::ResidualVectorQuantizer(int dimension_, std::optional<int> inputDim,
                                                 std::optional<int> outputDim, int codebookCount,
                                                 int codebookSize)
    : dimension(dimension_),
      inputProj(inputDim.value_or(dimension_), dimension_, 1, 1, 0, 1, 1, nn::Conv1d::Bias::No),
      outputProj(dimension_, outputDim.value_or(dimension_), 1, 1, 0, 1, 1, nn::Conv1d::Bias::No),
      vq(codebookCount, dimension_, codebookSize) {
  register_module("input_proj", inputProj);
  register_module("output_proj", outputProj);
  register_module("vq", vq);
}

Array ResidualVectorQuantizer::decode(const Array& codes) const {
  Array h = vq->decode(tensor::transpose(codes, {1, 0, 2}));
  if (outputProj) h = channelsLast(*outputProj, h);
  return h;
}

SplitResidualVectorQuantizer::SplitResidualVectorQuantizer(int total_, int nQSemantic_,
                                                           int dimension,
                                                           std::optional<int> inputDim,
                                                           std::optional<int> outputDim,
                                                           int codebookSize)
    : nQSemantic(nQSemantic_), total(total_) {
  if (total < nQSemantic || nQSemantic < 0)
    throw std::invalid_argument("The quantizer's " + std::to_string(total) +
                                " codebooks cannot hold " + std::to_string(nQSemantic) +
                                " semantic ones");
  rvqFirst = nn::make<ResidualVectorQuantizer>(dimension, inputDim, outputDim, nQSemantic,
                                               codebookSize);
  rvqRest = nn::make<ResidualVectorQuantizer>(dimension, inputDim, outputDim, total - nQSemantic,
                                              codebookSize);
  register_module("rvq_first", rvqFirst);
  register_module("rvq_rest", rvqRest);
}

Array SplitResidualVectorQuantizer::decode(const Array& codes) const {
  const int B = codes.shape(0), N = codes.shape(1), T = codes.shape(2);
  const Array first = rvqFirst->decode(tensor::slice(codes, {0, 0, 0}, {B, nQSemantic, T}));
  if (N <= nQSemantic) return first;
  return first + rvqRest->decode(tensor::slice(codes, {0, nQSemantic, 0}, {B, N, T}));
}

// ---- convolution layers ---------------------------------------------------------------------

DepthwiseConvWeight::DepthwiseConvWeight(int channels, int kernelSize)
    : weight(tensor::zeros({channels, kernelSize, 1})), bias(tensor::zeros({channels})) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

CausalConv1d::CausalConv1d(int inChannels_, int outChannels_, int kernelSize, int dilation_,
                           Kind kind)
    : groups(kind == Kind::Depthwise && inChannels_ > 1 ? inChannels_ : 1),
      inChannels(inChannels_),
      outChannels(outChannels_),
      kernelSizeVal(kernelSize),
      effectiveKernelSize((kernelSize - 1) * dilation_ + 1),
      dilation(dilation_),
      paddingAmount(effectiveKernelSize - 1) {
  if (groups > 1) {
    if (outChannels != inChannels)
      throw std::invalid_argument("A depthwise convolution keeps its width");
    conv = nn::make<DepthwiseConvWeight>(inChannels, kernelSize);
  } else {
    conv = nn::make<nn::Conv1d>(inChannels, outChannels, kernelSize, 1, 0, dilation);
  }
  register_module("conv", conv);
}

Array CausalConv1d::convolve(const Array& padded) {
  const Array x = toChannelsLast(padded);
  if (auto* d = dynamic_cast<DepthwiseConvWeight*>(conv.get())) {
    // A grouped convolution with one group per channel is the Part's shifted-slice sum.
    const Array w = tensor::astype(d->weight, x.dtype());
    Array y = tensor::conv1d(x, w, 1, 0, 1, groups) + tensor::astype(d->bias, x.dtype());
    return toChannelsLast(y);
  }
  return toChannelsLast(static_cast<nn::Conv1d&>(*conv)(x));
}

Array CausalConv1d::operator()(const Array& x) { return convolve(leftZeros(x, paddingAmount)); }

Array CausalConv1d::step(const Array& x) {
  return convolve(withContext(streamBuffer, x, paddingAmount));
}

SnakeBeta::SnakeBeta(int channels)
    : alpha(tensor::zeros({channels})), beta(tensor::zeros({channels})) {
  register_parameter("alpha", alpha);
  register_parameter("beta", beta);
}

Array SnakeBeta::operator()(const Array& x) const {
  const int C = alpha.shape(0);
  const Array a = tensor::astype(tensor::reshape(tensor::exp(alpha), {1, C, 1}), x.dtype());
  const Array b = tensor::astype(tensor::reshape(tensor::exp(beta), {1, C, 1}), x.dtype());
  const Array s = tensor::sin(a * x);
  return x + (Array(1.0f) / (b + Array(eps))) * s * s;
}

ConvNeXtBlock::ConvNeXtBlock(int dim)
    : dwconv(dim, dim, 7, 1, CausalConv1d::Kind::Depthwise),
      norm(dim, 1e-6f),
      pwconv1(dim, 4 * dim),
      pwconv2(4 * dim, dim),
      gamma(tensor::full({dim}, Array(1e-6f))) {
  register_module("dwconv", dwconv);
  register_module("norm", norm);
  register_module("pwconv1", pwconv1);
  register_module("pwconv2", pwconv2);
  register_parameter("gamma", gamma);
}

Array ConvNeXtBlock::finish(const Array& x, const Array& h0) {
  Array h = toChannelsLast(h0);
  h = (*pwconv2)(nn::gelu((*pwconv1)((*norm)(h))));
  h = tensor::astype(gamma, h.dtype()) * h;
  return x + toChannelsLast(h);
}

Array ConvNeXtBlock::operator()(const Array& x) { return finish(x, (*dwconv)(x)); }
Array ConvNeXtBlock::step(const Array& x) { return finish(x, dwconv->step(x)); }

DecoderResidualUnit::DecoderResidualUnit(int dim, int dilation)
    : act1(dim), conv1(dim, dim, 7, dilation), act2(dim), conv2(dim, dim, 1) {
  register_module("act1", act1);
  register_module("conv1", conv1);
  register_module("act2", act2);
  register_module("conv2", conv2);
}

Array DecoderResidualUnit::operator()(const Array& x) {
  return x + (*conv2)((*act2)((*conv1)((*act1)(x))));
}

Array DecoderResidualUnit::step(const Array& x) {
  return x + conv2->step((*act2)(conv1->step((*act1)(x))));
}

void DecoderResidualUnit::resetState() {
  conv1->resetState();
  conv2->resetState();
}

DecoderBlockUpsample::DecoderBlockUpsample(int inChannels, int outChannels, int rate)
    : conv(inChannels, outChannels, 2 * rate, rate), trimRight(rate) {
  register_module("conv", conv);
}

Array DecoderBlockUpsample::operator()(const Array& x) {
  Array y = channelsLast(*conv, x);
  if (trimRight >= 1) y = frameRange(y, 0, std::max(y.shape(2) - trimRight, 0));
  return y;
}

Array DecoderBlockUpsample::step(const Array& x) {
  Array y = channelsLast(*conv, x);
  if (overflow) {
    const int m = std::min(overflow->shape(2), y.shape(2));
    const Array head = frameRange(y, 0, m) + tensor::astype(frameRange(*overflow, 0, m), y.dtype());
    y = tensor::concatenate({head, frameRange(y, m, y.shape(2))}, 2);
  }
  if (trimRight < 1) {
    overflow.reset();
    return y;
  }
  const int n = std::max(y.shape(2) - trimRight, 0);
  Array carry = frameRange(y, n, y.shape(2));
  if (conv->bias)
    carry = carry - tensor::astype(tensor::reshape(*conv->bias, {1, -1, 1}), carry.dtype());
  overflow = carry;
  return frameRange(y, 0, n);
}

DecoderBlock::DecoderBlock(const Qwen3TTSTokenizerDecoderConfig& config, int index) {
  const int c = config.decoderDim >> index;
  const int c2 = config.decoderDim >> (index + 1);
  const int s = config.upsampleRates.at(index);
  block.push_back(nn::make<SnakeBeta>(c));
  block.push_back(nn::make<DecoderBlockUpsample>(c, c2, s));
  block.push_back(nn::make<DecoderResidualUnit>(c2, 1));
  block.push_back(nn::make<DecoderResidualUnit>(c2, 3));
  block.push_back(nn::make<DecoderResidualUnit>(c2, 9));
  register_module("block", block);
}

Array DecoderBlock::operator()(const Array& x) {
  Array h = static_cast<SnakeBeta&>(block[0])(x);
  h = static_cast<DecoderBlockUpsample&>(block[1])(h);
  for (int i = 2; i < 5; ++i) h = static_cast<DecoderResidualUnit&>(block[i])(h);
  return h;
}

Array DecoderBlock::step(const Array& x) {
  Array h = static_cast<SnakeBeta&>(block[0])(x);
  h = static_cast<DecoderBlockUpsample&>(block[1]).step(h);
  for (int i = 2; i < 5; ++i) h = static_cast<DecoderResidualUnit&>(block[i]).step(h);
  return h;
}

void DecoderBlock::resetState() {
  static_cast<DecoderBlockUpsample&>(block[1]).resetState();
  for (int i = 2; i < 5; ++i) static_cast<DecoderResidualUnit&>(block[i]).resetState();
}

CausalKernelConv::CausalKernelConv(int inChannels, int outChannels, int kernelSize_)
    : conv(inChannels, outChannels, kernelSize_), kernelSize(kernelSize_) {
  register_module("conv", conv);
}

Array CausalKernelConv::operator()(const Array& x) {
  return channelsLast(*conv, leftZeros(x, kernelSize - 1));
}

Array CausalKernelConv::step(const Array& x) {
  return channelsLast(*conv, withContext(streamBuffer, x, kernelSize - 1));
}

CausalTransposeConv1d::CausalTransposeConv1d(int inChannels, int outChannels, int kernelSize,
                                             int stride)
    : conv(inChannels, outChannels, kernelSize, stride), trimRight(kernelSize - stride) {
  register_module("conv", conv);
}

Array CausalTransposeConv1d::operator()(const Array& x) { return channelsLast(*conv, x); }

UpsampleLayer::UpsampleLayer(int latentDim, int ratio) {
  layers.push_back(nn::make<CausalTransposeConv1d>(latentDim, latentDim, ratio, ratio));
  layers.push_back(nn::make<ConvNeXtBlock>(latentDim));
  register_module("layers", layers);
}

CausalTransposeConv1d& UpsampleLayer::transposeConv() const {
  return static_cast<CausalTransposeConv1d&>(layers[0]);
}
ConvNeXtBlock& UpsampleLayer::convNeXt() const { return static_cast<ConvNeXtBlock&>(layers[1]); }

Array UpsampleLayer::operator()(const Array& x) { return convNeXt()(transposeConv()(x)); }
Array UpsampleLayer::step(const Array& x) { return convNeXt().step(transposeConv()(x)); }
void UpsampleLayer::resetState() { convNeXt().resetState(); }

}  // namespace corvane::qwen3tts
