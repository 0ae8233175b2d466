#pragma once

// Granite Speech's front end: 80-band log-mel spectra of 16 kHz audio, floored relative to the
// loudest value of the utterance, two consecutive frames stacked into one 160-value frame.

#include <cstdint>

#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"
#include "Tensor/Array.h"

namespace corvane {

struct GraniteSpeechAudioFeatures {
  tensor::Array features;   // [1, U, 160] float32
  int64_t audioTokenCount;  // ceil(U / windowSize) · (windowSize / downsampleRate)
};

/// The fewest samples the front end takes: the reflect padding of 256 samples at each end needs
/// more than 256 to mirror.
constexpr int64_t kGraniteSpeechMinimumSamples = 257;

/// Audio of any shape (flattened) -> stacked features and the number of audio embeddings the
/// projector makes of them, which is the number of placeholders the prompt must hold. Throws
/// std::invalid_argument for fewer than kGraniteSpeechMinimumSamples samples; the recogniser
/// answers such audio with an empty result before calling this.
GraniteSpeechAudioFeatures graniteSpeechPreprocessAudio(const tensor::Array& audio,
                                                        const GraniteSpeechModelConfig& config);

}  // namespace corvane
