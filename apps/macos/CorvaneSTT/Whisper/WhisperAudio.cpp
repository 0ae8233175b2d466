#include "CorvaneSTT/Whisper/WhisperAudio.h"

#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Tensor/FFT.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

std::mutex& filterbankLock() {
  static std::mutex m;
  return m;
}

std::map<int, Array>& filterbanks() {
  static std::map<int, Array> cache;
  return cache;
}

Array periodicHann() {
  std::vector<float> w(400);
  for (int k = 0; k < 400; ++k)
    w[static_cast<std::size_t>(k)] =
        static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * k / 400.0)));
  return Array(w, {400});
}

}  // namespace

Array reversedAlongFirstAxis(const Array& a) {
  const int d = a.ndim() == 0 ? 0 : a.shape(0);
  if (d <= 1) return a;
  std::vector<int32_t> idx(static_cast<std::size_t>(d));
  for (int i = 0; i < d; ++i) idx[static_cast<std::size_t>(i)] = d - 1 - i;
  return tensor::take(a, Array(idx, {d}), 0);
}

Array whisperReflectPad(const Array& signal, int p) {
  if (p < 1) return signal;
  const int n = signal.shape(0);
  if (n <= 1) return tensor::pad(signal, {{p, p}});
  const int m = std::min(p, n - 1);
  const Array left = reversedAlongFirstAxis(tensor::slice(signal, {1}, {1 + m}));
  const Array right = reversedAlongFirstAxis(tensor::slice(signal, {n - 1 - m}, {n - 1}));
  std::vector<Array> parts;
  const bool fill = n <= p;
  if (fill) parts.push_back(tensor::zeros({p - m}, signal.dtype()));
  parts.push_back(left);
  parts.push_back(signal);
  parts.push_back(right);
  if (fill) parts.push_back(tensor::zeros({p - m}, signal.dtype()));
  return tensor::concatenate(parts, 0);
}

Array whisperMelFilterbank(int nMels) {
  {
    std::lock_guard<std::mutex> lock(filterbankLock());
    if (const auto it = filterbanks().find(nMels); it != filterbanks().end()) return it->second;
  }
  // Built outside the lock: two threads may build one bank, the first stored wins.
  Array bank = tensor::astype(melFilters(16000, 400, nMels, 0.0f, 8000.0f, std::string("slaney"), MelScale::slaney),
                              Dtype::Float32);
  tensor::eval(bank);
  std::lock_guard<std::mutex> lock(filterbankLock());
  return filterbanks().emplace(nMels, bank).first->second;
}

Array whisperLogMelSpectrogram(const Array& samples, int nMels) {
  if (nMels < 1 || nMels > 1024) throw std::invalid_argument("Whisper log-mel needs 1 to 1024 mel bands");
  Array x = samples.ndim() >= 2 ? tensor::reshape(samples, {-1}) : samples;
  if (x.ndim() == 0) x = tensor::reshape(x, {1});
  x = tensor::astype(x, Dtype::Float32);
  const Array padded = tensor::contiguous(whisperReflectPad(x, 200));
  const int P = padded.shape(0);
  const int F = (P - 400) / 160 + 1;
  const Array frames = tensor::as_strided(padded, {F, 400}, {160, 1}, 0) * periodicHann();
  const Array power = tensor::square(tensor::abs(tensor::fft::rfft(frames, 400, -1)));
  const Array kept = tensor::slice(power, {0, 0}, {F - 1, 201});
  const Array mel = tensor::matmul(tensor::transpose(whisperMelFilterbank(nMels), {1, 0}), tensor::transpose(kept, {1, 0}));
  Array logSpec = tensor::log10(tensor::maximum(mel, Array(1e-10f)));
  if (F - 1 > 0) logSpec = tensor::maximum(logSpec, tensor::max(logSpec) - Array(8.0f));
  return (logSpec + Array(4.0f)) / Array(4.0f);
}

Array whisperPadOrTrim(const Array& samples) {
  constexpr int kLength = 480000;
  const int n = samples.shape(0);
  if (n == kLength) return samples;
  if (n > kLength) {
    tensor::Shape start(samples.ndim(), 0), stop = samples.shape();
    stop[0] = kLength;
    return tensor::slice(samples, start, stop);
  }
  std::vector<std::pair<int, int>> widths(static_cast<std::size_t>(samples.ndim()), {0, 0});
  widths[0] = {0, kLength - n};
  return tensor::pad(samples, widths);
}

}  // namespace corvane
