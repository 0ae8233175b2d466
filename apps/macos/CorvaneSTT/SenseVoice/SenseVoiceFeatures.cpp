#include "CorvaneSTT/SenseVoice/SenseVoiceFeatures.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Tensor/FFT.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

Array senseVoiceFbank(const Array& waveform, int sampleRate, int nMels, int frameLength,
                      int frameShift, std::string_view window) {
  const int bins = std::max(nMels, 0);
  if (sampleRate < 1 || frameLength < 1 || frameShift < 1 || nMels < 1)
    return tensor::zeros({0, bins});
  const Array signal =
      tensor::contiguous(tensor::astype(tensor::flatten(waveform), Dtype::Float32));
  const int64_t n = signal.size();
  if (n < frameLength) return tensor::zeros({0, bins});
  const int frames = static_cast<int>((n - frameLength) / frameShift + 1);
  Array x = tensor::as_strided(signal, {frames, frameLength}, {frameShift, 1}, 0);
  x = x - tensor::mean(x, 1, true);
  // The first sample is its own predecessor.
  const Array first = tensor::slice(x, {0, 0}, {frames, 1});
  const Array head = first - Array(0.97f) * first;
  if (frameLength > 1)
    x = tensor::concatenate(
        {head, tensor::slice(x, {0, 1}, {frames, frameLength}) -
                   Array(0.97f) * tensor::slice(x, {0, 0}, {frames, frameLength - 1})},
        1);
  else
    x = head;
  std::string name(window);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const Array w = name.find("hann") != std::string::npos ? hanningWindow(frameLength, false)
                                                         : hammingWindow(frameLength, false);
  x = x * tensor::expand_dims(w, 0);
  int nFFT = 1;
  while (nFFT < frameLength) nFFT *= 2;
  if (nFFT > frameLength) x = tensor::pad(x, {{0, 0}, {0, nFFT - frameLength}});
  const Array power = tensor::square(tensor::abs(tensor::fft::rfft(x, std::nullopt, 1)));
  const Array bank =
      melFilters(sampleRate, nFFT, nMels, 20.0f, std::nullopt, std::nullopt, MelScale::htk);
  const Array mel = tensor::matmul(tensor::astype(power, Dtype::Float32), bank);
  return tensor::log(tensor::maximum(mel, Array(1e-10f)));
}

Array applySenseVoiceLFR(const Array& features, int lfrM, int lfrN) {
  if (lfrM < 1 || lfrN < 1)
    throw std::invalid_argument("[applySenseVoiceLFR] lfrM and lfrN must be at least 1");
  if (features.ndim() != 2)
    throw std::invalid_argument("[applySenseVoiceLFR] Expected features [T, D]");
  const int T = features.shape(0), D = features.shape(1);
  if (T == 0) return tensor::zeros({0, lfrM * D}, features.dtype());
  const int rows = (T + lfrN - 1) / lfrN;
  const int padding = (lfrM - 1) / 2;
  // Padded frame j is input frame j − padding, held at the first and the last frame.
  std::vector<int32_t> index(static_cast<size_t>(rows) * lfrM);
  for (int i = 0; i < rows; ++i)
    for (int m = 0; m < lfrM; ++m)
      index[static_cast<size_t>(i) * lfrM + m] = std::clamp(i * lfrN + m - padding, 0, T - 1);
  const Array taken = tensor::take(features, Array(index, {rows * lfrM}), 0);
  return tensor::reshape(taken, {rows, lfrM * D});
}

}  // namespace corvane
