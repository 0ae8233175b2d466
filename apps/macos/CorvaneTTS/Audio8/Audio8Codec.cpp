#include "CorvaneTTS/Audio8/Audio8Codec.h"

#include <cmath>

#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

Audio8CausalConv::Audio8CausalConv(int in, int out, int kernelSize, int stride, int dilation,
                                   int groups)
    : conv(in, out, kernelSize, stride, 0, dilation, groups),
      stride(stride),
      kernel((kernelSize - 1) * dilation + 1),
      left(kernel - stride) {
  register_module("conv", conv);
}

Array Audio8CausalConv::operator()(const Array& x) {
  const int T = x.shape(1);
  const double steps = std::ceil(static_cast<double>(T - kernel + left) / stride + 1.0);
  const int n = static_cast<int>(steps);
  const int extra = (n - 1) * stride + kernel - left - T;
  return conv(tensor::pad(x, {{0, 0}, {left, std::max(extra, 0)}, {0, 0}}));
}

Audio8CausalTranspose::Audio8CausalTranspose(int in, int out, int kernel, int stride, int crop)
    : conv(in, out, kernel, stride), crop(crop) {
  register_module("conv", conv);
}

Array Audio8CausalTranspose::operator()(const Array& x) {
  const Array y = conv(x);
  if (crop <= 0) return y;
  return tensor::slice(y, {0, 0, 0}, {y.shape(0), y.shape(1) - crop, y.shape(2)});
}

Audio8Snake::Audio8Snake(int channels) : alpha(tensor::ones({1, 1, channels})) {
  register_parameter("alpha", alpha);
}

Array Audio8Snake::operator()(const Array& x) {
  const Array s = tensor::sin(alpha * x);
  return x + s * s / (alpha + Array(1e-9f));
}

Audio8Residual::Audio8Residual(int channels, int dilation) {
  block.push_back(nn::make<Audio8Snake>(channels));
  block.push_back(nn::make<Audio8CausalConv>(channels, channels, 7, 1, dilation));
  block.push_back(nn::make<Audio8Snake>(channels));
  block.push_back(nn::make<Audio8CausalConv>(channels, channels, 1));
  register_module("block", block);
}

Array Audio8Residual::operator()(const Array& x) {
  Array y = x;
  for (const auto& layer : block) y = (*layer)(y);
  return x + y;
}

