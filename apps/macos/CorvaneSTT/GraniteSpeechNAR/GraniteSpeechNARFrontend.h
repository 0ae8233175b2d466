#pragma once

// Granite Speech NAR's features: 80 log-mel bands every 10 ms, floored 8 below the utterance's
// loudest value and scaled, two consecutive frames side by side in each 160-wide row.

#include "Tensor/Array.h"

namespace corvane {

/// 56 zeros, a periodic 400-point Hann window, 56 zeros: float32 [512].
tensor::Array narAnalysisWindow();
/// Triangular HTK-mel filters from 0 to 8000 Hz without area normalisation: float32 [257, 80].
tensor::Array narMelFilters();
/// N samples (N >= 320; any float dtype, one axis) -> float32 [floor(N / 320), 160]. Fewer
/// samples, or more than one axis, give an empty [0, 160] result.
tensor::Array narLogMelFeatures(const tensor::Array& audio);

}  // namespace corvane
