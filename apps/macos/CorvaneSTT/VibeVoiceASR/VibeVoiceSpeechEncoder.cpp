#include "CorvaneSTT/VibeVoiceASR/VibeVoiceSpeechEncoder.h"

#include <algorithm>
#include <string>

#include "Tensor/NN/Activations.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

// 2^23 elements of the hidden activation per FFN piece.
constexpr int64_t kVibeVoiceFFNPiece = int64_t{1} << 23;

nn::Conv1d::Bias vibeVoiceBias(bool bias) {
  return bias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No;
}

}  // namespace

VibeVoiceConv::VibeVoiceConv(int in, int out, int kernel, int s, bool dw, bool bias)
    : conv(in, out, kernel, s, 0, 1, dw ? in : 1, vibeVoiceBias(bias)),
      kernelSize(kernel),
      stride(s),
      depthwise(dw) {
  register_module("conv", conv);
}

Array VibeVoiceConv::operator()(const Array& x) {
  const int T = x.shape(1);
  const int right = (stride - T % stride) % stride;
  const Array padded = tensor::pad(x, {{0, 0}, {kernelSize - stride, right}, {0, 0}});
  if (!depthwise) return (*conv)(padded);
  const int B = padded.shape(0), P = padded.shape(1), C = padded.shape(2);
  const int n = (P - kernelSize) / stride + 1;
  // [C, K, 1] as K rows of C taps.
  const Array taps = tensor::transpose(tensor::reshape(conv->weight, {C, kernelSize}), {1, 0});
  std::optional<Array> sum;
  for (int k = 0; k < kernelSize; ++k) {
    const Array shifted =
        tensor::slice(padded, {0, k, 0}, {B, k + (n - 1) * stride + 1, C}, {1, stride, 1});
    const Array tap = tensor::reshape(tensor::slice(taps, {k, 0}, {k + 1, C}), {C});
    const Array term = shifted * tap;
    sum = sum ? *sum + term : term;
  }
  return conv->bias ? *sum + *conv->bias : *sum;
}

VibeVoiceMixer::VibeVoiceMixer(int dim, bool bias) : conv(dim, dim, 7, 1, true, bias) {
  register_module("conv", conv);
}

VibeVoiceFFN::VibeVoiceFFN(int dim, bool bias)
    : linear1(dim, 4 * dim, bias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      linear2(4 * dim, dim, bias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No) {
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array VibeVoiceFFN::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1), D = x.shape(2);
  const int64_t h = linear1->weight.shape(0);
  const int64_t piece = std::max<int64_t>(1, kVibeVoiceFFNPiece / (int64_t{B} * h));
  const auto run = [&](const Array& part) { return (*linear2)(nn::gelu((*linear1)(part))); };
  if (piece >= T) return run(x);
  std::vector<Array> pieces;
  for (int64_t from = 0; from < T; from += piece) {
    const int to = static_cast<int>(std::min<int64_t>(T, from + piece));
    Array y = run(tensor::slice(x, {0, static_cast<int>(from), 0}, {B, to, D}));
    tensor::eval(y);
    pieces.push_back(std::move(y));
  }
  return tensor::concatenate(pieces, 1);
}

VibeVoiceBlock::VibeVoiceBlock(int dim, const VibeVoiceTokenizerConfig& c)
    : mixer(dim, c.convBias), ffn(dim, c.convBias) {
  if (c.layernorm == "RMSNorm") {
    norm = nn::make<nn::RMSNorm>(dim, c.layernormEps);
    ffnNorm = nn::make<nn::RMSNorm>(dim, c.layernormEps);
  } else {
    norm = nn::make<nn::LayerNorm>(dim, c.layernormEps);
    ffnNorm = nn::make<nn::LayerNorm>(dim, c.layernormEps);
  }
  if (c.layerScaleInitValue > 0) {
    gamma = tensor::full({dim}, Array(c.layerScaleInitValue));
    ffnGamma = tensor::full({dim}, Array(c.layerScaleInitValue));
  }
  register_module("norm", norm);
  register_module("ffn_norm", ffnNorm);
  register_module("mixer", mixer);
  register_module("ffn", ffn);
  register_parameter("gamma", gamma);
  register_parameter("ffn_gamma", ffnGamma);
}

