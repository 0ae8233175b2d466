#pragma once

// The one error type of the Irodori voice, and the stage timings a synthesis leaves behind.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane {

class IrodoriTTSError : public std::runtime_error {
 public:
  enum class Kind { tokenizer, weights, generation };

  IrodoriTTSError(Kind kind, std::string message)
      : std::runtime_error(prefix(kind) + message), kind_(kind), message_(std::move(message)) {}

  static IrodoriTTSError tokenizer(std::string message) {
    return {Kind::tokenizer, std::move(message)};
  }
  static IrodoriTTSError weights(std::string message) {
    return {Kind::weights, std::move(message)};
  }
  static IrodoriTTSError generation(std::string message) {
    return {Kind::generation, std::move(message)};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  /// The case's prefix followed by the message.
  std::string errorDescription() const { return what(); }

 private:
  static std::string prefix(Kind kind) {
    switch (kind) {
      case Kind::tokenizer:
        return "IrodoriTTS tokenizer error: ";
      case Kind::weights:
        return "IrodoriTTS weights error: ";
      case Kind::generation:
        break;
    }
    return "IrodoriTTS generation error: ";
  }

  Kind kind_;
  std::string message_;
};

/// Seconds spent in each stage of one synthesis, and the latent frames it aimed at.
struct IrodoriTTSTimings {
  double encode = 0;
  double duration = 0;
  double sampler = 0;
  double decode = 0;
  std::int64_t latentFrames = 0;
  bool operator==(const IrodoriTTSTimings&) const = default;
};

}  // namespace corvane
