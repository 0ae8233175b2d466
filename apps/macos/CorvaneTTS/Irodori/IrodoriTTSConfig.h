#pragma once

// The "config.json" of an Irodori voice: the root, its "dit" section (the diffusion transformer
// and its encoders), the "sampler" defaults and the optional ModernBERT "text_encoder_config".
// Every key may be missing or null and then takes its default; only JSON types are checked
// here, the values when the networks are built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

/// The Hub repository of the DAC-VAE codec that goes with the default model.
inline constexpr const char* kIrodoriDefaultDACVAERepo = "Aratako/Semantic-DACVAE-Japanese-32dim";

/// Leading and trailing space separators and tabs removed (line breaks stay), then lower-cased:
/// how the switch strings of the configuration are compared.
std::string irodoriNormalizedSwitch(std::string_view value);

struct IrodoriSamplerConfig {
  std::int64_t numSteps = 40;
  float cfgScaleText = 3.0f;
  float cfgScaleSpeaker = 5.0f;
  float cfgScaleCaption = 3.0f;
  std::string cfgGuidanceMode = "independent";
  float cfgMinT = 0.5f;
  float cfgMaxT = 1.0f;
  std::optional<float> truncationFactor;
  std::optional<float> rescaleK;
  std::optional<float> rescaleSigma;
  bool contextKvCache = true;
  std::optional<float> speakerKvScale;
  std::optional<float> speakerKvMinT = 0.9f;
  std::optional<std::int64_t> speakerKvMaxLayers;
  std::int64_t sequenceLength = 750;
  std::string tScheduleMode = "linear";
  float swayCoeff = -1.0f;
  float durationScale = 1.0f;
  float minSeconds = 0.5f;
  float maxSeconds = 30.0f;
  bool operator==(const IrodoriSamplerConfig&) const = default;

  static IrodoriSamplerConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
};

struct IrodoriModernBertConfig {
  std::string modelType = "modernbert";
  std::int64_t vocabSize = 102400;
  std::int64_t hiddenSize = 768;
  std::int64_t intermediateSize = 3072;
  std::int64_t numHiddenLayers = 25;
  std::int64_t numAttentionHeads = 12;
  std::string hiddenActivation = "gelu";
  float normEps = 1e-5f;
  bool normBias = false;
  bool attentionBias = false;
  bool mlpBias = false;
  std::int64_t globalAttnEveryNLayers = 3;
  std::int64_t localAttention = 128;
  float globalRopeTheta = 160000.0f;
  float localRopeTheta = 10000.0f;
  std::int64_t maxPositionEmbeddings = 8192;
  std::int64_t padTokenId = 3;
  std::int64_t bosTokenId = 1;
  std::int64_t eosTokenId = 2;
  bool operator==(const IrodoriModernBertConfig&) const = default;

  /// hiddenSize / numAttentionHeads (0 when there are no heads; the backbone refuses those).
  std::int64_t headDim() const;
  bool isGlobalLayer(std::int64_t index) const;

  /// A malformed "rope_parameters" is ignored as a whole; it only feeds the two bases.
  static IrodoriModernBertConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
};

