#pragma once

// Fun-ASR-Nano's Kaldi-style filterbank: 16-bit sample scale, per-frame DC removal,
// pre-emphasis that leaves each frame's first sample, a window named by text, a power-of-two
// FFT, mel weights with a zero Nyquist column and a natural log floored at 1e-8.

#include "CorvaneSTT/SenseVoice/SenseVoiceConfig.h"
#include "Tensor/Array.h"

namespace corvane {

/// 1-D samples -> log-mel energies float32 [frames, nMels]. Throws STTError::invalidInput for
/// fewer samples than one window and for a front end that cannot frame audio (the family's
/// configuration message).
tensor::Array computeFbankFeatures(const tensor::Array& samples,
                                   const SenseVoiceFrontendConfig& frontend);

}  // namespace corvane
