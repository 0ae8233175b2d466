#pragma once

// What every audio codec and vocoder of the speech package offers. The decoder's input type is a
// template argument and a codec's encoder returns exactly that type, so a codec whose halves do
// not fit together cannot be declared.

#include <optional>
#include <type_traits>

#include "Tensor/Array.h"

namespace corvane {

/// A model that turns its own input (codes, latents, features or a record) into a waveform.
template <class Input>
class AudioDecoderModel {
 public:
  using DecoderInput = Input;

  virtual ~AudioDecoderModel() = default;
  /// The sample rate of the decoded audio; absent when the decoder does not know it (a vocoder
  /// whose rate belongs to the model that owns it).
  virtual std::optional<double> codecSampleRate() const = 0;
  virtual tensor::Array decodeAudio(const DecoderInput& input) = 0;
};

/// A decoder that also encodes a waveform into its decoder input.
template <class Encoded>
class AudioCodecModel : public AudioDecoderModel<Encoded> {
 public:
  using EncodedAudio = Encoded;

  virtual EncodedAudio encodeAudio(const tensor::Array& waveform) = 0;

  /// The decoding of the encoding of `waveform`, with no trimming of its own.
  tensor::Array reconstruct(const tensor::Array& waveform) {
    return this->decodeAudio(encodeAudio(waveform));
  }
};

/// True when `T` is a decoder of its declared `DecoderInput`.
template <class T>
inline constexpr bool isAudioDecoderModel =
    std::is_base_of_v<AudioDecoderModel<typename T::DecoderInput>, T>;

/// True when `T` is a codec whose encoder result is its decoder input.
template <class T>
inline constexpr bool isAudioCodecModel =
    std::is_same_v<typename T::EncodedAudio, typename T::DecoderInput> &&
    std::is_base_of_v<AudioCodecModel<typename T::EncodedAudio>, T>;

}  // namespace corvane
