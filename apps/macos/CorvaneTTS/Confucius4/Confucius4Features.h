#pragma once

// The reference recording's three inputs to the Confucius4 networks: a rational-ratio resampler,
// the 16 kHz filter-bank features of the semantic encoder, and the 22,050 Hz log-mel frames the
// acoustic decoder takes as its prompt.

#include <cstdint>
#include <vector>

#include "Tensor/Array.h"

namespace corvane {

/// Filter length the resampler builds for this pair of positive rates: 128·max(D, U) + 1 with
/// D, U the reduced down and up factors (1 for equal rates, which pass through).
int64_t confucius4ResamplerTaps(int from, int to);

/// Kaiser-windowed sinc polyphase resampling; equal rates or no samples return the input. The
/// first and last samples repeat beyond the ends.
std::vector<float> resampleSamples(const std::vector<float>& samples, int from, int to);

/// 16 kHz samples [n] → [1, ⌊(F + 1) / 2⌋, 160] with F = (n − 400) / 160: 25 ms frames every
/// 10 ms, 80 bins normalised over the utterance, two frames side by side. Needs n ≥ 560.
tensor::Array filterBankFeatures(const tensor::Array& samples, const tensor::Array& melFilters,
                                 const tensor::Array& window);

/// The vocoder's Slaney mel basis [513, 80] for 1,024-point frames at 22,050 Hz.
tensor::Array vocoderMelBasis();

/// 16 kHz samples → log-mel frames [1, frames, 80] in the vocoder's format at 22,050 Hz.
tensor::Array referenceMel(const tensor::Array& samples);

}  // namespace corvane
