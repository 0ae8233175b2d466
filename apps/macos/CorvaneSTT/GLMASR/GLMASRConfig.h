#pragma once

// The decoded "config.json" of a GLM-ASR folder: the Whisper-style encoder (its keys read under
// either of two names), the Llama language model, and the adapter and audio-length settings.
// Decoding is lenient; validate() runs before any module is built.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"

namespace corvane {

/// One JSON value of any kind ("rope_scaling" members).
using AnyCodable = StringAnyCodable;

struct GLMASRWhisperConfig {
  std::string modelType = "glmasr_encoder";
  std::string activationFunction = "gelu";
  int64_t dModel = 1280;
  int64_t encoderAttentionHeads = 20;
  int64_t encoderFfnDim = 5120;
  int64_t encoderLayers = 32;
  float encoderLayerdrop = 0;
  int64_t numMelBins = 128;
  int64_t maxSourcePositions = 1500;
  float dropout = 0;
  float attentionDropout = 0;
  float activationDropout = 0;
  float initStd = 0.02f;
  bool scaleEmbedding = false;
  bool ropeTraditional = true;

  /// The first of each key pair ("hidden_size", else "d_model", ...) wins.
  static GLMASRWhisperConfig decode(const nlohmann::json& object, const std::string& path);
  /// The primary keys only, never the aliases.
  nlohmann::ordered_json encode() const;
  bool operator==(const GLMASRWhisperConfig&) const = default;
};

struct LlamaConfig {
  std::string modelType = "llama";
  int64_t vocabSize = 59264;
  int64_t hiddenSize = 2048;
  int64_t intermediateSize = 6144;
  int64_t numHiddenLayers = 28;
  int64_t numAttentionHeads = 16;
  int64_t numKeyValueHeads = 4;
  std::string hiddenAct = "silu";
  std::optional<int64_t> headDim;
  int64_t maxPositionEmbeddings = 8192;
  std::vector<std::string> layerTypes;
  float initializerRange = 0.02f;
  float rmsNormEps = 1e-5f;
  std::optional<int64_t> slidingWindow;
  bool ropeTraditional = false;
  std::optional<std::map<std::string, AnyCodable>> ropeScaling;
  float ropeTheta = 10000;
  int64_t ropeDim = 128;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  bool mlpBias = false;
  int64_t padTokenId = 59260;
  std::vector<int> eosTokenId = {59246, 59253, 59255};

  /// Defaults; the layer types are numHiddenLayers copies of "full_attention".
  LlamaConfig();
  /// "eos_token_id" must be a list; missing layer types follow the decoded layer count.
  static LlamaConfig decode(const nlohmann::json& object, const std::string& path);
  /// Every key, leaving out "head_dim", "layer_types", "sliding_window" and "rope_scaling"
  /// when absent.
  nlohmann::ordered_json encode() const;
  bool operator==(const LlamaConfig&) const = default;

  /// headDim when given, else hiddenSize / numAttentionHeads.
  int64_t resolvedHeadDim() const;
  /// Sizes the language model can be built and run with; STTError::invalidInput naming the key.
  void validate(const std::string& path) const;
};

struct GLMASRModelConfig {
  std::string modelType = "glmasr";
  GLMASRWhisperConfig whisperConfig;
  LlamaConfig lmConfig;
  std::string adapterType = "mlp";
  int64_t mergeFactor = 4;
  std::string mlpAdapterAct = "gelu";
  bool useRope = true;
  int64_t maxWhisperLength = 1500;
  int64_t maxLength = 65536;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// Without "whisper_config" the encoder takes every default but the model type "whisper".
  GLMASRModelConfig();
  /// The nine keys, then the quantization of the root as a base configuration (absent when that
  /// decoding fails for any reason).
  static GLMASRModelConfig decode(const nlohmann::json& root);
  /// The nine keys, not the quantization.
  nlohmann::ordered_json encode() const;
  bool operator==(const GLMASRModelConfig&) const = default;

  /// Heads at least 1 dividing d_model, a rotary width of at least 2 and even, merge_factor from
  /// 1 to max_whisper_length, max_whisper_length above 100, without rotary positions
  /// max_source_positions at least max_whisper_length, sizes bounded, and the language model's
  /// checks. Throws STTError::invalidInput naming the key.
  void validate() const;
};

}  // namespace corvane
