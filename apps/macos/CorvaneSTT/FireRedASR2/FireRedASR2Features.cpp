#include "CorvaneSTT/FireRedASR2/FireRedASR2Features.h"

#include <algorithm>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Tensor/FFT.h"
#include "Tensor/Tensor.h"

namespace corvane::firered {

using tensor::Array;
using tensor::Dtype;

Array computeFbank(const Array& audio) {
  Array x = audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio;
  x = tensor::astype(tensor::flatten(x), Dtype::Float32);
  if (x.size() == 0) return tensor::zeros({0, 80});
  return fbank(x * Array(32768.0f), 16000, 400, 160, 80);
}

Array fbank(const Array& samples, int sampleRate, int frameLength, int hopLength, int nMels) {
  const int bins = std::max(nMels, 0);
  if (sampleRate < 1 || frameLength < 1 || hopLength < 1 || nMels < 1)
    return tensor::zeros({0, bins});
  const Array signal = tensor::contiguous(tensor::astype(tensor::flatten(samples), Dtype::Float32));
  const int64_t n = signal.size();
  if (n < frameLength) return tensor::zeros({0, bins});
  const int frames = static_cast<int>((n - frameLength) / hopLength + 1);
  Array x = tensor::as_strided(signal, {frames, frameLength}, {hopLength, 1}, 0);
  x = x - tensor::mean(x, 1, true);
  // The first sample is its own predecessor.
  const Array first = tensor::slice(x, {0, 0}, {frames, 1});
  const Array head = first - Array(0.97f) * first;
  if (frameLength > 1) {
    const Array rest = tensor::slice(x, {0, 1}, {frames, frameLength}) -
                       Array(0.97f) * tensor::slice(x, {0, 0}, {frames, frameLength - 1});
    x = tensor::concatenate({head, rest}, 1);
  } else {
    x = head;
  }
  x = x * tensor::expand_dims(hammingWindow(frameLength, false), 0);
  int nFFT = 1;
  while (nFFT < frameLength) nFFT *= 2;
  if (nFFT > frameLength) x = tensor::pad(x, {{0, 0}, {0, nFFT - frameLength}});
  const Array power = tensor::square(tensor::abs(tensor::fft::rfft(x, std::nullopt, 1)));
  const Array bank =
      melFilters(sampleRate, nFFT, nMels, 20.0f, std::nullopt, std::nullopt, MelScale::htk);
  const Array mel = tensor::matmul(tensor::astype(power, Dtype::Float32), bank);
  return tensor::log(tensor::maximum(mel, Array(1e-10f)));
}

Array applyCMVN(const Array& features, const Array& means, const Array& istd) {
  const bool bothScalars = features.ndim() == 0 && means.ndim() == 0;
  const bool widthFits = bothScalars || (features.ndim() >= 1 && means.ndim() >= 1 &&
                                         features.shape(-1) == means.shape(-1));
  if (!widthFits || means.shape() != istd.shape()) return features;
  return (features - means) * istd;
}

}  // namespace corvane::firered
