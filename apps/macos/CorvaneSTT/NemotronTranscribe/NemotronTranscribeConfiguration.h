#pragma once

// The values that size a Nemotron Transcribe model, decoded from the NeMo-style "config.json".
// Every failure is STTError::modelNotInitialized with one fixed message; a decoded whole-model
// configuration has always passed validate().

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/LanguageModel/NemotronHConfiguration.h"
#include "CorvaneVAD/Sortformer/SortformerConfig.h"

namespace corvane {

/// Any key name of the configuration; every lookup goes through one.
struct NemotronConfigKey {
  std::string stringValue;
};

/// One transformer encoder: the speech branch, the speaker branch or the timestamp head.
struct NemotronSpeechEncoderConfiguration {
  int64_t features = 128;
  int64_t width = 1280;
  int64_t layers = 32;
  int64_t heads = 10;
  int64_t factor = 8;
  float expansion = 4.0f;
  bool qkvBias = false;
  bool qkNorm = false;
  bool preBlockNorm = true;
  bool scaleInput = false;
  float rotaryBase = 10000.0f;
  float rotaryFraction = 1.0f;

  NemotronSpeechEncoderConfiguration() = default;
  /// Throws "Unsupported Nemotron speech encoder" for another subsampling, attention or output.
  explicit NemotronSpeechEncoderConfiguration(const nlohmann::json& from);
  int64_t headSize() const { return width / heads; }
  /// Rotated dimensions per head.
  int64_t rotaryDimensions() const;
  int64_t hiddenSize() const { return static_cast<int64_t>(expansion * static_cast<float>(width)); }
  bool operator==(const NemotronSpeechEncoderConfiguration&) const = default;
};

/// The log-mel front end.
struct NemotronMelConfiguration {
  int64_t sampleRate = 16000;
  int64_t features = 128;
  int64_t fftSize = 512;
  int64_t hopLength = 160;
  int64_t windowLength = 400;
  float preemphasis = 0.97f;

  NemotronMelConfiguration() = default;
  /// Throws "Unsupported Nemotron log-mel preprocessing" for any other featurizer.
  explicit NemotronMelConfiguration(const nlohmann::json& from);
  bool operator==(const NemotronMelConfiguration&) const = default;
};

/// The speaker-activity encoder.
struct NemotronSpeakerConfiguration {
  NemotronSpeechEncoderConfiguration encoder;
  NemotronMelConfiguration preprocessor;
  ModulesConfig modules;

  NemotronSpeakerConfiguration();
  explicit NemotronSpeakerConfiguration(const nlohmann::json& from);
};

/// The auxiliary CTC head: `classes` + 1 outputs per sub-frame, the last being the blank.
struct NemotronTimestampConfiguration {
  NemotronSpeechEncoderConfiguration encoder;
  int64_t classes = 0;
  int64_t upsamplingFactor = 1;
  float residualScale = 0.1f;

  NemotronTimestampConfiguration() = default;
  /// Reads the "decoder_config" object of `from`; throws "Unsupported Nemotron CTC timestamp
  /// head" for a rule it breaks.
  explicit NemotronTimestampConfiguration(const nlohmann::json& from);
};

struct NemotronTranscribeConfiguration {
  NemotronHConfiguration text;
  NemotronSpeechEncoderConfiguration speech;
  NemotronSpeakerConfiguration speaker;
  NemotronMelConfiguration preprocessor;
  int64_t outputDimension = 2688;
  std::string audioToken = "<|audio|>";
  std::vector<int64_t> eosTokenIDs{11};
  int64_t padTokenID = 0;
  int64_t windowLength = 500;
  int64_t leftContext = 50;
  int64_t rightContext = 50;
  std::string speakerMode = "thresholded";
  std::optional<float> speakerThreshold = 0.5f;
  float speakerScale = 1.0f;
  std::optional<NemotronTimestampConfiguration> timestamps;

  /// The built-in configuration.
  NemotronTranscribeConfiguration();
  /// Decodes and validates a whole "config.json".
  explicit NemotronTranscribeConfiguration(const nlohmann::json& from);

  /// Throws at the first failing rule; also refuses products that would not fit an array
  /// dimension, with the rule's text, ": " and the key.
  void validate() const;
};

/// The special-token texts of a "tokenizer_config.json" document, longest first; empty texts are
/// left out (they would match everywhere).
std::vector<std::string> nemotronSpecialTokenTexts(const nlohmann::json& tokenizerConfig);

}  // namespace corvane
