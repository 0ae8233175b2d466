#pragma once

// SenseVoice's front end: a Kaldi-style log-mel filterbank and the low-frame-rate stacking that
// Fun-ASR-Nano also applies to its own filterbank.

#include <string_view>

#include "Tensor/Array.h"

namespace corvane {

/// Frames of `frameLength` samples every `frameShift` (whole frames only, no dither), each with
/// its mean removed, pre-emphasis 0.97, a symmetric Hann window when the lower-cased name holds
/// "hann" and a symmetric Hamming window otherwise, zero-padded to a power of two, power
/// spectrum, HTK mel filters from 20 Hz to half the rate, floored at 1e-10 and logged:
/// float32 [frames, nMels]. Sizes below 1 or fewer samples than one frame give [0, nMels].
tensor::Array senseVoiceFbank(const tensor::Array& waveform, int sampleRate, int nMels,
                              int frameLength, int frameShift, std::string_view window);

/// Rows of `lfrM` consecutive frames every `lfrN` frames after (lfrM − 1) / 2 copies of the first
/// frame, the last frame repeated past the end: [T, D] -> [ceil(T / lfrN), lfrM · D]. No frames
/// give [0, lfrM · D]; throws std::invalid_argument for lfrM or lfrN below 1 or input that is not
/// two-dimensional.
tensor::Array applySenseVoiceLFR(const tensor::Array& features, int lfrM, int lfrN);

}  // namespace corvane
