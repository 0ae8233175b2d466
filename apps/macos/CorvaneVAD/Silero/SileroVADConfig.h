#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

/// One branch of the detector: its learned STFT and the chunk geometry it scores.
struct SileroVADBranchConfig {
  std::int64_t sampleRate;
  std::int64_t filterLength;
  std::int64_t hopLength;
  std::int64_t pad;
  std::int64_t cutoff;
  std::int64_t contextSize;
  std::int64_t chunkSize;

  static const SileroVADBranchConfig default16k;
  static const SileroVADBranchConfig default8k;

  bool operator==(const SileroVADBranchConfig&) const = default;

  /// Every key is required. Also refuses sizes that cannot run: non-positive lengths, sizes
  /// beyond the array dimensions, a context longer than the chunk, or a window too short to
  /// leave one STFT frame.
  static SileroVADBranchConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::json encode() const;
  /// Throws DecodingError (at `path`) when the branch cannot score its own window.
  void validate(const std::string& path) const;
};

/// The detector's "config.json"; every key is optional.
struct SileroVADConfig {
  std::string modelType = "silero_vad";
  std::string architecture = "silero_vad";
  std::string dtype = "float32";
  float threshold = 0.5f;
  std::int64_t minSpeechDurationMs = 250;
  std::int64_t minSilenceDurationMs = 100;
  std::int64_t speechPadMs = 30;
  SileroVADBranchConfig branch16k = SileroVADBranchConfig::default16k;
  SileroVADBranchConfig branch8k = SileroVADBranchConfig::default8k;

  bool operator==(const SileroVADConfig&) const = default;

  static SileroVADConfig decode(const nlohmann::json& document);
  /// Writes every key.
  nlohmann::json encode() const;
};

}  // namespace corvane
