#include "CorvaneSTT/FunASRNano/FunASRNanoFeatures.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "CorvaneSTT/FunASRNano/FunASRNanoConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/FFT.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

float melOf(float hz) {
  return 1127.0f * std::log(1.0f + hz / 700.0f);
}

Array window(const std::string& name, int length) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<float> w(static_cast<size_t>(length), 1.0f);
  const float step = 6.2831855f / static_cast<float>(length - 1);
  for (int n = 0; n < length; ++n) {
    const float c = std::cos(static_cast<float>(n) * step);
    if (lower == "hamming")
      w[static_cast<size_t>(n)] = 0.54f - 0.46f * c;
    else if (lower == "hanning" || lower == "hann")
      w[static_cast<size_t>(n)] = 0.5f - 0.5f * c;
    else if (lower == "povey")
      w[static_cast<size_t>(n)] = std::pow(0.5f - 0.5f * c, 0.85f);
  }
  return Array(w, {1, length});
}

// [nMels, nfft / 2 + 1], the Nyquist column zero.
Array melWeights(int fs, int nfft, int nMels) {
  const float lowMel = 1127.0f * std::log(1.0285714f);
  const float highMel = melOf(static_cast<float>(fs) / 2.0f);
  const float delta = (highMel - lowMel) / static_cast<float>(nMels + 1);
  const int bins = nfft / 2;
  std::vector<float> w(static_cast<size_t>(nMels) * (bins + 1), 0.0f);
  for (int m = 0; m < nMels; ++m) {
    const float left = lowMel + static_cast<float>(m) * delta;
    const float centre = lowMel + static_cast<float>(m + 1) * delta;
    const float right = lowMel + static_cast<float>(m + 2) * delta;
    for (int k = 0; k < bins; ++k) {
      const float mel = melOf(static_cast<float>(k) * static_cast<float>(fs) / static_cast<float>(nfft));
      const float v = std::min((mel - left) / (centre - left), (right - mel) / (right - centre));
      w[static_cast<size_t>(m) * (bins + 1) + k] = std::max(0.0f, v);
    }
  }
  return Array(w, {nMels, bins + 1});
}

}  // namespace

Array computeFbankFeatures(const Array& samples, const SenseVoiceFrontendConfig& f) {
  if (f.fs * f.frameLength < 2000 || f.fs * f.frameShift < 1000 || f.fs <= 40 || f.nMels < 1)
    throw STTError::invalidInput(kFunASRNanoConfigurationMessage);
  const int winLen = static_cast<int>(f.fs * f.frameLength / 1000);
  const int shift = static_cast<int>(f.fs * f.frameShift / 1000);
  const Array x0 =
      tensor::contiguous(tensor::astype(tensor::flatten(samples), Dtype::Float32) * Array(32768.0f));
  const int64_t n = x0.size();
  if (n < winLen) throw STTError::invalidInput("Audio is shorter than one analysis window");
  const int frames = static_cast<int>((n - winLen) / shift + 1);
  Array x = tensor::as_strided(x0, {frames, winLen}, {shift, 1}, 0);
  x = x - tensor::mean(x, 1, true);
  // The first sample of a frame stays as it is.
  x = tensor::concatenate({tensor::slice(x, {0, 0}, {frames, 1}),
                           tensor::slice(x, {0, 1}, {frames, winLen}) -
                               Array(0.97f) * tensor::slice(x, {0, 0}, {frames, winLen - 1})},
                          1);
  x = x * window(f.window, winLen);
  int nfft = 2;
  while (nfft < winLen) nfft *= 2;
  if (nfft > winLen) x = tensor::pad(x, {{0, 0}, {0, nfft - winLen}});
  const Array power = tensor::square(tensor::abs(tensor::fft::rfft(x, std::nullopt, 1)));
  const Array weights = melWeights(static_cast<int>(f.fs), nfft, static_cast<int>(f.nMels));
  const Array mel = tensor::matmul(power, tensor::transpose(weights, {1, 0}));
  return tensor::log(tensor::maximum(mel, Array(1e-8f)));
}

}  // namespace corvane
