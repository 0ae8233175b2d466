#include "Platform/Foundation/Audio/AudioDevices.h"

#include <algorithm>
#include <cmath>

namespace kestro {

float meterLevel(const PcmBuffer& buffer) {
  const std::uint32_t n = buffer.frameLength();
  if (n == 0) return 0;
  double sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double s = buffer.sample(0, i);
    sum += s * s;
  }
  const double rms = std::max(std::sqrt(sum / n), 0.00001);
  const double db = 20 * std::log10(rms);
  return static_cast<float>(std::clamp((db + 50) / 50, 0.0, 1.0));
}

}  // namespace kestro
