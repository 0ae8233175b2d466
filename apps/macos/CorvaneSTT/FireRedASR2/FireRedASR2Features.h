#pragma once

// FireRedASR2's front end: Kaldi-style log-mel filterbank features and the folder's
// per-bin normalisation.

#include <optional>

#include "Tensor/Array.h"

namespace corvane {

/// The normalisation statistics of "cmvn.json": both present or both absent.
struct FireRedASR2CMVNStats {
  std::optional<tensor::Array> means;
  std::optional<tensor::Array> istd;
};

// Subsystem 16's FSMN front end and the conformers' relShift share these names.
namespace firered {

/// 16 kHz samples (1-D, or channels on the last axis, averaged) -> float32 [frames, 80]: 25 ms
/// frames every 10 ms on the 16-bit scale. No frame fits in fewer than 400 samples: [0, 80].
tensor::Array computeFbank(const tensor::Array& audio);

/// Frames of frameLength every hopLength samples (no padding, no dither), each with its mean
/// removed, pre-emphasis 0.97, a symmetric Hamming window, zero-padded to a power of two, power
/// spectrum, HTK mel filters from 20 Hz, floored at 1e-10 and logged -> [frames, nMels].
/// Sizes below 1 or too few samples give [0, nMels].
tensor::Array fbank(const tensor::Array& samples, int sampleRate, int frameLength, int hopLength,
                    int nMels);

/// (features − means) · istd over the last axis when the statistics fit the features' width
/// and each other; otherwise the features unchanged.
tensor::Array applyCMVN(const tensor::Array& features, const tensor::Array& means,
                        const tensor::Array& istd);

}  // namespace firered
}  // namespace corvane
