#include "CorvaneTTS/Qwen3TTSSpeakerEncoder/Qwen3TTSSpeakerEncoder.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/FFT.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

std::vector<std::string> components(const std::string& key) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(key);
  while (std::getline(in, part, '.'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

int reflectPad(int kernel, int dilation) { return dilation * (kernel - 1) / 2; }

}  // namespace

namespace qwen3tts {

namespace {

Array toChannelsLast(const Array& x) { return tensor::swapaxes(x, 1, 2); }

// A kernel-1 convolution over [B, T, in] is one product with the weight [out, 1, in].
Array convolveLast(nn::Conv1d& conv, const Array& x) {
  if (conv.weight.shape(1) != 1) return conv(x);
  const Array w = tensor::reshape(conv.weight, {conv.weight.shape(0), conv.weight.shape(2)});
  Array y = tensor::matmul(x, tensor::transpose(w, {1, 0}));
  return conv.bias ? y + *conv.bias : y;
}

}  // namespace

TimeDelayNetBlock::TimeDelayNetBlock(int inChannels, int outChannels, int kernelSize, int dilation)
    : pad(reflectPad(kernelSize, dilation)), conv(inChannels, outChannels, kernelSize, 1, 0, dilation) {
  register_module("conv", conv);
}

Array TimeDelayNetBlock::forwardLast(const Array& x) {
  Array h = x;
  const int p = std::min(pad, h.shape(1) - 1);
  if (pad > 0 && p > 0)
    h = tensor::pad(h, std::vector<std::pair<int, int>>{{0, 0}, {p, p}, {0, 0}}, Array(0.0f),
                    tensor::PadMode::Reflect);
  return nn::relu(convolveLast(*conv, h));
}

Array TimeDelayNetBlock::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }

Res2NetBlock::Res2NetBlock(int channels, int scale_, int kernelSize, int dilation)
    : scale(scale_), inChannel(channels / scale_), hiddenChannel(channels / scale_) {
  for (int i = 0; i + 1 < scale; ++i)
    blocks.push_back(nn::make<TimeDelayNetBlock>(inChannel, hiddenChannel, kernelSize, dilation));
  register_module("blocks", blocks);
}

Array Res2NetBlock::forwardLast(const Array& x) {
  const std::vector<Array> parts = tensor::split(x, scale, 2);
  std::vector<Array> ys{parts[0]};
  for (int i = 1; i < scale; ++i)
    ys.push_back(blocks[i - 1].forwardLast(i == 1 ? parts[i] : parts[i] + ys.back()));
  return ys.size() == 1 ? ys[0] : tensor::concatenate(ys, 2);
}

Array Res2NetBlock::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }

SqueezeExcitationBlock::SqueezeExcitationBlock(int channels, int seChannels)
    : conv1(channels, seChannels, 1), conv2(seChannels, channels, 1) {
  register_module("conv1", conv1);
  register_module("conv2", conv2);
}

Array SqueezeExcitationBlock::forwardLast(const Array& x) {
  Array s = tensor::mean(x, 1, true);
  s = tensor::sigmoid(convolveLast(*conv2, nn::relu(convolveLast(*conv1, s))));
  return x * s;
}

Array SqueezeExcitationBlock::operator()(const Array& x) { return toChannelsLast(forwardLast(toChannelsLast(x))); }

SqueezeExcitationRes2NetBlock::SqueezeExcitationRes2NetBlock(int inChannels, int outChannels_,
                                                             int scale, int seChannels,
                                                             int kernelSize, int dilation)
    : outChannels(outChannels_),
      tdnn1(inChannels, outChannels_, 1, 1),
      res2netBlock(outChannels_, scale, kernelSize, dilation),
      tdnn2(outChannels_, outChannels_, 1, 1),
      seBlock(outChannels_, seChannels) {
  register_module("tdnn1", tdnn1);
  register_module("res2net_block", res2netBlock);
  register_module("tdnn2", tdnn2);
  register_module("se_block", seBlock);
}

Array SqueezeExcitationRes2NetBlock::forwardLast(const Array& x) {
  return seBlock->forwardLast(tdnn2->forwardLast(res2netBlock->forwardLast(tdnn1->forwardLast(x)))) + x;
}