Audio8CodecTransformer::Audio8CodecTransformer(int count, int width, int heads, int kvHeads,
                                               int hidden, int window, int headDim)
    : norm(width, 1e-5f), window(window), headDim(headDim) {
  Audio8BlockSizes s;
  s.dim = width;
  s.heads = heads;
  s.kvHeads = kvHeads;
  s.headDim = headDim;
  s.hidden = hidden;
  s.eps = 1e-5f;
  s.layerScale = true;
  for (int i = 0; i < count; ++i) layers.emplace_back(s);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array Audio8CodecTransformer::operator()(const Array& x) {
  // The window is a band of the fused attention, so a long reference never forms the
  // [T, T] mask.
  const Audio8RoPE rope(x.shape(1), headDim, 10000.0f);
  const AttentionMaskMode mask = AttentionMaskMode::slidingWindow(window);
  Array h = x;
  for (std::size_t i = 0; i < layers.size(); ++i) h = layers[i](h, rope, 0, mask, nullptr);
  return (*norm)(h);
}

namespace {

Array audio8Sequence(const nn::List<nn::UnaryLayer>& list, const Array& x) {
  Array y = x;
  for (const auto& layer : list) y = (*layer)(y);
  return y;
}

}  // namespace

Audio8CodecEncoderBlock::Audio8CodecEncoderBlock(int width, int stride, int transformerLayers,
                                                 const Audio8CodecSizes& sizes) {
  const int half = width / 2;
  for (int d : {1, 3, 9}) block.push_back(nn::make<Audio8Residual>(half, d));
  block.push_back(nn::make<Audio8Snake>(half));
  block.push_back(nn::make<Audio8CausalConv>(half, width, 2 * stride, stride));
  if (transformerLayers > 0) {
    const int heads = width / sizes.headDim;
    block.push_back(nn::make<Audio8CodecTransformer>(transformerLayers, width, heads, heads,
                                                     3 * width, sizes.encoderWindow,
                                                     sizes.headDim));
  }
  register_module("block", block);
}

Array Audio8CodecEncoderBlock::operator()(const Array& x) { return audio8Sequence(block, x); }

Audio8CodecEncoder::Audio8CodecEncoder(const Audio8CodecSizes& sizes) {
  int width = sizes.encoderChannels;
  block.push_back(nn::make<Audio8CausalConv>(1, width, 7));
  for (std::size_t i = 0; i < sizes.encoderStrides.size(); ++i) {
    const bool last = i + 1 == sizes.encoderStrides.size();
    width *= 2;
    block.push_back(nn::make<Audio8CodecEncoderBlock>(
        width, sizes.encoderStrides[i], last ? sizes.encoderTransformerLayers : 0, sizes));
  }
  block.push_back(nn::make<Audio8Snake>(width));
  block.push_back(nn::make<Audio8CausalConv>(width, width, 3));
  register_module("block", block);
}

Array Audio8CodecEncoder::operator()(const Array& x) { return audio8Sequence(block, x); }

Audio8CodecDecoderBlock::Audio8CodecDecoderBlock(int in, int out, int rate) {
  block.push_back(nn::make<Audio8Snake>(in));
  block.push_back(nn::make<Audio8CausalTranspose>(in, out, 2 * rate, rate, rate));
  for (int d : {1, 3, 9}) block.push_back(nn::make<Audio8Residual>(out, d));
  register_module("block", block);
}

Array Audio8CodecDecoderBlock::operator()(const Array& x) { return audio8Sequence(block, x); }

Audio8CodecDecoder::Audio8CodecDecoder(const Audio8CodecSizes& sizes) {
  int width = sizes.decoderChannels;
  model.push_back(nn::make<Audio8CausalConv>(sizes.latentDim(), width, 7));
  for (int rate : sizes.decoderRates) {
    model.push_back(nn::make<Audio8CodecDecoderBlock>(width, width / 2, rate));
    width /= 2;
  }
  model.push_back(nn::make<Audio8Snake>(width));
  model.push_back(nn::make<Audio8CausalConv>(width, 1, 7));
  register_module("model", model);
}

Array Audio8CodecDecoder::operator()(const Array& x) { return tensor::tanh(audio8Sequence(model, x)); }

Audio8VectorQuantizer::Audio8VectorQuantizer(int size, int width, int codebookDim)
    : inProj(width, codebookDim, 1),
      outProj(codebookDim, width, 1),
      codebook(size, codebookDim),
      size(size) {
  register_module("in_proj", inProj);
  register_module("out_proj", outProj);
  register_module("codebook", codebook);
}

std::pair<Array, Array> Audio8VectorQuantizer::quantize(const Array& x) {
  const int B = x.shape(0), T = x.shape(1);
  const Array table = tensor::astype(codebook->weight, tensor::float32);
  const Array z = tensor::reshape(tensor::astype(inProj(x), tensor::float32), {B * T, -1});
  const auto unit = [](const Array& a) {
    const Array n = tensor::sqrt(tensor::sum(tensor::square(a), -1, true));
    return a / tensor::maximum(n, Array(1e-12f));
  };
  const Array zn = unit(z), cn = unit(table);
  const Array d = tensor::sum(tensor::square(zn), -1, true) -
                  Array(2.0f) * tensor::matmul(zn, tensor::transpose(cn)) +
                  tensor::reshape(tensor::sum(tensor::square(cn), -1), {1, -1});
  const Array code = tensor::reshape(tensor::astype(tensor::argmax(-d, -1), tensor::int32), {B, T});
  return {outProj((*codebook)(code)), code};
}

Array Audio8VectorQuantizer::decode(const Array& codes) {
  const Array clipped = tensor::clip(tensor::astype(codes, tensor::int32), Array(0), Array(size - 1));
  return outProj((*codebook)(clipped));
}

Audio8ResidualQuantizer::Audio8ResidualQuantizer(int count, int size, int width, int codebookDim) {
  for (int i = 0; i < count; ++i) quantizers.emplace_back(size, width, codebookDim);
  register_module("quantizers", quantizers);
}

std::pair<Array, Array> Audio8ResidualQuantizer::operator()(const Array& x) {
  Array total = tensor::zeros_like(x);
  Array residual = x;
  std::vector<Array> codes;
  for (const auto& q : quantizers) {
    auto [quantized, code] = q->quantize(residual);
    total = total + quantized;
    residual = residual - quantized;
    codes.push_back(code);
  }
  return {total, tensor::stack(codes, 1)};
}

Array Audio8ResidualQuantizer::decode(const Array& codes) {
  const int B = codes.shape(0), T = codes.shape(2);
  std::optional<Array> total;
  for (std::size_t i = 0; i < quantizers.size(); ++i) {
    const int row = static_cast<int>(i);
    const Array c = tensor::reshape(tensor::slice(codes, {0, row, 0}, {B, row + 1, T}), {B, T});
    const Array part = quantizers[i].decode(c);
    total = total ? *total + part : part;
  }
  return *total;
}

Audio8ConvNeXt::Audio8ConvNeXt(int channels)
    : dwconv(channels, channels, 7, 1, 1, channels),
      norm(channels, 1e-6f),
      pwconv1(channels, 4 * channels),
      pwconv2(4 * channels, channels),
      gamma(tensor::full({channels}, Array(1e-6f))) {
  register_module("dwconv", dwconv);
  register_module("norm", norm);
  register_module("pwconv1", pwconv1);
  register_module("pwconv2", pwconv2);
  register_parameter("gamma", gamma);
}

Array Audio8ConvNeXt::operator()(const Array& x) {
  return x + gamma * pwconv2(nn::gelu(pwconv1((*norm)((*dwconv)(x)))));
}

Audio8CodecResample::Audio8CodecResample(std::vector<std::shared_ptr<nn::UnaryLayer>> stages) {
  for (auto& stage : stages) layers.push_back(std::move(stage));
  register_module("layers", layers);
}

Array Audio8CodecResample::operator()(const Array& x) { return audio8Sequence(layers, x); }

Audio8DownsampleQuantizer::Audio8DownsampleQuantizer(const Audio8Config& c,
                                                     const Audio8CodecSizes& s)
    : semantic(1, s.semanticCodebookSize, s.latentDim(), s.codebookDim),
      quantizer(s.residualCodebooks, s.residualCodebookSize, s.latentDim(), s.codebookDim),
      pre(s.preLayers, s.latentDim(), s.preHeads, s.preKVHeads, s.preHidden, s.quantizerWindow,
          s.headDim),
      post(static_cast<int>(c.codecPostNLayer), s.latentDim(), static_cast<int>(c.codecPostNHead),
           static_cast<int>(c.codecPostNLocalHeads), static_cast<int>(c.codecPostIntermediateSize),
           s.quantizerWindow, s.headDim) {
  const int L = s.latentDim();
  for (int i = 0; i < 2; ++i) {
    downsample.emplace_back(std::vector<std::shared_ptr<nn::UnaryLayer>>{
        nn::make<Audio8CausalConv>(L, L, 2, 2), nn::make<Audio8ConvNeXt>(L)});
    upsample.emplace_back(std::vector<std::shared_ptr<nn::UnaryLayer>>{
        nn::make<Audio8CausalTranspose>(L, L, 2, 2, 0), nn::make<Audio8ConvNeXt>(L)});
  }
  register_module("semantic_quantizer", semantic);
  register_module("quantizer", quantizer);
  register_module("downsample", downsample);
  register_module("upsample", upsample);
  register_module("pre_module", pre);
  register_module("post_module", post);
}

Array Audio8DownsampleQuantizer::encode(const Array& latents) {
  Array h = latents;
  for (const auto& stage : downsample) h = (*stage)(h);
  h = pre(h);
  auto [s, c0] = (*semantic)(h);
  auto [unused, cr] = (*quantizer)(h - s);
  return tensor::concatenate({c0, cr}, 1);
}

Array Audio8DownsampleQuantizer::decode(const Array& codes) {
  const int B = codes.shape(0), rows = codes.shape(1), F = codes.shape(2);
  Array h = semantic->decode(tensor::slice(codes, {0, 0, 0}, {B, 1, F})) +
            quantizer->decode(tensor::slice(codes, {0, 1, 0}, {B, rows, F}));
  h = post(h);
  for (const auto& stage : upsample) h = (*stage)(h);
  return h;
}

Audio8Codec::Audio8Codec(const Audio8Config& c, const Audio8CodecSizes& s)
    : encoder(s), quantizer(c, s), decoder(s), frameSize(4) {
  for (int stride : s.encoderStrides) frameSize *= stride;
  register_module("encoder", encoder);
  register_module("quantizer", quantizer);
  register_module("decoder", decoder);
}

Array Audio8Codec::encode(const Array& waveform) {
  const int N = static_cast<int>(waveform.size());
  const Array x = tensor::reshape(tensor::astype(waveform, tensor::float32), {1, N, 1});
  const int pad = (frameSize - N % frameSize) % frameSize;
  const Array padded = pad ? tensor::pad(x, {{0, 0}, {0, pad}, {0, 0}}) : x;
  return tensor::astype(quantizer->encode((*encoder)(padded)), tensor::int32);
}

Array Audio8Codec::decode(const Array& codes) {
  const Array y = (*decoder)(quantizer->decode(codes));
  return tensor::reshape(tensor::slice(y, {0, 0, 0}, {1, y.shape(1), 1}), {y.shape(1)});
}

}  // namespace corvane
