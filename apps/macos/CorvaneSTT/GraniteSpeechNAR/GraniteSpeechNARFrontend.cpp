#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARFrontend.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

Array narAnalysisWindow() {
  static const Array window = [] {
    std::vector<float> w(512, 0.0f);
    for (int i = 0; i < 400; ++i)
      w[static_cast<size_t>(56 + i)] =
          static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / 400.0)));
    return Array(w, {512});
  }();
  return window;
}

Array narMelFilters() {
  static const Array filters = [] {
    constexpr int bins = 257, bands = 80;
    const double top = 2840.023046708319;
    std::vector<double> edges(bands + 2);
    for (int e = 0; e < bands + 2; ++e)
      edges[static_cast<size_t>(e)] =
          700.0 * (std::pow(10.0, e * top / (bands + 1) / 2595.0) - 1.0);
    std::vector<float> fb(static_cast<size_t>(bins) * bands);
    for (int j = 0; j < bins; ++j) {
      const double f = j * 16000.0 / 512.0;
      for (int k = 0; k < bands; ++k) {
        const double lo = edges[static_cast<size_t>(k)], mid = edges[static_cast<size_t>(k + 1)],
                     hi = edges[static_cast<size_t>(k + 2)];
        const double v = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
        fb[static_cast<size_t>(j) * bands + k] = static_cast<float>(v);
      }
    }
    return Array(fb, {bins, bands});
  }();
  return filters;
}

Array narLogMelFeatures(const Array& audio) {
  if (audio.ndim() != 1 || audio.shape(0) < 320) return tensor::zeros({0, 160});
  const Array samples = tensor::astype(audio, Dtype::Float32);
  const int F = samples.shape(0) / 320;
  const Array power =
      tensor::square(tensor::abs(stft(samples, narAnalysisWindow(), 512, 160, PadMode::reflect)));
  Array mel = tensor::matmul(power, narMelFilters());
  // Only the frames that pair up count, the maximum too.
  mel = tensor::slice(mel, {0, 0}, {2 * F, 80});
  Array logMel = tensor::log10(tensor::maximum(mel, Array(1e-10f)));
  logMel = tensor::maximum(logMel, tensor::max(logMel) - Array(8.0f));
  logMel = logMel / Array(4.0f) + Array(1.0f);
  return tensor::reshape(logMel, {F, 160});
}

}  // namespace corvane