Array SqueezeExcitationRes2NetBlock::operator()(const Array& x) {
  return toChannelsLast(forwardLast(toChannelsLast(x)));
}

AttentiveStatisticsPooling::AttentiveStatisticsPooling(int channels, int attentionChannels)
    : tdnn(3 * channels, attentionChannels, 1, 1), conv(attentionChannels, channels, 1) {
  register_module("tdnn", tdnn);
  register_module("conv", conv);
}

// [B, T, C] -> [B, 1, 2C].
Array AttentiveStatisticsPooling::forwardLast(const Array& x) {
  const Array e(eps, x.dtype());
  const Array mu = tensor::mean(x, 1, true);
  const Array sigma = tensor::sqrt(tensor::mean(tensor::square(x - mu), 1, true) + e);
  const tensor::Shape full = x.shape();
  Array a = tensor::concatenate(
      {x, tensor::broadcast_to(mu, full), tensor::broadcast_to(sigma, full)}, 2);
  a = convolveLast(*conv, tensor::tanh(tdnn->forwardLast(a)));
  const Array alpha = tensor::softmax(a, 1);
  const Array m = tensor::sum(alpha * x, 1, true);
  const Array s = tensor::sqrt(tensor::maximum(tensor::sum(alpha * tensor::square(x - m), 1, true), e));
  return tensor::concatenate({m, s}, 2);
}

Array AttentiveStatisticsPooling::operator()(const Array& x) {
  return toChannelsLast(forwardLast(toChannelsLast(x)));
}

}  // namespace qwen3tts

Qwen3TTSSpeakerEncoder::Qwen3TTSSpeakerEncoder(const Qwen3TTSSpeakerEncoderConfig& config_)
    : config((config_.validate(), config_)), channels(config_.encChannels) {
  const auto& ch = config.encChannels;
  const auto& k = config.encKernelSizes;
  const auto& d = config.encDilations;
  const int n = static_cast<int>(ch.size());
  blocks.push_back(nn::make<qwen3tts::TimeDelayNetBlock>(config.melDim, ch[0], k[0], d[0]));
  for (int i = 1; i <= n - 2; ++i)
    blocks.push_back(nn::make<qwen3tts::SqueezeExcitationRes2NetBlock>(
        ch[i - 1], ch[i], config.encRes2netScale, config.encSeChannels, k[i], d[i]));
  mfa = nn::make<qwen3tts::TimeDelayNetBlock>(ch[n - 1], ch[n - 1], k.back(), d.back());
  asp = nn::make<qwen3tts::AttentiveStatisticsPooling>(ch[n - 1], config.encAttentionChannels);
  fc = nn::make<nn::Conv1d>(2 * ch[n - 1], config.encDim, 1);
  register_module("blocks", blocks);
  register_module("mfa", mfa);
  register_module("asp", asp);
  register_module("fc", fc);
}

int Qwen3TTSSpeakerEncoder::minimumFrames() const {
  int most = mfa->pad;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (auto* t = dynamic_cast<qwen3tts::TimeDelayNetBlock*>(&blocks[i])) most = std::max(most, t->pad);
    if (auto* b = dynamic_cast<qwen3tts::SqueezeExcitationRes2NetBlock*>(&blocks[i]))
      for (const auto& inner : b->res2netBlock->blocks) most = std::max(most, inner->pad);
  }
  return most + 1;
}

long long Qwen3TTSSpeakerEncoder::minimumSamples() const {
  constexpr int nFft = 1024, hop = 256, p = (nFft - hop) / 2;
  const long long frames = minimumFrames();
  return std::max<long long>(p + 1, (frames - 1) * hop + nFft - 2 * p);
}

