#pragma once

#include <exception>
#include <string>
#include <variant>

#include "Tensor/Array.h"

namespace corvane {

/// Statistics of a finished generation.
struct AudioGenerationInfo {
  int promptTokenCount = 0;
  int generationTokenCount = 0;
  /// Seconds spent on the prompt.
  double prefillTime = 0;
  /// Seconds spent generating.
  double generateTime = 0;
  /// Generated tokens divided by generateTime, as the producer computed it.
  double tokensPerSecond = 0;
  /// Peak GPU memory in decimal gigabytes (bytes / 1e9).
  double peakMemoryUsage = 0;

  /// Three aligned lines for logs: prompt, generation and peak memory; no final line break.
  std::string summary() const;
};

/// One streamed event of a speech model.
class AudioGeneration {
 public:
  enum class Kind { token, info, audio, progress };

  static AudioGeneration token(int id) { return AudioGeneration(Token{id}); }
  static AudioGeneration info(AudioGenerationInfo info) { return AudioGeneration(std::move(info)); }
  static AudioGeneration progress(double value) { return AudioGeneration(Progress{value}); }
  /// A chunk (or the whole) of generated samples, evaluated here so that it can cross threads.
  static AudioGeneration audio(tensor::Array samples);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  /// The payload of the matching case, or null for any other case.
  const int* tokenID() const {
    const auto* t = std::get_if<Token>(&payload_);
    return t ? &t->id : nullptr;
  }
  const AudioGenerationInfo* generationInfo() const {
    return std::get_if<AudioGenerationInfo>(&payload_);
  }
  const tensor::Array* audioSamples() const { return std::get_if<tensor::Array>(&payload_); }
  const double* progressValue() const {
    const auto* p = std::get_if<Progress>(&payload_);
    return p ? &p->value : nullptr;
  }

 private:
  struct Token {
    int id;
  };
  struct Progress {
    double value;
  };
  using Payload = std::variant<Token, AudioGenerationInfo, tensor::Array, Progress>;
  explicit AudioGeneration(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

/// A failure of generation; every case carries a free-text message.
class AudioGenerationError : public std::exception {
 public:
  enum class Kind {
    modelNotInitialized,
    generationFailed,
    invalidInput,
    audioDecodingFailed,
    audioEncodingFailed,
  };

  AudioGenerationError(Kind kind, std::string message);

  static AudioGenerationError modelNotInitialized(std::string m) {
    return {Kind::modelNotInitialized, std::move(m)};
  }
  static AudioGenerationError generationFailed(std::string m) {
    return {Kind::generationFailed, std::move(m)};
  }
  static AudioGenerationError invalidInput(std::string m) {
    return {Kind::invalidInput, std::move(m)};
  }
  static AudioGenerationError audioDecodingFailed(std::string m) {
    return {Kind::audioDecodingFailed, std::move(m)};
  }
  static AudioGenerationError audioEncodingFailed(std::string m) {
    return {Kind::audioEncodingFailed, std::move(m)};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  /// The case's prefix followed by the message.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
  std::string description_;
};

}  // namespace corvane
