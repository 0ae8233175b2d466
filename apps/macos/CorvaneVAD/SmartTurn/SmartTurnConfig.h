#pragma once

// Configuration of the Smart Turn end-of-turn classifier.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

/// The Whisper-style encoder ("encoder_config"); every key optional.
struct SmartTurnEncoderConfig {
  std::string modelType = "smart_turn_encoder";
  std::int64_t numMelBins = 80;
  std::int64_t maxSourcePositions = 400;
  std::int64_t dModel = 384;
  std::int64_t encoderAttentionHeads = 6;
  std::int64_t encoderLayers = 4;
  std::int64_t encoderFfnDim = 1536;
  bool kProjBias = false;

  bool operator==(const SmartTurnEncoderConfig&) const = default;
  static SmartTurnEncoderConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::json encode() const;
};

/// The feature preparation ("processor_config"); every key optional.
struct SmartTurnProcessorConfig {
  std::int64_t samplingRate = 16000;
  std::int64_t maxAudioSeconds = 8;
  std::int64_t nFft = 400;
  std::int64_t hopLength = 160;
  std::int64_t nMels = 80;
  bool normalizeAudio = true;
  float threshold = 0.5f;

  bool operator==(const SmartTurnProcessorConfig&) const = default;
  static SmartTurnProcessorConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::json encode() const;
};

/// "config.json". Without "processor_config" the processor takes the top-level rate, window
/// and threshold and the encoder's mel bins; with it, the top-level values are only carried.
struct SmartTurnConfig {
  std::string modelType = "smart_turn";
  std::string architecture = "smart_turn";
  std::string dtype = "float32";
  SmartTurnEncoderConfig encoderConfig;
  SmartTurnProcessorConfig processorConfig;
  std::int64_t sampleRate = 16000;
  std::int64_t maxAudioSeconds = 8;
  float threshold = 0.5f;

  SmartTurnConfig() = default;
  SmartTurnConfig(std::string modelType, std::string architecture, std::string dtype,
                  SmartTurnEncoderConfig encoderConfig,
                  std::optional<SmartTurnProcessorConfig> processorConfig, std::int64_t sampleRate,
                  std::int64_t maxAudioSeconds, float threshold);

  bool operator==(const SmartTurnConfig&) const = default;

  /// Also refuses what cannot run: heads not dividing d_model, sizes that are not positive or
  /// too large, a hop of no sample, processor mel bands other than the encoder's, and a window
  /// whose encoder frames exceed max_source_positions.
  static SmartTurnConfig decode(const nlohmann::json& document);
  /// Writes every key.
  nlohmann::json encode() const;
  /// Throws DecodingError naming the field that cannot run.
  void validate() const;
};

/// A feature-preparation input of the wrong rank, with its shape.
class SmartTurnError : public std::runtime_error {
 public:
  enum class Case { invalidAudioShape, invalidFeatureShape };
  SmartTurnError(Case kind, std::vector<int> shape);
  Case kind() const { return kind_; }
  const std::vector<int>& shape() const { return shape_; }

 private:
  Case kind_;
  std::vector<int> shape_;
};

class SmartTurnModelError : public std::runtime_error {
 public:
  enum class Case { invalidRepositoryID };
  static SmartTurnModelError invalidRepositoryID(const std::string& identifier) {
    return SmartTurnModelError(identifier);
  }
  Case kind() const { return Case::invalidRepositoryID; }
  const std::string& identifier() const { return identifier_; }

 private:
  explicit SmartTurnModelError(const std::string& identifier)
      : std::runtime_error("Invalid repository ID: " + identifier), identifier_(identifier) {}
  std::string identifier_;
};

}  // namespace corvane
