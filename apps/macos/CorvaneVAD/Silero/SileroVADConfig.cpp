#include "CorvaneVAD/Silero/SileroVADConfig.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

const SileroVADBranchConfig SileroVADBranchConfig::default16k{16000, 256, 128, 64, 129, 64, 512};
const SileroVADBranchConfig SileroVADBranchConfig::default8k{8000, 128, 64, 32, 65, 32, 256};

namespace {

// Window sizes become int dimensions of arrays; a few million samples is far beyond any branch.
constexpr std::int64_t kLargestSize = std::int64_t{1} << 24;

[[noreturn]] void refuse(const std::string& path, const std::string& key, const std::string& why) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, decoding::childPath(path, key), why);
}

}  // namespace

void SileroVADBranchConfig::validate(const std::string& path) const {
  const std::pair<const char*, std::int64_t> positive[] = {
      {"sample_rate", sampleRate}, {"filter_length", filterLength}, {"hop_length", hopLength},
      {"cutoff", cutoff},          {"chunk_size", chunkSize}};
  for (const auto& [key, value] : positive) {
    if (value < 1) refuse(path, key, "must be positive, not " + std::to_string(value));
    if (value > kLargestSize) refuse(path, key, std::to_string(value) + " is too large");
  }
  const std::pair<const char*, std::int64_t> counts[] = {{"pad", pad}, {"context_size", contextSize}};
  for (const auto& [key, value] : counts) {
    if (value < 0) refuse(path, key, "must not be negative, not " + std::to_string(value));
    if (value > kLargestSize) refuse(path, key, std::to_string(value) + " is too large");
  }
  if (contextSize > chunkSize) refuse(path, "context_size", "must not exceed chunk_size");
  const std::int64_t window = contextSize + chunkSize;
  if (window <= pad) refuse(path, "pad", "must be shorter than the scored window");
  if (window + pad < filterLength) {
    refuse(path, "filter_length", "leaves no STFT frame in a window of " + std::to_string(window));
  }
}

SileroVADBranchConfig SileroVADBranchConfig::decode(const nlohmann::json& object,
                                                    const std::string& path) {
  using decoding::required;
  SileroVADBranchConfig c{
      required<std::int64_t>(object, "sample_rate", path),
      required<std::int64_t>(object, "filter_length", path),
      required<std::int64_t>(object, "hop_length", path),
      required<std::int64_t>(object, "pad", path),
      required<std::int64_t>(object, "cutoff", path),
      required<std::int64_t>(object, "context_size", path),
      required<std::int64_t>(object, "chunk_size", path),
  };
  c.validate(path);
  return c;
}

nlohmann::json SileroVADBranchConfig::encode() const {
  return {{"sample_rate", sampleRate}, {"filter_length", filterLength}, {"hop_length", hopLength},
          {"pad", pad},                {"cutoff", cutoff},              {"context_size", contextSize},
          {"chunk_size", chunkSize}};
}

SileroVADConfig SileroVADConfig::decode(const nlohmann::json& document) {
  using decoding::optional;
  decoding::expectObject(document, "");
  SileroVADConfig c;
  c.modelType = optional<std::string>(document, "model_type", "").value_or(c.modelType);
  c.architecture = optional<std::string>(document, "architecture", "").value_or(c.architecture);
  c.dtype = optional<std::string>(document, "dtype", "").value_or(c.dtype);
  c.threshold = optional<float>(document, "threshold", "").value_or(c.threshold);
  c.minSpeechDurationMs =
      optional<std::int64_t>(document, "min_speech_duration_ms", "").value_or(c.minSpeechDurationMs);
  c.minSilenceDurationMs = optional<std::int64_t>(document, "min_silence_duration_ms", "")
                               .value_or(c.minSilenceDurationMs);
  c.speechPadMs = optional<std::int64_t>(document, "speech_pad_ms", "").value_or(c.speechPadMs);
  if (const auto* branch = decoding::member(document, "branch_16k", "")) {
    c.branch16k = SileroVADBranchConfig::decode(*branch, "branch_16k");
  }
  if (const auto* branch = decoding::member(document, "branch_8k", "")) {
    c.branch8k = SileroVADBranchConfig::decode(*branch, "branch_8k");
  }
  return c;
}

nlohmann::json SileroVADConfig::encode() const {
  return {{"model_type", modelType},
          {"architecture", architecture},
          {"dtype", dtype},
          {"threshold", threshold},
          {"min_speech_duration_ms", minSpeechDurationMs},
          {"min_silence_duration_ms", minSilenceDurationMs},
          {"speech_pad_ms", speechPadMs},
          {"branch_16k", branch16k.encode()},
          {"branch_8k", branch8k.encode()}};
}

}  // namespace corvane
