#include "CorvaneSTT/CohereTranscribe/CohereTranscribe.h"

#include <stdexcept>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

Array preEmphasize(const Array& audio, float coefficient) {
  const int n = audio.shape(0);
  if (n < 2) return audio;
  const Array head = tensor::slice(audio, {0}, {1});
  const Array rest =
      tensor::slice(audio, {1}, {n}) - Array(coefficient) * tensor::slice(audio, {0}, {n - 1});
  return tensor::concatenate({head, rest}, 0);
}

Array centeredHannWindow(int nFft, int winLength) {
  if (nFft < winLength) return hanningWindow(nFft, false);
  const int d = nFft - winLength, left = d / 2, right = d - left;
  return tensor::concatenate(
      {tensor::zeros({left}), hanningWindow(winLength, false), tensor::zeros({right})}, 0);
}

Array cohereLogMelFeatures(const Array& input, const Array& filters, int nFft, int winLength,
                           int hopLength) {
  if (input.ndim() == 0)
    throw std::invalid_argument("[cohereLogMelFeatures] audio needs at least one dimension");
  const int nMels = filters.shape(1);
  const Array flat =
      input.ndim() >= 2 ? tensor::reshape(input, {static_cast<int>(input.size())}) : input;
  const Array audio = preEmphasize(tensor::astype(flat, Dtype::Float32), 0.97f);
  // The transform's constant padding would make a frame of an empty signal.
  const int64_t padded = audio.shape(0) + 2 * (nFft / 2);
  if (audio.shape(0) == 0 || padded < nFft) return tensor::zeros({1, nMels, 0});
  const Array spectrum =
      stft(audio, centeredHannWindow(nFft, winLength), nFft, hopLength, PadMode::constant);
  const Array power = tensor::square(tensor::abs(spectrum));
  const Array logmel = tensor::log(tensor::matmul(power, filters) + Array(5.9604645e-8f));
  const Array x = tensor::expand_dims(tensor::transpose(logmel, {1, 0}), 0);
  const Array mean = tensor::mean(x, 2, true);
  const Array variance = tensor::mean(tensor::square(x - mean), 2, true);
  return (x - mean) / (tensor::sqrt(variance) + Array(1e-5f));
}

}  // namespace corvane
