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

// Frame helpers on channels-last arrays [B, T, C].
Array leftZeros(const Array& x, int frames) {
  if (frames <= 0) return x;
  return tensor::pad(x, std::vector<std::pair<int, int>>{{0, 0}, {frames, 0}, {0, 0}});
}

Array frameRange(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, start, 0}, {x.shape(0), stop, x.shape(2)});
}

Array lastFrames(const Array& x, int frames) {
  const int T = x.shape(1);
  return T <= frames ? x : frameRange(x, T - frames, T);
}

// Prepends the carried context (zeros when fresh) and keeps the newest `context` frames; the
// buffer holds them channels first.
Array withContext(std::optional<Array>& buffer, const Array& x, int context) {
  if (context < 1) return x;
  const Array joined =
      buffer ? tensor::concatenate({tensor::astype(toChannelsLast(*buffer), x.dtype()), x}, 1)
             : leftZeros(x, context);
  buffer = toChannelsLast(lastFrames(joined, context));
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

Array CausalConv1d::convolveLast(const Array& x) {
  if (auto* d = dynamic_cast<DepthwiseConvWeight*>(conv.get())) {
    // A grouped convolution with one group per channel is the shifted-slice sum of the layer.
    const Array w = tensor::astype(d->weight, x.dtype());
    return tensor::conv1d(x, w, 1, 0, 1, groups) + tensor::astype(d->bias, x.dtype());
  }
  return static_cast<nn::Conv1d&>(*conv)(x);
}

Array CausalConv1d::forwardLast(const Array& x) { return convolveLast(leftZeros(x, paddingAmount)); }
Array CausalConv1d::stepLast(const Array& x) {
  return convolveLast(withContext(streamBuffer, x, paddingAmount));
}
Array CausalConv1d::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }
Array CausalConv1d::step(const Array& x) { return toChannelsLast(stepLast(toChannelsLast(x))); }

SnakeBeta::SnakeBeta(int channels)
    : alpha(tensor::zeros({channels})), beta(tensor::zeros({channels})) {
  register_parameter("alpha", alpha);
  register_parameter("beta", beta);
}

Array SnakeBeta::forwardLast(const Array& x) const {
  const Array a = tensor::astype(tensor::exp(alpha), x.dtype());
  const Array inverse = tensor::astype(Array(1.0f) / (tensor::exp(beta) + Array(eps)), x.dtype());
  const Array s = tensor::sin(a * x);
  return x + inverse * (s * s);
}

Array SnakeBeta::operator()(const Array& x) const {
  return toChannelsLast(forwardLast(toChannelsLast(x)));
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

Array ConvNeXtBlock::finishLast(const Array& x, const Array& h0) {
  const Array h = (*pwconv2)(nn::gelu((*pwconv1)((*norm)(h0))));
  return x + tensor::astype(gamma, h.dtype()) * h;
}

Array ConvNeXtBlock::forwardLast(const Array& x) { return finishLast(x, dwconv->forwardLast(x)); }
Array ConvNeXtBlock::stepLast(const Array& x) { return finishLast(x, dwconv->stepLast(x)); }
Array ConvNeXtBlock::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }
Array ConvNeXtBlock::step(const Array& x) { return toChannelsLast(stepLast(toChannelsLast(x))); }

DecoderResidualUnit::DecoderResidualUnit(int dim, int dilation)
    : act1(dim), conv1(dim, dim, 7, dilation), act2(dim), conv2(dim, dim, 1) {
  register_module("act1", act1);
  register_module("conv1", conv1);
  register_module("act2", act2);
  register_module("conv2", conv2);
}

Array DecoderResidualUnit::forwardLast(const Array& x) {
  return x + conv2->forwardLast(act2->forwardLast(conv1->forwardLast(act1->forwardLast(x))));
}

Array DecoderResidualUnit::stepLast(const Array& x) {
  return x + conv2->stepLast(act2->forwardLast(conv1->stepLast(act1->forwardLast(x))));
}

Array DecoderResidualUnit::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }
Array DecoderResidualUnit::step(const Array& x) { return toChannelsLast(stepLast(toChannelsLast(x))); }

void DecoderResidualUnit::resetState() {
  conv1->resetState();
  conv2->resetState();
}

