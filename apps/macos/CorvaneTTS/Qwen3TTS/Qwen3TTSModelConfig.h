#pragma once

// The model's "config.json": the talker, its code predictor, the speaker encoder's sizes, the
// embedded speech-tokenizer settings, the quantization and the chat template's text ids.
// Decoding is lenient (every key optional, null counts as absent, unknown keys ignored); a value
// of the wrong JSON type fails the whole decoding with a DecodingError. Ranges are checked by
// `validate()`, before any module is built.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"

namespace corvane {

/// A speaker's codec id: one number, or a list whose first entry counts.
struct SpkIdValue {
  std::variant<int, std::vector<int>> value;

  bool isSingle() const { return value.index() == 0; }
  /// The number, the first entry of the list, or 0 for an empty list.
  int intValue() const;
  bool operator==(const SpkIdValue&) const = default;
  static SpkIdValue decode(const nlohmann::json& json, const std::string& path);
  nlohmann::json encode() const;
};

/// A speaker's dialect entry: a flag, or the dialect's name.
struct SpkDialectValue {
  std::variant<bool, std::string> value;

  bool isDialect() const;
  std::optional<std::string> dialectName() const;
  bool operator==(const SpkDialectValue&) const = default;
  static SpkDialectValue decode(const nlohmann::json& json, const std::string& path);
  nlohmann::json encode() const;
};

struct Qwen3TTSTalkerCodePredictorConfig {
  int vocabSize = 2048;
  int hiddenSize = 1024;
  int intermediateSize = 3072;
  int numHiddenLayers = 5;
  int numAttentionHeads = 16;
  int numKeyValueHeads = 8;
  int headDim = 128;
  std::string hiddenAct = "silu";
  int maxPositionEmbeddings = 65536;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  std::optional<std::map<std::string, StringOrNumber>> ropeScaling;
  bool attentionBias = false;
  std::optional<int> slidingWindow;
  std::optional<std::vector<std::string>> layerTypes;
  float attentionDropout = 0.0f;
  int numCodeGroups = 16;

  static Qwen3TTSTalkerCodePredictorConfig decode(const nlohmann::json& json,
                                                  const std::string& path = "");
  nlohmann::json encode() const;
  /// Throws std::invalid_argument naming the first key the code predictor cannot be built from.
  void validate(const std::string& path = "code_predictor_config") const;
};

struct Qwen3TTSTalkerConfig {
  std::optional<Qwen3TTSTalkerCodePredictorConfig> codePredictorConfig;
  int vocabSize = 3072;
  int hiddenSize = 1024;
  int intermediateSize = 3072;
  int numHiddenLayers = 28;
  int numAttentionHeads = 16;
  int numKeyValueHeads = 8;
  int headDim = 128;
  std::string hiddenAct = "silu";
  int maxPositionEmbeddings = 32768;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  std::optional<std::map<std::string, StringOrNumber>> ropeScaling;
  bool attentionBias = false;
  std::optional<int> slidingWindow;
  float attentionDropout = 0.0f;
  int numCodeGroups = 16;
  int textHiddenSize = 2048;
  int textVocabSize = 151936;
  int codecEosTokenId = 2150;
  int codecThinkId = 2154;
  int codecNothinkId = 2155;
  int codecThinkBosId = 2156;
  int codecThinkEosId = 2157;
  int codecPadId = 2148;
  int codecBosId = 2149;
  std::optional<std::map<std::string, int>> codecLanguageId;
  std::optional<std::map<std::string, SpkIdValue>> spkId;
  std::optional<std::map<std::string, SpkDialectValue>> spkIsDialect;

  static Qwen3TTSTalkerConfig decode(const nlohmann::json& json, const std::string& path = "");
  nlohmann::json encode() const;
  /// The code predictor's configuration, or the all-default one when there is none.
  Qwen3TTSTalkerCodePredictorConfig codePredictorOrDefault() const;
  /// "mrope_section" of `ropeScaling` when it reads as integers, else [24, 20, 20].
  std::vector<int> mropeSection() const;
  /// Throws std::invalid_argument naming the first key the talker cannot be built from,
  /// including the code predictor's sizes and the ids that index the codec table.
  void validate() const;
};

struct Qwen3TTSModelConfig {
  std::string modelType = "qwen3_tts";
  std::optional<Qwen3TTSTalkerConfig> talkerConfig;
  Qwen3TTSSpeakerEncoderConfig speakerEncoderConfig;
  std::optional<Qwen3TTSTokenizerConfig> tokenizerConfig;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;
  std::string tokenizerType = "qwen3_tts_tokenizer_12hz";
  std::string ttsModelSize = "0b6";
  std::string ttsModelType = "base";
  int imStartTokenId = 151644;
  int imEndTokenId = 151645;
  int ttsPadTokenId = 151671;
  int ttsBosTokenId = 151672;
  int ttsEosTokenId = 151673;
  int sampleRate = 24000;

  static Qwen3TTSModelConfig decode(const nlohmann::json& json);
  /// The talker configuration, or the one "{}" decodes to.
  Qwen3TTSTalkerConfig talkerOrDefault() const;
  /// Throws std::invalid_argument naming the first key the model cannot be built from: the
  /// talker's checks, the text ids inside the text vocabulary, a positive sample rate and, for
  /// base checkpoints, the speaker encoder's sizes with its width equal to the talker's.
  void validate() const;
};

}  // namespace corvane
