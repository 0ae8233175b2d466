#pragma once

// The configuration of the synthesis module's Qwen3 decoder, decoded from a "config.json".

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"

namespace corvane {

struct Qwen3Configuration {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  float rmsNormEps = 0;
  int vocabularySize = 0;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;
  int kvHeads = 0;
  float ropeTheta = 1000000.0f;
  int headDim = 0;
  std::optional<RopeScaling> ropeScaling;
  bool tieWordEmbeddings = false;
  int maxPositionEmbeddings = 32768;
  int sampleRate = 24000;
  int eosTokenId = 151645;
  std::optional<std::string> tokenizer_name;

  Qwen3Configuration() = default;
  Qwen3Configuration(int hiddenSize, int hiddenLayers, int intermediateSize, int attentionHeads,
                     int kvHeads, int headDim, int vocabularySize, float rmsNormEps,
                     float ropeTheta, std::optional<RopeScaling> ropeScaling,
                     bool tieWordEmbeddings, int sampleRate, int eosTokenId,
                     int maxPositionEmbeddings);

  /// Reads the keys of "config.json"; a missing required key or a wrong type throws the
  /// DecodingError naming it. The quantization section comes through BaseConfiguration, and is
  /// simply absent when that decoding fails.
  static Qwen3Configuration decode(const nlohmann::json& json);
  /// The fifteen keys in order; "rope_scaling" and "tokenizer_name" only when present.
  nlohmann::ordered_json encode() const;

  /// Refuses sizes the network cannot be built with, naming the key (std::invalid_argument).
  void validate() const;
  /// The rotary scale: 1 / factor for linear scaling, else 1.
  float ropeScale() const { return linearRopeScale(ropeScaling); }
};

}  // namespace corvane
