#pragma once

// The configuration of an Audio8 voice, read from a checkpoint's "config.json": the sizes of the
// slow and fast networks, the optional Falcon-H1 slow stack and the codec's transformer, the
// token ids and the repetition-aware sampling settings. Every key is optional, so an empty
// object describes the default voice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

struct Audio8Config {
  std::string modelType = "arktts";
  std::string slowBackbone = "arktts";
  std::int64_t vocabSize = 155776;
  std::int64_t dim = 896;
  std::int64_t nLayer = 24;
  std::int64_t nHead = 14;
  std::int64_t nLocalHeads = 2;
  std::int64_t headDim = 64;
  std::int64_t intermediateSize = 4864;
  std::int64_t maxSeqLen = 2048;
  float ropeBase = 1000000.0f;
  float normEps = 1e-6f;
  bool attentionQKVBias = true;
  bool attentionQKNorm = false;
  bool attentionOBias = false;
  bool tieWordEmbeddings = true;
  std::int64_t codebookSize = 4096;
  std::int64_t numCodebooks = 10;
  std::int64_t semanticBeginID = 151678;
  std::int64_t semanticEndID = 155773;
  std::int64_t nFastLayer = 4;
  std::int64_t fastDim = 896;
  std::int64_t fastNHead = 14;
  std::int64_t fastNLocalHeads = 2;
  std::int64_t fastHeadDim = 64;
  std::int64_t fastIntermediateSize = 4864;
  bool fastAttentionQKVBias = false;
  bool fastAttentionQKNorm = false;
  bool fastAttentionOBias = false;
  bool normFastlayerInput = true;
  std::string codecFilename = "codec.safetensors";
  std::int64_t codecSampleRate = 44100;
  std::int64_t codecFrameSize = 2048;
  std::int64_t codecPostNLayer = 8;
  std::int64_t codecPostNHead = 16;
  std::int64_t codecPostNLocalHeads = 8;
  std::int64_t codecPostIntermediateSize = 1216;
  std::int64_t rasWindowSize = 10;
  float rasTemperature = 1.0f;
  float rasTopP = 0.9f;
  std::int64_t eosTokenID = 151645;
  std::int64_t padTokenID = 151643;
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  float attentionInMultiplier = 1.0f;
  float attentionOutMultiplier = 1.0f;
  float keyMultiplier = 1.0f;
  float embeddingMultiplier = 1.0f;
  float lmHeadMultiplier = 1.0f;
  bool mlpBias = false;
  std::vector<float> mlpMultipliers{1.0f, 1.0f};
  bool projectorsBias = false;
  float ssmInMultiplier = 1.0f;
  std::vector<float> ssmMultipliers{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float ssmOutMultiplier = 1.0f;
  std::int64_t mambaChunkSize = 128;
  bool mambaConvBias = true;
  std::int64_t mambaDConv = 4;
  std::int64_t mambaDHead = 32;
  std::int64_t mambaDSSM = 768;
  std::int64_t mambaDState = 64;
  std::int64_t mambaExpand = 2;
  std::int64_t mambaNGroups = 1;
  std::int64_t mambaNHeads = 24;
  bool mambaNormBeforeGate = false;
  bool mambaProjBias = false;
  bool mambaRMSNorm = false;
  bool mambaUseMLP = true;
  std::optional<BaseConfiguration::Quantization> quantization;

  /// The number of JSON keys, "quantization" included.
  static constexpr int keyCount = 69;

  /// True exactly when the slow network is the Falcon-H1 hybrid stack.
  bool usesFalconSlow() const { return slowBackbone == "falcon_h1"; }
  /// The token id of semantic code c.
  std::int64_t semanticTokenID(std::int64_t code) const { return semanticBeginID + code; }

  bool operator==(const Audio8Config&) const = default;

  /// Absent and null keys keep their defaults; a mistyped value throws DecodingError naming the
  /// key. Nothing is validated here.
  static Audio8Config decode(const nlohmann::json& object);
  /// Parses and decodes; malformed JSON is a dataCorrupted DecodingError.
  static Audio8Config decode(std::string_view jsonText);
  /// Every key in table order, "quantization" last and only when present.
  nlohmann::ordered_json encode() const;
  /// The JSON keys in table order.
  static const std::vector<std::string_view>& codingKeys();

  /// Throws AudioGenerationError::invalidInput for the first failing group: the slow backbone
  /// name, the Falcon-H1 sizes and multipliers, then the backbone and codec sizes. Sizes whose
  /// products would overflow the array framework's dimensions are refused last, naming the key.
  void validate() const;
};

}  // namespace corvane
