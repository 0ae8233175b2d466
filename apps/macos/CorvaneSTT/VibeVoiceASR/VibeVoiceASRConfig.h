#pragma once

// What a VibeVoice-ASR "config.json" says: two speech tokenizer encoders, the Qwen2 decoder, the
// audio geometry and the optional streaming chunk sizes; and the checkpoint key mapping.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"

namespace corvane {

/// The hyper-parameters of one speech tokenizer encoder.
struct VibeVoiceTokenizerConfig {
  int64_t channels = 1;
  bool causal = true;
  int64_t vaeDim = 64;
  int64_t encoderNFilters = 32;
  std::vector<int64_t> encoderRatios{8, 5, 5, 4, 2, 2};
  std::vector<int64_t> encoderDepths{3, 3, 3, 3, 3, 3, 8};
  bool convBias = true;
  bool disableLastNorm = true;
  std::string layernorm = "RMSNorm";
  float layernormEps = 1e-5f;
  std::string mixerLayer = "depthwise_conv";
  float layerScaleInitValue = 1e-6f;

  VibeVoiceTokenizerConfig() = default;
  /// Every field at its default but `vaeDim`.
  explicit VibeVoiceTokenizerConfig(int64_t vaeDim);

  /// The product of the ratios (1 for none): samples per latent frame. Throws
  /// STTError::modelNotInitialized when it does not fit in 64 bits.
  int64_t hopLength() const;
  /// Absent keys and nulls keep the defaults; `encoder_depths` may be a "-"-joined string.
  static VibeVoiceTokenizerConfig decode(const nlohmann::json& object,
                                         const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const VibeVoiceTokenizerConfig&) const = default;
};

/// The whole recogniser.
struct VibeVoiceConfig {
  std::string modelType = "vibevoice";
  VibeVoiceTokenizerConfig acousticTokenizerConfig{64};
  VibeVoiceTokenizerConfig semanticTokenizerConfig{128};
  Qwen2Configuration decoderConfig = defaultDecoderConfig();
  int64_t acousticVaeDim = 64;
  int64_t semanticVaeDim = 128;
  int64_t sampleRate = 24000;
  int64_t speechTokenCompressRatio = 3200;
  bool normalizeAudio = true;
  std::optional<int64_t> chunkFrames;
  std::optional<int64_t> lookaheadFrames;
  /// Keyed by this family's module paths (remapWeightKey of the checkpoint's paths).
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// The 7B decoder of the published checkpoints.
  static Qwen2Configuration defaultDecoderConfig();
  /// Throws DecodingError for a value of the wrong type, and STTError::modelNotInitialized when
  /// two per-layer quantization keys name one module path.
  static VibeVoiceConfig decode(const nlohmann::json& object);
  /// Never writes "target_sample_rate" or the quantization table.
  nlohmann::ordered_json encode() const;
};

/// Lets the folder's "preprocessor_config.json" override the sample rate, the compress ratio,
/// normalisation and the chunk sizes; keys of another type are ignored. A missing file changes
/// nothing; read and JSON syntax errors propagate.
void applyPreprocessorOverrides(VibeVoiceConfig& config, const std::filesystem::path& modelFolder);
/// Overrides from an already parsed "preprocessor_config.json"; a non-object counts as empty.
void applyPreprocessorOverrides(VibeVoiceConfig& config, const nlohmann::json& preprocessor);

/// STTError::modelNotInitialized "Unsupported VibeVoice encoder configuration" or "Inconsistent
/// VibeVoice configuration"; then, for sizes that would overflow or exhaust memory, "Invalid
/// VibeVoice configuration: <key> ...".
void validateConfiguration(const VibeVoiceConfig& config);

/// A checkpoint key as this family's module key.
std::string remapWeightKey(const std::string& key);

}  // namespace corvane
