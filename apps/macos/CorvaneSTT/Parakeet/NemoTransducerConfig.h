#pragma once

// The NeMo "decoder" and "joint" sections of a transducer model.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct NemoPredictNetworkConfig {
  int64_t predHidden = 0;
  int64_t predRnnLayers = 0;
  std::optional<int64_t> rnnHiddenSize;

  /// Sizes must be positive and small enough to allocate; DecodingError names the key.
  static NemoPredictNetworkConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
  bool operator==(const NemoPredictNetworkConfig&) const = default;
};

struct NemoPredictConfig {
  bool blankAsPad = false;
  int64_t vocabSize = 0;
  NemoPredictNetworkConfig prednet;

  static NemoPredictConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const NemoPredictConfig&) const = default;
};

struct NemoJointNetworkConfig {
  int64_t jointHidden = 0;
  std::string activation;
  int64_t encoderHidden = 0;
  int64_t predHidden = 0;

  static NemoJointNetworkConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
  bool operator==(const NemoJointNetworkConfig&) const = default;
};

struct NemoJointConfig {
  int64_t numClasses = 0;
  std::vector<std::string> vocabulary;
  NemoJointNetworkConfig jointnet;
  int64_t numExtraOutputs = 0;

  static NemoJointConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const NemoJointConfig&) const = default;
};

namespace decoding {
/// A required integer in [1, limit]; DecodingError (dataCorrupted) naming the key otherwise.
int64_t requiredSize(const nlohmann::json& object, const char* key, const std::string& path,
                     int64_t limit);
/// An optional size: `fallback` when the key is missing or null, else as `requiredSize`.
int64_t optionalSize(const nlohmann::json& object, const char* key, const std::string& path,
                     int64_t fallback, int64_t limit);
/// Throws DecodingError (dataCorrupted) at path.key with `why`.
[[noreturn]] void rejectValue(const std::string& path, const char* key, const std::string& why);
}  // namespace decoding

}  // namespace corvane
