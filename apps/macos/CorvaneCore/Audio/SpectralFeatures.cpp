#include "CorvaneCore/Audio/SpectralFeatures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "Tensor/FFT.h"
#include "Tensor/Linalg.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace corvane {
namespace {

constexpr float kTwoPi = 6.2831855f;

tensor::Array fromFloats(const std::vector<float>& values, tensor::Shape shape) {
  return tensor::Array(values, std::move(shape));
}

float hzToMel(float f, MelScale scale, float fMin) {
  if (scale == MelScale::htk) return 2595.0f * std::log10(1.0f + f / 700.0f);
  const float fSp = 200.0f / 3.0f;
  const float minLogMel = (1000.0f - fMin) / fSp;
  const float logStep = 0.068751775f;
  return f < 1000.0f ? (f - fMin) / fSp : minLogMel + std::log(f / 1000.0f) / logStep;
}

float melToHz(float mel, MelScale scale, float fMin) {
  if (scale == MelScale::htk) return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
  const float fSp = 200.0f / 3.0f;
  const float minLogMel = (1000.0f - fMin) / fSp;
  const float logStep = 0.068751775f;
  return mel < minLogMel ? fMin + fSp * mel : 1000.0f * std::exp(logStep * (mel - minLogMel));
}

}  // namespace

tensor::Array hanningWindow(int size, bool periodic) {
  if (size < 0) throw std::invalid_argument("hanningWindow: negative size");
  if (size == 0) return tensor::zeros({0});
  // A symmetric window of one sample would divide by zero; it is the single value 1.
  const float denominator = static_cast<float>(periodic ? size : size - 1);
  std::vector<float> w(size);
  for (int n = 0; n < size; ++n) {
    w[n] = denominator == 0 ? 1.0f : 0.5f * (1.0f - std::cos(static_cast<float>(n) * kTwoPi / denominator));
  }
  return fromFloats(w, {size});
}

tensor::Array hammingWindow(int size, bool periodic) {
  if (size <= 0) return tensor::zeros({0});
  if (size == 1) return fromFloats({1.0f}, {1});
  const int m = periodic ? size + 1 : size;
  std::vector<float> w(m);
  for (int n = 0; n < m; ++n) {
    w[n] = 0.54f - 0.46f * std::cos(kTwoPi * static_cast<float>(n) / static_cast<float>(m - 1));
  }
  w.resize(size);
  return fromFloats(w, {size});
}

tensor::Array powerToDB(const tensor::Array& power, float amin, std::optional<float> topDB) {
  auto x = tensor::log10(tensor::maximum(power, tensor::Array(amin))) * tensor::Array(10.0f);
  if (topDB) x = tensor::maximum(x, tensor::max(x) - tensor::Array(*topDB));
  return x;
}

tensor::Array melFilters(int sampleRate, int nFft, int nMels, float fMin, std::optional<float> fMax,
                         const std::optional<std::string>& norm, MelScale melScale) {
  const int bins = nFft / 2 + 1;
  const float upper = fMax.value_or(static_cast<float>(sampleRate) / 2.0f);
  const float melMin = hzToMel(fMin, melScale, fMin);
  const float melMax = hzToMel(upper, melScale, fMin);
  std::vector<float> edges(nMels + 2);
  for (int k = 0; k < nMels + 2; ++k) {
    const float mel = melMin + (melMax - melMin) * static_cast<float>(k) / static_cast<float>(nMels + 1);
    edges[k] = melToHz(mel, melScale, fMin);
  }
  const bool slaneyNorm = norm && *norm == "slaney" && nMels > 0;
  std::vector<float> weights(static_cast<std::size_t>(bins) * nMels, 0.0f);
  for (int i = 0; i < bins; ++i) {
    const float x = static_cast<float>(sampleRate) * static_cast<float>(i) / static_cast<float>(nFft);
    for (int j = 0; j < nMels; ++j) {
      const float left = edges[j], centre = edges[j + 1], right = edges[j + 2];
      float w = 0;
      if (left <= x && x < centre) w = (x - left) / (centre - left);
      else if (centre <= x && x <= right) w = (right - x) / (right - centre);
      if (slaneyNorm) w *= 2.0f / (right - left);
      weights[static_cast<std::size_t>(i) * nMels + j] = w;
    }
  }
  return fromFloats(weights, {bins, nMels});
}

tensor::Array stft(const tensor::Array& audio, const tensor::Array& window, int nFft, int hopLength,
                   PadMode padMode) {
  if (hopLength < 1) throw std::invalid_argument("stft: hop length must be positive");
  if (nFft < 1) throw std::invalid_argument("stft: FFT size must be positive");
  const int length = audio.ndim() == 0 ? 0 : audio.shape(0);
  const int pad = nFft / 2;
  const auto signal = tensor::astype(audio, tensor::Dtype::Float32);
  tensor::Array padded;
  if (padMode == PadMode::constant) {
    padded = tensor::concatenate({tensor::zeros({pad}), signal, tensor::zeros({pad})}, 0);
  } else {
    if (length < 1) throw std::invalid_argument("stft: reflect padding needs at least one sample");
    std::vector<int> indices;
    for (int i = std::min(length, pad + 1) - 1; i >= 1; --i) indices.push_back(i);
    for (int i = 0; i < length; ++i) indices.push_back(i);
    const int rightStart = std::max(length - pad - 1, 0);
    const int rightEnd = std::max(length - 1, 1);  // exclusive
    for (int i = rightEnd - 1; i >= rightStart; --i) indices.push_back(i);
    padded = tensor::take(signal, tensor::Array(indices, tensor::Shape{static_cast<int>(indices.size())}), 0);
  }
  padded = tensor::contiguous(padded);
  const int paddedLength = padded.shape(0);
  if (paddedLength < nFft) throw std::invalid_argument("stft: signal shorter than one frame");
  const int frames = (paddedLength - nFft) / hopLength + 1;
  const auto framed = tensor::as_strided(padded, {frames, nFft}, {hopLength, 1});
  return tensor::fft::rfft(framed * window, nFft, -1);
}

tensor::Array computeMelSpectrogram(const tensor::Array& audio, int sampleRate, int nFft,
                                    int hopLength, int nMels, MelScale melScale, bool hannPeriodic) {
  if (audio.ndim() != 1) return audio;
  const auto window = hanningWindow(nFft, hannPeriodic);
  auto spectrum = stft(audio, window, nFft, hopLength, PadMode::reflect);
  if (spectrum.shape(0) >= 2) {
    spectrum = tensor::slice(spectrum, {0, 0}, {spectrum.shape(0) - 1, spectrum.shape(1)});
  }
  const auto power = tensor::square(tensor::abs(spectrum));
  const auto filters = melFilters(sampleRate, nFft, nMels, 0, std::nullopt, "slaney", melScale);
  const auto mel = tensor::matmul(power, filters);
  auto y = tensor::log10(tensor::maximum(mel, tensor::Array(1e-10f)));
  y = tensor::maximum(y, tensor::max(y) - tensor::Array(8.0f));
  return (y + tensor::Array(4.0f)) / tensor::Array(4.0f);
}

}  // namespace corvane
