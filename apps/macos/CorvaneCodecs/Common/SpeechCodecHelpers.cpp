#include "CorvaneCodecs/Common/SpeechCodecHelpers.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

tensor::Array reflectPadTime(const Array& x, int p) {
  const int frames = x.shape(1);
  if (p <= 0 || frames <= 1) return x;
  p = std::min(p, frames - 1);
  const Array left = tensor::take(x, tensor::arange(p, 0, -1), 1);
  const Array right = tensor::take(x, tensor::arange(frames - 2, frames - 2 - p, -1), 1);
  return tensor::concatenate({left, x, right}, 1);
}

tensor::Array periodicHannWindow(int n) {
  if (n < 0) throw std::invalid_argument("[periodicHannWindow] The size must not be negative.");
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
  }
  return Array(w, {n});
}

}  // namespace corvane
