#pragma once

// The decoded "config.json" of a Granite Speech folder: the conformer encoder, the Q-Former
// projector, the Granite language model with its rotary scaling, and the top-level record.
// Decoding is lenient (every key has a default and a missing section is read from the enclosing
// object); range checks live apart in validate(), which the loaders run before building.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

struct GraniteSpeechEncoderConfig {
  int64_t inputDim = 160;
  int64_t numLayers = 10;
  int64_t hiddenDim = 1024;
  int64_t feedforwardMult = 4;
  int64_t numHeads = 8;
  int64_t dimHead = 128;
  int64_t outputDim = 42;
  int64_t contextSize = 200;
  int64_t maxPosEmb = 512;
  float dropout = 0.1f;
  int64_t convKernelSize = 15;
  int64_t convExpansionFactor = 2;
  std::vector<int> catHiddenLayers;

  /// Each key independently with its default; a present key of the wrong type throws
  /// DecodingError.
  static GraniteSpeechEncoderConfig decode(const nlohmann::json& object,
                                           const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeechEncoderConfig&) const = default;

  /// The number of states the encoder concatenates: 1 when no index of catHiddenLayers lies in
  /// 0 ... numLayers, else the distinct such indices plus the final state.
  int64_t concatenatedStates() const;
  /// hiddenDim times concatenatedStates(): the width of the encoder's output.
  int64_t outputWidth() const { return hiddenDim * concatenatedStates(); }
  /// Throws STTError::invalidInput naming the key (under `path`) for sizes the conformer cannot
  /// be built or run with: widths below 1 or too large, a layer count outside 0 ... 256, a
  /// context below 1 or a position table that does not reach contextSize - 1.
  void validate(const std::string& path) const;
};

struct GraniteSpeechProjectorConfig {
  int64_t hiddenSize = 1024;
  int64_t numHiddenLayers = 2;
  int64_t numAttentionHeads = 16;
  int64_t intermediateSize = 4096;
  std::string hiddenAct = "gelu";
  float layerNormEps = 1e-12f;
  int64_t encoderHiddenSize = 1024;
  int64_t crossAttentionFrequency = 1;

  static GraniteSpeechProjectorConfig decode(const nlohmann::json& object,
                                             const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeechProjectorConfig&) const = default;
  /// Sizes from 1 (layers from 0) to their limits, hiddenSize a multiple of the heads.
  void validate(const std::string& path) const;
};

/// Rotary scaling parameters, consumed by GraniteSpeechRotaryEmbedding.
struct GraniteSpeechRoPEConfig {
  std::string ropeType = "default";
  float factor = 1.0f;
  int64_t originalMaxPositionEmbeddings = 4096;
  std::optional<float> ropeTheta;
  float betaFast = 32.0f;
  float betaSlow = 1.0f;
  float mscale = 1.0f;
  float mscaleAllDim = 0.0f;

  /// "rope_type", else "type", else "default"; no range is checked.
  static GraniteSpeechRoPEConfig decode(const nlohmann::json& object, const std::string& path = "");
  /// The type under "rope_type"; "rope_theta" only when present.
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeechRoPEConfig&) const = default;
};

struct GraniteSpeechTextConfig {
  std::string modelType = "granite";
  int64_t vocabSize = 100353;
  int64_t hiddenSize = 2048;
  int64_t intermediateSize = 4096;
  int64_t numHiddenLayers = 40;
  int64_t numAttentionHeads = 16;
  int64_t numKeyValueHeads = 4;
  std::string hiddenAct = "silu";
  int64_t maxPositionEmbeddings = 4096;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::optional<GraniteSpeechRoPEConfig> ropeScaling;
  bool attentionBias = false;
  bool mlpBias = false;
  float attentionMultiplier = 0.0078125f;
  float embeddingMultiplier = 12.0f;
  float residualMultiplier = 0.22f;
  float logitsScaling = 8.0f;
  bool tieWordEmbeddings = false;

  /// Rotary scaling from "rope_parameters", else "rope_scaling" (each when it holds an object),
  /// else the object itself when its type is not "default"; "rope_theta" of the object, else
  /// the scaling record's, else 10000.
  static GraniteSpeechTextConfig decode(const nlohmann::json& object, const std::string& path = "");
  /// Writes "rope_scaling" only when scaling is present, never "rope_parameters".
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeechTextConfig&) const = default;

  int64_t headDim() const { return hiddenSize / numAttentionHeads; }
  /// Sizes from 1 (layers from 0) to their limits, hiddenSize a multiple of the heads with an
  /// even head width, heads a multiple of the key-value heads, a positive finite rotary base,
  /// and a YaRN record with a factor above 0 and an original length of at least 1.
  void validate(const std::string& path) const;
};

struct GraniteSpeechModelConfig {
  std::string modelType = "granite_speech";
  GraniteSpeechEncoderConfig encoderConfig;
  GraniteSpeechProjectorConfig projectorConfig;
  GraniteSpeechTextConfig textConfig;
  int64_t audioTokenIndex = 100352;
  int64_t downsampleRate = 5;
  int64_t windowSize = 15;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// The three sections from their keys when present and not null, else from the top-level
  /// object itself; the per-layer quantization from a second decoding as BaseConfiguration,
  /// absent when that fails.
  static GraniteSpeechModelConfig decode(const nlohmann::json& object);
  /// The seven keys, without the quantization table.
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeechModelConfig&) const = default;

  /// The "plus" checkpoint: model type "granite_speech_plus" or concatenated encoder layers.
  bool isPlus() const;
  /// windowSize / downsampleRate: the audio embeddings each projector window yields.
  int64_t numQueries() const { return windowSize / downsampleRate; }
  /// Every section's checks, then a downsample rate of at least 1 with a window at least that
  /// long, a projector input equal to the encoder's output width and an audio token inside the
  /// vocabulary. Throws STTError::invalidInput naming the key.
  void validate() const;
};

}  // namespace corvane
