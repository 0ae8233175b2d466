#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCFrontend.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

constexpr int kFFT = 512;
constexpr int kBins = kFFT / 2 + 1;
constexpr int kHop = 160;
constexpr int kWindow = 400;

Array empty(int64_t numMelBins) {
  return tensor::zeros({0, static_cast<int>(std::clamp<int64_t>(4 * numMelBins, 0, 4 * 4096))});
}

}  // namespace

Array GraniteSpeech5CTCFrontend::melFilterbank(int64_t numMelBins) {
  const int n = static_cast<int>(std::clamp<int64_t>(numMelBins, 0, kMaxMelBins));
  std::vector<double> hz(static_cast<size_t>(n) + 2);
  for (int i = 0; i < n + 2; ++i) {
    const double mel = i * 2840.023046708319 / (n + 1);
    hz[i] = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
  }
  std::vector<float> weights(static_cast<size_t>(kBins) * n);
  for (int k = 0; k < kBins; ++k) {
    const double b = k * 16000.0 / kFFT;
    for (int m = 0; m < n; ++m) {
      const double down = (hz[m + 2] - b) / (hz[m + 2] - hz[m + 1]);
      const double up = (b - hz[m]) / (hz[m + 1] - hz[m]);
      weights[static_cast<size_t>(k) * n + m] =
          static_cast<float>(std::max(0.0, std::min(down, up)));
    }
  }
  return Array(weights, {kBins, n});
}

Array GraniteSpeech5CTCFrontend::deltas(const Array& x, int windowLength) {
  if (x.ndim() != 2 || x.shape(0) < 1 || windowLength < 3 || windowLength % 2 == 0)
    return tensor::zeros({0, x.ndim() == 2 ? x.shape(1) : 0});
  const int h = (windowLength - 1) / 2;
  const int T = x.shape(0), width = x.shape(1);
  const Array first = tensor::slice(x, {0, 0}, {1, width});
  const Array last = tensor::slice(x, {T - 1, 0}, {T, width});
  const Array extended =
      tensor::concatenate({tensor::repeat(first, h, 0), x, tensor::repeat(last, h, 0)}, 0);
  Array sum = tensor::zeros_like(x);
  int norm = 0;
  for (int j = 1; j <= h; ++j) {
    const Array ahead = tensor::slice(extended, {h + j, 0}, {h + j + T, width});
    const Array behind = tensor::slice(extended, {h - j, 0}, {h - j + T, width});
    sum = sum + Array(static_cast<float>(j)) * (ahead - behind);
    norm += j * j;
  }
  return sum / Array(static_cast<float>(2 * norm));
}

Array GraniteSpeech5CTCFrontend::features(const Array& samples, int64_t numMelBins) {
  if (numMelBins < 1 || numMelBins > kMaxMelBins || samples.ndim() != 1 ||
      samples.shape(0) < 2 * kHop)
    return empty(numMelBins);
  Array x = tensor::astype(samples, Dtype::Float32);
  const int64_t N = x.shape(0);
  const int64_t F = N / kHop + 1;
  const int64_t needed = (F / 2) * 2 * kHop - (kHop - 1);
  if (N < needed) x = tensor::pad(x, {{0, static_cast<int>(needed - N)}});
  const int side = (kFFT - kWindow) / 2;
  const Array window = tensor::pad(hanningWindow(kWindow, true), {{side, side}});
  Array spectrum = stft(x, window, kFFT, kHop, PadMode::reflect);
  const int kept = static_cast<int>(2 * (F / 2));
  spectrum = tensor::slice(spectrum, {0, 0}, {kept, kBins});
  const Array power = tensor::square(tensor::abs(spectrum));
  const Array mel = tensor::matmul(power, melFilterbank(numMelBins));
  Array logMel = tensor::log10(tensor::maximum(mel, Array(1e-10f)));
  logMel = tensor::maximum(logMel, tensor::max(logMel) - Array(8.0f));
  logMel = logMel / Array(4.0f) + Array(1.0f);
  const Array both = tensor::concatenate({logMel, deltas(logMel, 3)}, 1);
  return tensor::reshape(both, {kept / 2, static_cast<int>(4 * numMelBins)});
}

}  // namespace corvane