DecoderBlockUpsample::DecoderBlockUpsample(int inChannels, int outChannels, int rate)
    : conv(inChannels, outChannels, 2 * rate, rate), trimRight(rate) {
  register_module("conv", conv);
}

Array DecoderBlockUpsample::forwardLast(const Array& x) {
  Array y = (*conv)(x);
  if (trimRight >= 1) y = frameRange(y, 0, std::max(y.shape(1) - trimRight, 0));
  return y;
}

Array DecoderBlockUpsample::stepLast(const Array& x) {
  Array y = (*conv)(x);
  if (overflow) {
    const Array carried = toChannelsLast(*overflow);
    const int m = std::min(carried.shape(1), y.shape(1));
    const Array head = frameRange(y, 0, m) + tensor::astype(frameRange(carried, 0, m), y.dtype());
    y = tensor::concatenate({head, frameRange(y, m, y.shape(1))}, 1);
  }
  if (trimRight < 1) {
    overflow.reset();
    return y;
  }
  const int n = std::max(y.shape(1) - trimRight, 0);
  Array carry = frameRange(y, n, y.shape(1));
  // The next chunk's first frames carry the bias already.
  if (conv->bias) carry = carry - tensor::astype(*conv->bias, carry.dtype());
  overflow = toChannelsLast(carry);
  return frameRange(y, 0, n);
}

Array DecoderBlockUpsample::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }
Array DecoderBlockUpsample::step(const Array& x) { return toChannelsLast(stepLast(toChannelsLast(x))); }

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

Array DecoderBlock::forwardLast(const Array& x) {
  Array h = static_cast<SnakeBeta&>(block[0]).forwardLast(x);
  h = static_cast<DecoderBlockUpsample&>(block[1]).forwardLast(h);
  for (int i = 2; i < 5; ++i) h = static_cast<DecoderResidualUnit&>(block[i]).forwardLast(h);
  return h;
}

Array DecoderBlock::stepLast(const Array& x) {
  Array h = static_cast<SnakeBeta&>(block[0]).forwardLast(x);
  h = static_cast<DecoderBlockUpsample&>(block[1]).stepLast(h);
  for (int i = 2; i < 5; ++i) h = static_cast<DecoderResidualUnit&>(block[i]).stepLast(h);
  return h;
}

Array DecoderBlock::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }
Array DecoderBlock::step(const Array& x) { return toChannelsLast(stepLast(toChannelsLast(x))); }

void DecoderBlock::resetState() {
  static_cast<DecoderBlockUpsample&>(block[1]).resetState();
  for (int i = 2; i < 5; ++i) static_cast<DecoderResidualUnit&>(block[i]).resetState();
}

CausalKernelConv::CausalKernelConv(int inChannels, int outChannels, int kernelSize_)
    : conv(inChannels, outChannels, kernelSize_), kernelSize(kernelSize_) {
  register_module("conv", conv);
}

Array CausalKernelConv::forwardLast(const Array& x) { return (*conv)(leftZeros(x, kernelSize - 1)); }
Array CausalKernelConv::stepLast(const Array& x) {
  return (*conv)(withContext(streamBuffer, x, kernelSize - 1));
}
Array CausalKernelConv::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }
Array CausalKernelConv::step(const Array& x) { return toChannelsLast(stepLast(toChannelsLast(x))); }

CausalTransposeConv1d::CausalTransposeConv1d(int inChannels, int outChannels, int kernelSize,
                                             int stride)
    : conv(inChannels, outChannels, kernelSize, stride), trimRight(kernelSize - stride) {
  register_module("conv", conv);
}

Array CausalTransposeConv1d::forwardLast(const Array& x) { return (*conv)(x); }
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

Array UpsampleLayer::forwardLast(const Array& x) {
  return convNeXt().forwardLast(transposeConv().forwardLast(x));
}
Array UpsampleLayer::stepLast(const Array& x) {
  return convNeXt().stepLast(transposeConv().forwardLast(x));
}
Array UpsampleLayer::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }
Array UpsampleLayer::step(const Array& x) { return toChannelsLast(stepLast(toChannelsLast(x))); }
void UpsampleLayer::resetState() { convNeXt().resetState(); }

}  // namespace corvane::qwen3tts