Array VibeVoiceBlock::operator()(const Array& x) {
  Array m = (*mixer)((*norm)(x));
  if (gamma) m = m * *gamma;
  const Array h = x + m;
  Array f = (*ffn)((*ffnNorm)(h));
  if (ffnGamma) f = f * *ffnGamma;
  return h + f;
}

VibeVoiceStage::VibeVoiceStage(int64_t depth, int dim, const VibeVoiceTokenizerConfig& config) {
  for (int64_t i = 0; i < depth; ++i) {
    blocks_.push_back(
        std::make_unique<nn::Child<VibeVoiceBlock>>(nn::make<VibeVoiceBlock>(dim, config)));
    register_module(std::to_string(i), *blocks_.back());
  }
}

VibeVoiceEncoder::VibeVoiceEncoder(const VibeVoiceTokenizerConfig& c) {
  const bool bias = c.convBias;
  std::vector<int64_t> rev(c.encoderRatios.rbegin(), c.encoderRatios.rend());
  int w = static_cast<int>(c.encoderNFilters);
  int64_t e = 1, r = 7;
  downsampleLayers.push_back(
      nn::make<VibeVoiceConv>(static_cast<int>(c.channels), w, 7, 1, false, bias));
  for (std::size_t s = 0; s < c.encoderDepths.size(); ++s) {
    if (s > 0) {
      const int g = static_cast<int>(rev[s - 1]);
      downsampleLayers.push_back(nn::make<VibeVoiceConv>(w, 2 * w, 2 * g, g, false, bias));
      r += e * (2 * g - 1);
      e *= g;
      w *= 2;
    }
    stages.push_back(nn::make<VibeVoiceStage>(c.encoderDepths[s], w, c));
    r += c.encoderDepths[s] * 6 * e;
  }
  if (!c.disableLastNorm) norm = nn::make<nn::RMSNorm>(w, c.layernormEps);
  head = nn::make<VibeVoiceConv>(w, static_cast<int>(c.vaeDim), 7, 1, false, bias);
  hopLength = e;
  receptiveField = r + 6 * e;
  register_module("downsample_layers", downsampleLayers);
  register_module("stages", stages);
  register_module("norm", norm);
  register_module("head", head);
}

Array VibeVoiceEncoder::operator()(const Array& audio) {
  Array x = tensor::expand_dims(audio, 2);
  for (std::size_t s = 0; s < stages.size(); ++s) {
    x = downsampleLayers[s](x);
    tensor::eval(x);
    const VibeVoiceStage& stage = stages[s];
    for (std::size_t b = 0; b < stage.size(); ++b) {
      x = stage[b](x);
      tensor::eval(x);
    }
  }
  if (norm) x = (*norm)(x);
  return (*head)(x);
}

Array VibeVoiceEncoder::encodeChunked(const Array& audio, int64_t windowSamples) {
  const int B = audio.shape(0);
  const int64_t T = audio.shape(1);
  const int64_t f = std::max<int64_t>(1, windowSamples / hopLength);
  const int64_t c = f * hopLength;
  if (c >= T) return (*this)(audio);
  const int64_t k = (receptiveField + hopLength - 1) / hopLength;
  std::vector<Array> pieces;
  for (int64_t h = 0; h < T; h += c) {
    const int64_t l = std::max<int64_t>(0, h - k * hopLength);
    const int64_t end = std::min(T, h + c);
    Array y = (*this)(tensor::slice(audio, {0, static_cast<int>(l)}, {B, static_cast<int>(end)}));
    const int drop = static_cast<int>((h - l) / hopLength);
    y = tensor::slice(y, {0, drop, 0}, {y.shape(0), y.shape(1), y.shape(2)});
    tensor::eval(y);
    pieces.push_back(std::move(y));
  }
  return tensor::concatenate(pieces, 1);
}

VibeVoiceTokenizerEncoder::VibeVoiceTokenizerEncoder(const VibeVoiceTokenizerConfig& config)
    : encoder(config) {
  register_module("encoder", encoder);
}

}  // namespace corvane
