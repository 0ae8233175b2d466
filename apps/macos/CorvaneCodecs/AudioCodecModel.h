#pragma once

// What every audio codec and vocoder of the speech package offers.

#include <optional>

#include "Tensor/Array.h"

namespace corvane {

/// A model that turns its decoder input into a waveform.
class AudioDecoderModel {
 public:
  virtual ~AudioDecoderModel() = default;
  /// The sample rate of the decoded audio, when the model knows it.
  virtual std::optional<double> codecSampleRate() const = 0;
  virtual tensor::Array decodeAudio(const tensor::Array& input) = 0;
};

/// A decoder that also encodes a waveform into its decoder input.
class AudioCodecModel : public AudioDecoderModel {
 public:
  virtual tensor::Array encodeAudio(const tensor::Array& waveform) = 0;
  /// The decoding of the encoding of `waveform`.
  tensor::Array reconstruct(const tensor::Array& waveform) {
    return decodeAudio(encodeAudio(waveform));
  }
};

}  // namespace corvane
