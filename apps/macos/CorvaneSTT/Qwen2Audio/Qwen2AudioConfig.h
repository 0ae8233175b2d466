#pragma once

// The decoded "config.json" of a Qwen2-Audio recogniser: a Whisper-style audio encoder and a
// Qwen2 language model, in the nested Hugging Face layout or flat at the root. Decoding is
// lenient; the loader runs checkConsistency before anything is built.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"

namespace corvane {

struct Qwen2AudioEncoderConfig {
  int64_t dModel = 1280;
  int64_t encoderLayers = 32;
  int64_t encoderAttentionHeads = 20;
  int64_t encoderFFNDim = 5120;
  int64_t numMelBins = 128;
  int64_t maxSourcePositions = 1500;

  /// Each key with its default when missing or null; a present key of another type throws
  /// DecodingError.
  static Qwen2AudioEncoderConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const Qwen2AudioEncoderConfig&) const = default;
};

struct Qwen2AudioConfig {
  std::string modelType = "qwen2_audio";
  Qwen2AudioEncoderConfig audioConfig;
  Qwen2Configuration textConfig = defaultTextConfig();
  int64_t audioTokenId = 151646;
  int64_t eosTokenId = 151645;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// The language model every key of which is absent.
  static Qwen2Configuration defaultTextConfig();
  /// "audio_config" (else the root's encoder keys), "text_config" when the root has that key
  /// (anything but an object there, null included, throws DecodingError) else the root, the
  /// placeholder and end ids with their fallbacks; a root that is no base configuration leaves
  /// the quantization absent.
  static Qwen2AudioConfig decode(const nlohmann::json& root);
  /// Every field but the quantization table, the language model nested under "text_config".
  nlohmann::ordered_json encode() const;

  /// Throws STTError::modelNotInitialized "Inconsistent Qwen2-Audio configuration" when a size
  /// does not fit the others; sizes that would overflow a shape product or outgrow memory
  /// throw STTError::invalidInput naming the key.
  void checkConsistency() const;
};

/// The free form of the check the loader runs.
inline void checkConsistency(const Qwen2AudioConfig& config) {
  config.checkConsistency();
}

}  // namespace corvane
