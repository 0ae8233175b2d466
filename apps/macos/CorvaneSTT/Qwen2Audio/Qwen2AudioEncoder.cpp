#include "CorvaneSTT/Qwen2Audio/Qwen2AudioEncoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

constexpr int kQwen2AudioFFT = 400;
constexpr int kQwen2AudioHop = 160;
constexpr int kQwen2AudioBins = kQwen2AudioFFT / 2 + 1;
// The stem halves the frames and a frame is 160 samples: one position per 320 samples.
constexpr int64_t kQwen2AudioSamplesPerPosition = 320;

int qwen2AudioSize(int64_t v, int64_t hi, const char* what) {
  if (v < 1 || v > hi)
    throw std::invalid_argument(std::string("Qwen2-Audio needs a sensible ") + what);
  return static_cast<int>(v);
}

Array qwen2AudioWindow() {
  std::vector<float> w(kQwen2AudioFFT);
  for (int i = 0; i < kQwen2AudioFFT; ++i)
    w[static_cast<std::size_t>(i)] =
        static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / kQwen2AudioFFT)));
  return Array(w, {kQwen2AudioFFT});
}

// Triangles on bins rounded down from the mel scale's Hz points, without area normalisation:
// narrow low filters whose corners share a bin stay all zero.
Array qwen2AudioFilters(int n) {
  std::vector<int64_t> bin(static_cast<std::size_t>(n) + 2);
  for (int k = 0; k < n + 2; ++k) {
    const double mel = k * 2840.023046708319 / (n + 1);
    const double hz = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    bin[static_cast<std::size_t>(k)] = static_cast<int64_t>(std::floor(hz * 401.0 / 16000.0));
  }
  std::vector<float> f(static_cast<std::size_t>(kQwen2AudioBins) * static_cast<std::size_t>(n),
                       0.0f);
  for (int k = 0; k < n; ++k) {
    const int64_t left = bin[static_cast<std::size_t>(k)],
                  centre = bin[static_cast<std::size_t>(k) + 1],
                  right = bin[static_cast<std::size_t>(k) + 2];
    for (int64_t l = std::max<int64_t>(left, 0); l < std::min<int64_t>(right, kQwen2AudioBins);
         ++l) {
      float weight = 0.0f;
      if (l < centre && left < centre)
        weight = static_cast<float>(l - left) / static_cast<float>(centre - left);
      else if (centre < right)
        weight = static_cast<float>(right - l) / static_cast<float>(right - centre);
      f[static_cast<std::size_t>(l) * static_cast<std::size_t>(n) + static_cast<std::size_t>(k)] =
          weight;
    }
  }
  return Array(f, {kQwen2AudioBins, n});
}

Array qwen2AudioPositions(int positions, int d) {
  const int half = d / 2;
  const float increment = static_cast<float>(-std::log(10000.0) / (half - 1));
  std::vector<float> inverse(static_cast<std::size_t>(half));
  for (int j = 0; j < half; ++j)
    inverse[static_cast<std::size_t>(j)] = std::exp(increment * static_cast<float>(j));
  std::vector<float> table(static_cast<std::size_t>(positions) * static_cast<std::size_t>(d));
  for (int t = 0; t < positions; ++t)
    for (int j = 0; j < half; ++j) {
      const float angle = static_cast<float>(t) * inverse[static_cast<std::size_t>(j)];
      const std::size_t row = static_cast<std::size_t>(t) * static_cast<std::size_t>(d);
      table[row + static_cast<std::size_t>(j)] = std::sin(angle);
      table[row + static_cast<std::size_t>(half + j)] = std::cos(angle);
    }
  return Array(table, {positions, d});
}

WhisperConfig qwen2AudioWhisperConfig(const Qwen2AudioEncoderConfig& c) {
  return WhisperConfig("qwen2_audio_encoder", 1, c.numMelBins, c.dModel, c.encoderLayers,
                       c.encoderAttentionHeads, c.encoderFFNDim, c.maxSourcePositions, 0, 1, 1, 1,
                       0, 0, 0, 0, false);
}

}  // namespace

