#pragma once

// The NeMo log-mel front end: normalised log-mel features of mono audio.

#include "CorvaneSTT/Parakeet/ParakeetConfig.h"
#include "Tensor/Array.h"

namespace corvane {

/// Samples [N] at config.sampleRate -> features [1, T, features] in the input's type, T = 1 +
/// L / hop for the (padded) length L. Throws std::invalid_argument for empty audio, and, when
/// normalizeValidFrames is set, for fewer than two hops of samples.
tensor::Array nemoLogMelFeatures(const tensor::Array& audio, const ParakeetPreprocessConfig& config);

}  // namespace corvane
