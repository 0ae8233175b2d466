#pragma once

// The settings of a MOSS-TTS model folder: "config.json" (the voice and its Qwen3 backbone under
// "language_config") and the optional sampling settings of "generation_config.json".

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneTTS/MossQwen3/MossQwen3Config.h"

namespace corvane {

struct MossTTSConfig {
  std::string modelType = "moss_tts_delay";
  std::optional<std::string> modelPath;
  MossQwen3Config languageConfig;
  float initializerRange = 0.02f;
  int nVQ = 32;
  int audioVocabSize = 1024;
  int audioUserSlotTokenID = 151654;
  int audioAssistantGenSlotTokenID = 151656;
  int audioAssistantDelaySlotTokenID = 151662;
  int audioStartTokenID = 151652;
  int audioEndTokenID = 151653;
  int audioPadCode = 1024;
  int padTokenID = 151643;
  int imStartTokenID = 151644;
  int imEndTokenID = 151645;
  int samplingRate = 24000;
  std::optional<std::string> audioTokenizerPretrainedNameOrPath;
  std::optional<int> additionalMLPFFNHiddenSize;
  std::optional<int> localFFNHiddenSize;
  std::optional<int> localHiddenSize;
  std::optional<int> localNumLayers;

  /// Missing and null keys take the defaults; a wrong type throws the DecodingError naming it.
  static MossTTSConfig decode(const nlohmann::json& json);

  int hiddenSize() const { return languageConfig.hiddenSize; }
  int vocabSize() const { return languageConfig.vocabSize; }
  /// All four local sizes present: the local-transformer variant.
  bool isLocalTransformer() const {
    return additionalMLPFFNHiddenSize && localFFNHiddenSize && localHiddenSize && localNumLayers;
  }
  /// Sixteen channels: the prompt carries a "Scene" entry.
  bool usesDialogueScenePrompt() const { return nVQ == 16; }
  /// The language configuration with the local width, depth and feed-forward size;
  /// AudioGenerationError.invalidInput when one of those three is absent.
  MossQwen3Config localTransformerConfig() const;

  /// Refuses what the voice cannot be built with (DecodingError dataCorrupted naming the key):
  /// the backbone's sizes, the channel counts, the local sizes, the special ids and the pad code.
  void validate() const;
};

struct MossTTSGenerationConfig {
  std::optional<int> maxNewTokens;
  std::optional<float> temperature;
  std::optional<float> topP;
  std::optional<int> topK;
  std::optional<float> repetitionPenalty;

  static MossTTSGenerationConfig decode(const nlohmann::json& json);
  /// Every entry absent when the file is missing, unreadable or does not decode; never throws.
  static MossTTSGenerationConfig fromFileIfPresent(const std::filesystem::path& file);
};

}  // namespace corvane
