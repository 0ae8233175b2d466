#pragma once

// The "config.json" of a KugelAudio voice: the Qwen2 decoder, the VibeVoice acoustic tokenizer
// and diffusion head sections, and an optional per-layer quantization; with the compatibility
// check every configuration passes before a model is built and before every generation.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceBlocks.h"

namespace corvane {

/// The per-layer table with every path renamed as the checkpoint's weight keys are, in the
/// table's order; equal renamed paths are all kept (the caller decides).
std::vector<std::pair<std::string, BaseConfiguration::QuantizationOption>>
remapPerLayerQuantizationKeys(
    const std::map<std::string, BaseConfiguration::QuantizationOption>& table);

struct KugelAudioGenerationOptions {
  /// Above 1 guidance is on.
  float guidanceScale = 3.0f;
  /// Absent: the configuration's inference step count.
  std::optional<int> diffusionSteps;
};

struct KugelAudioConfiguration {
  enum class CodingKeys {
    sampleRate,
    acousticVAEDim,
    misspelledVAEDim,
    acousticTokenizer,
    decoder,
    diffusion,
    tieWordEmbeddings
  };
  static std::string_view rawValue(CodingKeys key);

  int sampleRate = 24000;
  int acousticVAEDim = 64;
  VibeVoiceAcousticConfig acousticTokenizer;
  Qwen2Configuration decoder;
  VibeVoiceDiffusionConfig diffusion;
  bool tieWordEmbeddings = false;
  std::optional<BaseConfiguration::PerLayerQuantization> quantization;

  KugelAudioConfiguration(Qwen2Configuration decoder, VibeVoiceAcousticConfig acousticTokenizer,
                          VibeVoiceDiffusionConfig diffusion);

  /// Throws DecodingError for a missing section or a mistyped value, and invalidInput naming both
  /// paths when two per-layer quantization paths become one after renaming.
  static KugelAudioConfiguration decode(const nlohmann::json& object);
  static KugelAudioConfiguration decode(std::string_view jsonText);

  /// Throws AudioGenerationError::invalidInput with the untied-head message or the
  /// incompatibility message.
  void validateSynthesisConfiguration() const;

 private:
  KugelAudioConfiguration() = default;
};

}  // namespace corvane
