#pragma once

// The decoded "config.json" of a MiMo ASR folder: the Qwen2 backbone, the speech channels of the
// MiMo audio tokenizer, the two small transformers and the special ids of the text stream.
// Decoding is lenient; the loader runs validate() before any module is built.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"

namespace corvane {

struct MiMoASRConfig {
  std::string modelType = "mimo_v2_asr";
  Qwen2Configuration languageModel = defaultBackbone();
  int audioChannels = 8;
  int groupSize = 4;
  std::vector<int> delayPattern = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<int> speechVocabSizes = {1025, 1025, 129, 129, 129, 129, 129, 129};
  std::vector<int> speechEmptyIds = {1024, 1024, 128, 128, 128, 128, 128, 128};
  int inputLocalLayers = 6;
  int inputLocalDim = 1024;
  int inputLocalHeads = 64;
  int inputLocalIntermediateSize = 4096;
  bool inputFullAttention = true;
  int localLayers = 16;
  int localDim = 1024;
  int localHeads = 64;
  int localIntermediateSize = 4096;
  float localRopeTheta = 640000.0f;
  int endOfTurnId = 151672;
  int startOfSpeechId = 151665;
  int endOfSpeechId = 151666;
  int endOfTextSpeechId = 151671;
  int emptyId = 151667;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  static Qwen2Configuration defaultBackbone();

  /// Top-level keys win over those of "audio_config"; lists may be arrays, dash-joined strings
  /// or one integer for every channel. A mistyped key throws DecodingError; a broken
  /// quantization section is dropped.
  static MiMoASRConfig decode(const nlohmann::json& object);
  /// One flat object; the vocabulary and no-token lists as dash strings. Neither "audio_config"
  /// nor the quantization is written.
  nlohmann::ordered_json encode() const;

  /// Throws STTError::modelNotInitialized "Inconsistent MiMo ASR configuration" for settings the
  /// model cannot be built or run with, sizes too large for memory included.
  void validate() const;

  /// Backbone layers of the local transformer for one speech group: g + the largest delay.
  int localStepCount() const;
  /// The two small transformers' settings.
  Qwen2Configuration inputLocalConfiguration() const;
  Qwen2Configuration localConfiguration() const;

  /// Field by field, the backbone by its encoded keys.
  bool operator==(const MiMoASRConfig& other) const;
};

/// The two keys of "mlx_manifest.json" that name the audio tokenizer; a document that is not an
/// object, and keys that are not strings, count as absent. The repository is kept only when it
/// is an owner and a name joined by "/". Malformed JSON throws nlohmann's parse error.
struct MiMoManifest {
  std::optional<std::string> audioTokenizerDir;
  std::optional<std::string> audioTokenizerRepo;

  static MiMoManifest decode(const std::string& text);
};

/// A list value in one of its three forms; std::nullopt when absent or null. Throws
/// DecodingError for any other value.
std::optional<std::vector<int>> decodeMiMoList(const nlohmann::json& value, int audioChannels,
                                               const std::string& path);

}  // namespace corvane
