#pragma once

// The Whisper front end: 16 kHz mono samples to the log-mel spectrogram every Whisper-style audio
// encoder reads, and the 30-second window.

#include "Tensor/Array.h"

namespace corvane {

/// The constants of Whisper audio.
struct WhisperAudioConfig {
  static constexpr int sampleRate = 16000;
  static constexpr int nFft = 400;
  static constexpr int hopLength = 160;
  static constexpr int chunkLengthSeconds = 30;
  static constexpr int chunkLengthSamples = chunkLengthSeconds * sampleRate;
  static constexpr int nFrames = 3000;
  WhisperAudioConfig() = delete;
};

/// Samples (flattened when of two or more axes) -> float32 [nMels, ⌊n / 160⌋]: periodic Hann
/// window of 400, reflect padding of 200, hop 160, slaney filters to 8 kHz, log10 floored at
/// 1e-10 and at the maximum minus 8, then (x + 4) / 4. Throws std::invalid_argument for a mel
/// count below 1 or above 1024.
tensor::Array whisperLogMelSpectrogram(const tensor::Array& samples, int nMels);

/// Exactly 480000 samples: the first ones of a longer clip, zeros after a shorter one.
tensor::Array whisperPadOrTrim(const tensor::Array& samples);

/// The [201, nMels] filterbank, built once per mel count for the whole process.
tensor::Array whisperMelFilterbank(int nMels);

/// p samples mirrored onto each side without repeating the edge; a signal of p samples or fewer
/// is mirrored once and zero-filled beyond that.
tensor::Array whisperReflectPad(const tensor::Array& signal, int padding);

tensor::Array reversedAlongFirstAxis(const tensor::Array& a);

}  // namespace corvane
