#pragma once

// The decoded "config.json" of a Granite Speech 5 CTC folder and the check every loaded
// configuration passes before a model is built from it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace corvane {

struct GraniteSpeech5CTCEncoderConfig {
  int64_t vocabSize = 16384;
  int64_t hiddenSize = 1024;
  int64_t intermediateSize = 4096;
  int64_t numHiddenLayers = 16;
  int64_t numAttentionHeads = 8;
  int64_t numKeyValueHeads = 8;
  int64_t numMelBins = 80;
  int64_t headDim = 128;
  int64_t maxPositionEmbeddings = 512;
  int64_t contextSize = 128;
  int64_t convKernelSize = 7;
  int64_t convExpansionFactor = 2;
  std::vector<int64_t> subsampleLayers{0, 1};
  bool attentionBias = true;
  std::string hiddenAct = "silu";

  /// Every key optional. The key-value heads default to the decoded attention heads, the head
  /// width to the decoded hidden size over max(heads, 1); `vocabSize` to `fallbackVocabSize`.
  /// A mistyped value throws DecodingError naming the key; no range is checked here.
  static GraniteSpeech5CTCEncoderConfig decode(const nlohmann::json& object,
                                               const std::string& path = "",
                                               int64_t fallbackVocabSize = 16384);
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeech5CTCEncoderConfig&) const = default;
};

struct GraniteSpeech5CTCConfig {
  std::string modelType = "granite_speech5_ctc";
  int64_t vocabSize = 16384;
  GraniteSpeech5CTCEncoderConfig encoderConfig;
  /// The CTC blank.
  int64_t padTokenId = 0;
  bool tieWordEmbeddings = true;

  /// Every key optional; without "encoder_config" the encoder takes its defaults with this
  /// record's vocabulary size.
  static GraniteSpeech5CTCConfig decode(const nlohmann::json& object);
  nlohmann::ordered_json encode() const;
  bool operator==(const GraniteSpeech5CTCConfig&) const = default;

  /// Throws STTError::invalidInput "Unsupported or inconsistent Granite Speech 5 TurboCTC
  /// configuration" unless the encoder can be built and run from this configuration: consistent
  /// vocabulary, blank and head sizes, a position table covering one attention block, an odd
  /// kernel, distinct subsampling layers inside the stack (at most 16 of them, so the padded
  /// minimum length stays small), SiLU and tied embeddings, at most 4096 mel bins, and weights
  /// small enough that no shape overflows.
  void validate() const;
};

}  // namespace corvane
