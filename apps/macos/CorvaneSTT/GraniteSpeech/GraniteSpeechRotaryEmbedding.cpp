#include "CorvaneSTT/GraniteSpeech/GraniteSpeechRotaryEmbedding.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Tensor/Fast.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

GraniteSpeechRotaryEmbedding::GraniteSpeechRotaryEmbedding(int dims,
                                                           const GraniteSpeechTextConfig& c)
    : dimensions(dims), base(c.ropeTheta) {
  if (!c.ropeScaling || c.ropeScaling->ropeType != "yarn") return;
  const GraniteSpeechRoPEConfig& s = *c.ropeScaling;
  // All in float32, with the checkpoints' own rounding of pi.
  const float pi = 3.1415925f;
  const float d = static_cast<float>(dims);
  const float L = static_cast<float>(s.originalMaxPositionEmbeddings);
  const float logBase = std::log(base);
  float low = std::floor(d * std::log(L / (2.0f * pi * s.betaFast)) / (2.0f * logBase));
  float high = std::ceil(d * std::log(L / (2.0f * pi * s.betaSlow)) / (2.0f * logBase));
  if (!(low > 0.0f)) low = 0.0f;
  if (high > d - 1.0f) high = d - 1.0f;
  if (low == high) high += 0.001f;
  const int pairs = dims / 2;
  std::vector<float> periods(static_cast<size_t>(pairs));
  for (int i = 0; i < pairs; ++i) {
    const float ramp = std::clamp((static_cast<float>(i) - low) / (high - low), 0.0f, 1.0f);
    const float mask = 1.0f - ramp;
    const float e = std::pow(base, static_cast<float>(2 * i) / d);
    const float p = s.factor * e;
    periods[static_cast<size_t>(i)] = (p * e) / (p * mask + e * (1.0f - mask));
  }
  frequencies = Array(periods, {pairs});
  if (s.factor > 1.0f) {
    const float l = std::log(s.factor);
    magnitude = (0.1f * s.mscale * l + 1.0f) / (0.1f * s.mscaleAllDim * l + 1.0f);
  }
}

Array GraniteSpeechRotaryEmbedding::apply(const Array& x, int offset) const {
  const Array scaled = magnitude != 1.0f ? x * Array(magnitude) : x;
  if (frequencies)
    return tensor::fast::rope(scaled, dimensions, false, std::nullopt, 1.0f, offset, frequencies);
  return tensor::fast::rope(scaled, dimensions, false, base, 1.0f, offset);
}

}  // namespace corvane
