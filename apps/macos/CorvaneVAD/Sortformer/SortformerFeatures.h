#pragma once

// Audio preparation for the Sortformer diarizer.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Tensor/Array.h"

namespace corvane {

/// x[n] - coeff * x[n - 1] along the last axis, the first element of each row unchanged.
tensor::Array preemphasisFilter(const tensor::Array& x, float coeff);

/// Log-mel features [B, nMels, T] of [N] or [B, N]: pre-emphasis, a symmetric Hann window of
/// winLength centred in nFft, zero-padded STFT, slaney filters, ln(power + 2^-24); per-band
/// normalisation over time when `normalize` is "per_feature" (a single frame becomes zeros);
/// zero frames appended to a multiple of padTo when it is positive.
tensor::Array extractMelFeatures(const tensor::Array& audio, int sampleRate, int nFft, int hopLength,
                                 int winLength, int nMels, float preemphasisCoeff,
                                 const std::optional<std::string>& normalize, int padTo);

/// Cuts quiet frames off both ends of [N]: the kept audio and the offset of its first sample.
/// Short audio, and frames of no sample, come back unchanged with offset 0. Throws
/// std::invalid_argument for a minSpeechSec that is not a finite count of frames.
std::pair<tensor::Array, std::int64_t> trimSilence(const tensor::Array& audio, int sampleRate, int frameMs,
                                                   float energyRatio, float minSpeechSec);

}  // namespace corvane
