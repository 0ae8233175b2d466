#pragma once

// The log-mel rows Granite Speech 5 CTC's encoder reads: 25 ms windows every 10 ms, compressed to
// 8 decades below the utterance maximum, with first-order deltas, two frames stacked per row.

#include <cstdint>

#include "Tensor/Array.h"

namespace corvane {

class GraniteSpeech5CTCFrontend {
 public:
  GraniteSpeech5CTCFrontend() = delete;

  /// One-dimensional samples (any floating type) of N ≥ 320 values at 16 kHz and n ≥ 1 bins ->
  /// float32 [⌊F / 2⌋, 4n], F = ⌊N / 160⌋ + 1; row r is log-mel and deltas of frame 2r, then of
  /// frame 2r + 1. Inputs outside those preconditions (or more than kMaxMelBins bins) give an
  /// empty [0, 4n] array.
  static tensor::Array features(const tensor::Array& samples, int64_t numMelBins);

  /// Deltas along the first axis of [T, D], T ≥ 1, with the end frames repeated; an even window
  /// or one below 3, or an input that is not two-dimensional with frames, gives an empty array.
  static tensor::Array deltas(const tensor::Array& x, int windowLength);

  /// The triangular filters [257, n] on the 2595 · log10(1 + f / 700) scale from 0 to 8000 Hz,
  /// computed in double precision, not area-normalised.
  static tensor::Array melFilterbank(int64_t numMelBins);

  /// More bins than any checkpoint uses; the filterbank alone would then take gigabytes.
  static constexpr int64_t kMaxMelBins = 4096;
};

}  // namespace corvane