Array Qwen3TTSSpeakerEncoder::operator()(const Array& features) {
  if (features.ndim() != 3 || features.shape(2) != config.melDim ||
      !tensor::is_floating(features.dtype()))
    throw AudioGenerationError::invalidInput(
        "Speaker encoder features must be floating [batch, frames, " +
        std::to_string(config.melDim) + "], not " + tensor::shape_to_string(features.shape()));
  if (features.shape(1) < minimumFrames())
    throw AudioGenerationError::invalidInput(
        "Speaker encoder features need at least " + std::to_string(minimumFrames()) +
        " frames (" + std::to_string(minimumSamples()) + " samples), not " +
        std::to_string(features.shape(1)));
  // Features are frames by bands: the blocks run channels last throughout.
  Array x = features;
  std::vector<Array> outputs;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    nn::Module& block = blocks[i];
    if (auto* t = dynamic_cast<qwen3tts::TimeDelayNetBlock*>(&block))
      x = t->forwardLast(x);
    else if (auto* b = dynamic_cast<qwen3tts::SqueezeExcitationRes2NetBlock*>(&block))
      x = b->forwardLast(x);
    else
      throw std::logic_error("Unsupported speaker encoder block type: " + block.type_name());
    outputs.push_back(x);
  }
  Array h = outputs.size() >= 2
                ? tensor::concatenate(std::vector<Array>(outputs.begin() + 1, outputs.end()), 2)
                : outputs[0];
  h = asp->forwardLast(mfa->forwardLast(h));
  h = (*fc)(h);
  return tensor::squeeze(h, 1);
}

Array speakerEncoderMelSpectrogram(const Array& signal, int sampleRate, int nFft, int hopLength,
                                   int nMels) {
  if (nFft < 2 || hopLength < 1 || hopLength > nFft || nMels < 1 || sampleRate < 1)
    throw AudioGenerationError::invalidInput("Mel front end needs nFft >= 2, 1 <= hop <= nFft and "
                                             "positive mel bands and sample rate");
  if (signal.ndim() != 1)
    throw AudioGenerationError::invalidInput("Speaker encoder audio must be a mono signal [N], not " +
                                             tensor::shape_to_string(signal.shape()));
  const int p = (nFft - hopLength) / 2;
  const long long n = signal.shape(0);
  const long long least = std::max<long long>(p + 1, nFft - 2LL * p);
  if (n < least)
    throw AudioGenerationError::invalidInput("Speaker encoder audio needs at least " +
                                             std::to_string(least) + " samples, not " +
                                             std::to_string(n));
  const Array x = tensor::astype(signal, tensor::float32);
  if (!tensor::all(tensor::isfinite(x)).item<bool>())
    throw AudioGenerationError::invalidInput("Speaker encoder audio holds a value that is not finite");
  const Array padded = tensor::pad(x, std::vector<std::pair<int, int>>{{p, p}}, Array(0.0f),
                                   tensor::PadMode::Reflect);
  const int frames = static_cast<int>((n + 2 * p - nFft) / hopLength + 1);
  const Array windows = tensor::as_strided(padded, {frames, nFft}, {hopLength, 1});
  const Array spectrum = tensor::fft::rfft(windows * hanningWindow(nFft, false), nFft, -1);
  const Array magnitude =
      tensor::sqrt(tensor::square(tensor::real(spectrum)) + tensor::square(tensor::imag(spectrum)) +
                   Array(1e-9f));
  const Array filters = melFilters(sampleRate, nFft, nMels, 0.0f, 12000.0f, std::string("slaney"),
                                   MelScale::slaney);
  return tensor::log(tensor::maximum(tensor::matmul(magnitude, filters), Array(1e-5f)));
}

std::map<std::string, Array> extractSpeakerEncoderWeights(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights) {
    const std::vector<std::string> parts = components(key);
    const auto at = std::find(parts.begin(), parts.end(), "speaker_encoder");
    if (at == parts.end() || at + 1 == parts.end()) continue;
    std::string name;
    for (auto it = at + 1; it != parts.end(); ++it) name += (name.empty() ? "" : ".") + *it;
    const bool weight = name.size() >= 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
    if (weight && value.ndim() == 3 && !isChannelsLastConvKernel(value))
      out.insert_or_assign(name, tensor::transpose(value, {0, 2, 1}));
    else
      out.insert_or_assign(name, value);
  }
  return out;
}

bool isChannelsLastConvKernel(const Array& kernel) {
  if (kernel.ndim() != 3) return false;
  const int a = kernel.shape(1), b = kernel.shape(2);
  if (a == 1) return b > 64;
  if (b == 1) return a <= 64;
  return a < b;
}

}  // namespace corvane