Qwen2AudioFrontend::Qwen2AudioFrontend(int64_t numMelBins, int64_t maxSourcePositions)
    : maxSamples(qwen2AudioSize(maxSourcePositions, 1 << 16, "position count") *
                 kQwen2AudioSamplesPerPosition),
      window(qwen2AudioWindow()),
      filters(qwen2AudioFilters(qwen2AudioSize(numMelBins, 1024, "mel count"))) {
  tensor::eval(window, filters);
}

Array Qwen2AudioFrontend::logMelFeatures(const Array& audio, Dtype dtype) const {
  if ((audio.ndim() != 1 && audio.ndim() != 2) || audio.size() == 0)
    throw STTError::invalidInput("Qwen2-Audio expects non-empty audio of one or two dimensions");
  // Only the window is heard: cut before converting, so a long recording costs nothing more.
  const int64_t n = audio.shape(0);
  Array x = audio;
  if (n > maxSamples) {
    tensor::Shape stop = audio.shape();
    stop[0] = static_cast<int>(maxSamples);
    x = tensor::slice(audio, tensor::Shape(static_cast<std::size_t>(audio.ndim()), 0), stop);
  }
  x = tensor::astype(x, Dtype::Float32);
  if (x.ndim() == 2) x = tensor::mean(x, 1);
  if (n < maxSamples) x = tensor::pad(x, {{0, static_cast<int>(maxSamples - n)}});
  const Array spectrum = stft(x, window, kQwen2AudioFFT, kQwen2AudioHop, PadMode::reflect);
  const Array power = tensor::square(tensor::abs(spectrum));
  Array mel = tensor::log10(tensor::maximum(tensor::matmul(power, filters), Array(1e-10f)));
  mel = tensor::maximum(mel, tensor::max(mel) - Array(8.0f));
  mel = (mel + Array(4.0f)) / Array(4.0f);
  return tensor::astype(tensor::expand_dims(tensor::transpose(mel, {1, 0}), 0), dtype);
}

Qwen2AudioEncoder::Qwen2AudioEncoder(const Qwen2AudioEncoderConfig& c)
    : config(c),
      conv1(qwen2AudioSize(c.numMelBins, 1024, "mel count"),
            qwen2AudioSize(c.dModel, 1 << 16, "width"), 3, 1, 1),
      conv2(static_cast<int>(c.dModel), static_cast<int>(c.dModel), 3, 2, 1),
      layerNorm(static_cast<int>(c.dModel), 1e-5f),
      _positions(
          qwen2AudioPositions(qwen2AudioSize(c.maxSourcePositions, 1 << 16, "position count") + 1,
                              static_cast<int>(c.dModel))) {
  if (c.dModel < 4 || c.dModel % 2 != 0)
    throw std::invalid_argument("Qwen2-Audio needs an even width of 4 or more");
  qwen2AudioSize(c.encoderLayers, 256, "layer count");
  const WhisperConfig whisper = qwen2AudioWhisperConfig(c);
  for (int64_t i = 0; i < c.encoderLayers; ++i) layers.emplace_back(whisper);
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("layers", layers);
  register_module("layer_norm", layerNorm);
}

Array Qwen2AudioEncoder::operator()(const Array& features) {
  Array x = tensor::transpose(features, {0, 2, 1});
  x = nn::gelu(conv1(x));
  x = nn::gelu(conv2(x));
  const int B = x.shape(0), T = x.shape(1), d = x.shape(2);
  if (T > _positions.shape(0))
    throw std::invalid_argument("Qwen2-Audio encoder input has " + std::to_string(T) +
                                " positions, the table " + std::to_string(_positions.shape(0)));
  x = x + tensor::astype(tensor::slice(_positions, {0, 0}, {T, d}), x.dtype());
  for (auto& layer : layers) x = (*layer)(x);
  const int pairs = T / 2;
  x = tensor::slice(x, {0, 0, 0}, {B, 2 * pairs, d});
  x = tensor::mean(tensor::reshape(x, {B, pairs, 2, d}), 2);
  return layerNorm(x);
}

void Qwen2AudioEncoder::matchPositionsDType() {
  _positions = tensor::astype(_positions, conv1->weight.dtype());
  tensor::eval(_positions);
}

Qwen2AudioProjector::Qwen2AudioProjector(int64_t dModel, int64_t hiddenSize)
    : linear(static_cast<int>(dModel), static_cast<int>(hiddenSize), nn::Linear::Bias::Yes) {
  register_module("linear", linear);
}

}  // namespace corvane
