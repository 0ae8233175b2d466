#pragma once

// Cohere Transcribe's audio front end: pre-emphasis, a centred Hann window, a zero-padded
// short-time transform and per-band normalised log-mel features.

#include "Tensor/Array.h"

namespace corvane {

/// y[0] = x[0], y[i] = x[i] − coefficient·x[i−1]; fewer than two samples come back unchanged.
tensor::Array preEmphasize(const tensor::Array& audio, float coefficient);

/// The symmetric Hann window of winLength points centred between zeros in nFft points; the
/// symmetric window of nFft points when nFft < winLength.
tensor::Array centeredHannWindow(int nFft, int winLength);

/// Samples (any shape, flattened) -> float32 features (1, nMels, frames), each band normalised
/// over time; nMels is the filterbank's second dimension. Audio without samples, or without a
/// frame, gives (1, nMels, 0) without a transform. Throws std::invalid_argument for a
/// zero-dimensional input.
tensor::Array cohereLogMelFeatures(const tensor::Array& audio, const tensor::Array& melFilters,
                                   int nFft, int winLength, int hopLength);

}  // namespace corvane