struct IrodoriDiTConfig {
  std::string flowParameterization = "rf_velocity";
  std::int64_t latentDim = 32;
  std::int64_t latentPatchSize = 1;
  std::int64_t modelDim = 1280;
  std::int64_t numLayers = 12;
  std::int64_t numHeads = 20;
  float mlpRatio = 2.875f;
  std::optional<float> textMlpRatio = 2.6f;
  std::optional<float> speakerMlpRatio = 2.6f;
  std::int64_t textVocabSize = 99574;
  std::string textTokenizerRepo = "llm-jp/llm-jp-3-150m";
  bool textAddBos = true;
  std::int64_t textDim = 512;
  std::int64_t textLayers = 10;
  std::int64_t textHeads = 8;
  std::string textEncoderType = "scratch";
  std::optional<std::string> textEncoderRevision;
  std::optional<IrodoriModernBertConfig> textEncoderConfig;
  std::string pretrainedProjectorType = "linear";
  float pretrainedProjectorHiddenRatio = 2.0f;
  float pretrainedProjectorDropout = 0.0f;
  std::int64_t speakerDim = 768;
  std::int64_t speakerLayers = 8;
  std::int64_t speakerHeads = 12;
  std::int64_t speakerPatchSize = 1;
  std::int64_t timestepEmbedDim = 512;
  std::int64_t adalnRank = 192;
  float normEps = 1e-5f;
  bool useCaptionCondition = false;
  std::optional<bool> useSpeakerCondition;
  std::optional<std::int64_t> captionVocabSize;
  std::optional<std::string> captionTokenizerRepo;
  std::optional<bool> captionAddBos;
  std::optional<std::int64_t> captionDim;
  std::optional<std::int64_t> captionLayers;
  std::optional<std::int64_t> captionHeads;
  std::optional<float> captionMlpRatio;
  bool useDurationPredictor = false;
  std::int64_t durationAuxDim = 14;
  std::int64_t durationHiddenDim = 1024;
  std::int64_t durationLayers = 3;
  float durationDropout = 0.1f;
  std::int64_t durationAttentionHeads = 8;
  std::string durationArchitecture = "token_sum_adarn_zero_no_aux";
  float durationTokenInitFrames = 9.0f;
  std::string durationSpeakerFusion = "adarn_zero";
  std::string durationCaptionFusion = "adarn_zero";
  std::string durationCaptionPooling = "masked_mean";
  bool operator==(const IrodoriDiTConfig&) const = default;

  bool useMeanflow() const;
  bool usePretrainedTextEncoder() const;
  /// Exact products; absent when they leave the 64-bit range.
  std::optional<std::int64_t> patchedLatentDim() const;
  std::optional<std::int64_t> speakerPatchedLatentDim() const;
  float textMlpRatioResolved() const { return textMlpRatio.value_or(mlpRatio); }
  float speakerMlpRatioResolved() const { return speakerMlpRatio.value_or(mlpRatio); }
  bool useSpeakerConditionResolved() const {
    return useSpeakerCondition.value_or(!useCaptionCondition);
  }
  std::int64_t captionVocabSizeResolved() const { return captionVocabSize.value_or(textVocabSize); }
  const std::string& captionTokenizerRepoResolved() const {
    return captionTokenizerRepo ? *captionTokenizerRepo : textTokenizerRepo;
  }
  bool captionAddBosResolved() const { return captionAddBos.value_or(textAddBos); }
  std::int64_t captionDimResolved() const { return captionDim.value_or(textDim); }
  std::int64_t captionLayersResolved() const { return captionLayers.value_or(textLayers); }
  std::int64_t captionHeadsResolved() const { return captionHeads.value_or(textHeads); }
  float captionMlpRatioResolved() const { return captionMlpRatio.value_or(textMlpRatioResolved()); }

  static IrodoriDiTConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
};

struct IrodoriTTSConfig {
  std::string modelType = "irodori_tts";
  std::int64_t sampleRate = 48000;
  std::int64_t maxTextLength = 256;
  std::int64_t maxCaptionLength = 512;
  std::int64_t maxSpeakerLatentLength = 6400;
  std::optional<float> refMaxSeconds;
  std::int64_t audioDownsampleFactor = 1920;
  std::string dacvaeRepo = kIrodoriDefaultDACVAERepo;
  std::optional<std::string> modelPath;
  IrodoriDiTConfig dit;
  IrodoriSamplerConfig sampler;
  bool operator==(const IrodoriTTSConfig&) const = default;

  /// DecodingError (with the key path) for a value of the wrong JSON type.
  static IrodoriTTSConfig decode(const nlohmann::json& root);
  /// The file's document decoded; the reader's or parser's error otherwise.
  static IrodoriTTSConfig load(const std::filesystem::path& file);
  nlohmann::ordered_json encode() const;

  /// Refuses, with IrodoriTTSError::generation naming the key, values the networks, the
  /// sampler or the reference encoding cannot run with.
  void validate() const;
};

/// The network checks of validate() that depend on the "dit" section alone.
void validateIrodoriDiTConfig(const IrodoriDiTConfig& dit);

}  // namespace corvane
