#include "CorvaneCore/Generation/AudioGeneration.h"

#include <charconv>

#include "Tensor/Runtime.h"
#include <system_error>

namespace corvane {
namespace {

// Locale-independent fixed point: the host application may switch the C locale.
std::string fixed(double value, int decimals) {
  char buffer[400];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "inf";
  return std::string(buffer, end);
}

// Shortest text that reads back as the same double, always with a digit after the point.
std::string shortestDecimal(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fixed(value, 1);
  std::string text(buffer, end);
  const bool finite = text.find_first_not_of("-0123456789.") == std::string::npos;
  if (finite && text.find('.') == std::string::npos) text += ".0";
  return text;
}

const char* prefix(AudioGenerationError::Kind kind) {
  using Kind = AudioGenerationError::Kind;
  switch (kind) {
    case Kind::modelNotInitialized:
      return "Model not initialized: ";
    case Kind::generationFailed:
      return "Generation failed: ";
    case Kind::invalidInput:
      return "Invalid input: ";
    case Kind::audioDecodingFailed:
      return "Audio decoding failed: ";
    case Kind::audioEncodingFailed:
      return "Audio encoding failed: ";
  }
  return "Generation failed: ";
}

}  // namespace

std::string AudioGenerationInfo::summary() const {
  // Very short prefills would print absurd rates; clamp the divisor at one millisecond.
  const double divisor = prefillTime <= 0.001 ? 0.001 : prefillTime;
  std::string text = "Prompt:     ";
  text += std::to_string(promptTokenCount) + " tokens, ";
  text += fixed(promptTokenCount / divisor, 2) + " tokens/s, ";
  text += fixed(prefillTime, 3) + "s\nGeneration: ";
  text += std::to_string(generationTokenCount) + " tokens, ";
  text += fixed(tokensPerSecond, 2) + " tokens/s, ";
  text += fixed(generateTime, 3) + "s\nPeak Memory Usage: ";
  text += shortestDecimal(peakMemoryUsage) + " GB";
  return text;
}

AudioGenerationError::AudioGenerationError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  description_ = prefix(kind_) + message_;
}

AudioGeneration AudioGeneration::audio(tensor::Array samples) {
  // Arrays are computed eagerly here; eval() keeps the contract should that ever change.
  tensor::eval(samples);
  return AudioGeneration(std::move(samples));
}

}  // namespace corvane
