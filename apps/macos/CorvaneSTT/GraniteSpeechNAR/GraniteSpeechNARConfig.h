#pragma once

// The decoded "config.json" of a Granite Speech NAR folder: the conformer encoder with its BPE
// head, the windowed projector and the editor (a Granite language model). Decoding is lenient;
// validate() holds the consistency rules the loaders check before building.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechConfig.h"

namespace corvane {

struct GraniteSpeechNAREncoderConfig {
  /// Granite Speech's encoder keys, read from the same object, with 16 layers and an output of
  /// 348 classes unless the object says otherwise.
  GraniteSpeechEncoderConfig conformer = narConformerDefaults();
  int64_t bpeOutputDim = 100352;
  int64_t bpePoolingWindow = 4;
  int64_t selfConditioningLayer = 8;

  static GraniteSpeechEncoderConfig narConformerDefaults();
  /// A present key of the wrong type throws DecodingError; nothing is range-checked.
  static GraniteSpeechNAREncoderConfig decode(const nlohmann::json& object,
                                              const std::string& path = "");
  /// The conformer's keys, then the three BPE keys.
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeechNAREncoderConfig&) const = default;
};

struct GraniteSpeechNARProjectorConfig {
  int64_t numLayers = 2;
  int64_t numEncoderLayers = 4;
  int64_t hiddenSize = 2048;
  int64_t numHeads = 32;
  int64_t blockSize = 15;
  int64_t downsampleRate = 5;
  int64_t encoderDim = 1024;
  int64_t llmDim = 2048;
  int64_t mlpRatio = 2;
  bool mlpBias = true;
  bool attentionBias = true;
  float layerNormEps = 1e-6f;

  static GraniteSpeechNARProjectorConfig decode(const nlohmann::json& object,
                                                const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeechNARProjectorConfig&) const = default;

  int64_t queriesPerBlock() const { return blockSize / downsampleRate; }
};

struct GraniteSpeechNARConfig {
  std::string modelType = "granite_speech_nar";
  GraniteSpeechNAREncoderConfig encoderConfig;
  GraniteSpeechNARProjectorConfig projectorConfig;
  GraniteSpeechTextConfig textConfig;
  int64_t blankTokenId = 100257;
  int64_t minEditSequenceLength = 8;
  std::vector<int64_t> encoderLayerIndices{4, 8, 12, -1};
  bool scaleProjectedEmbeddings = true;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// Each section from its key when that holds a value, else from the top-level object (so a
  /// key the sections share feeds all of them); the quantization from the base configuration
  /// reader, absent when that fails.
  static GraniteSpeechNARConfig decode(const nlohmann::json& object);
  /// The sections nested, never the quantization.
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeechNARConfig&) const = default;

  /// Throws STTError::modelNotInitialized "Inconsistent Granite Speech NAR configuration" unless
  /// the three networks can be built from this record and fit together: positive sizes within
  /// the limits of Granite Speech's own checks, 160-wide features, a self-conditioning layer
  /// inside the stack, layer indices in range and matching the projector, the projector's width
  /// divided by its heads and its block by the downsampling, the editor as wide as the
  /// projector's output with the BPE head's vocabulary, a blank inside it, tied embeddings,
  /// positive scalings and an edit length of at least 1.
  void validate() const;
};

}  // namespace corvane
