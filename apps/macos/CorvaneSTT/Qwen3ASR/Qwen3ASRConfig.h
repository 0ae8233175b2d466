#pragma once

// The decoded "config.json" of a Qwen3-ASR (or forced-aligner) folder: the windowed audio
// encoder, the Qwen3 text decoder and the top-level record. Decoding is lenient and checks no
// range; the loaders run validate() before any module is built.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"

namespace corvane {

struct StringAnyCodable;

/// One JSON value of any kind; lists and maps hold further values.
struct AnyCodableValue {
  enum class Kind { bool_, int_, double_, string, array, dictionary, null };
  using Array = std::vector<StringAnyCodable>;
  using Dictionary = std::map<std::string, StringAnyCodable>;

  /// `null`; defined where the recursive types are complete.
  AnyCodableValue();

  std::variant<bool, int64_t, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Dictionary>, std::monostate>
      payload;

  Kind kind() const { return static_cast<Kind>(payload.index()); }
  bool operator==(const AnyCodableValue& other) const;
};

struct StringAnyCodable {
  AnyCodableValue value;

  StringAnyCodable() = default;
  explicit StringAnyCodable(bool v) { value.payload.emplace<0>(v); }
  explicit StringAnyCodable(int64_t v) { value.payload.emplace<1>(v); }
  explicit StringAnyCodable(int v) { value.payload.emplace<1>(v); }
  explicit StringAnyCodable(double v) { value.payload.emplace<2>(v); }
  explicit StringAnyCodable(std::string v) { value.payload.emplace<3>(std::move(v)); }
  explicit StringAnyCodable(const char* v) { value.payload.emplace<3>(v); }
  static StringAnyCodable array(AnyCodableValue::Array items);
  static StringAnyCodable dictionary(AnyCodableValue::Dictionary members);

  /// Boolean, then integer, then double, then string, list, map; anything else (null) is `null`.
  /// Never fails on a value it was handed.
  static StringAnyCodable decode(const nlohmann::json& value);
  nlohmann::ordered_json encode() const;
  bool operator==(const StringAnyCodable& other) const { return value == other.value; }
};

struct Qwen3AudioEncoderConfig {
  int64_t numMelBins = 128;
  int64_t encoderLayers = 24;
  int64_t encoderAttentionHeads = 16;
  int64_t encoderFfnDim = 4096;
  int64_t dModel = 1024;
  float dropout = 0;
  float attentionDropout = 0;
  std::string activationFunction = "gelu";
  float activationDropout = 0;
  bool scaleEmbedding = false;
  int64_t maxSourcePositions = 1500;
  int64_t nWindow = 50;
  int64_t outputDim = 2048;
  int64_t nWindowInfer = 800;
  int64_t convChunksize = 500;
  int64_t downsampleHiddenSize = 480;

  /// Each key with its default when missing or null; a present key of the wrong type throws
  /// DecodingError.
  static Qwen3AudioEncoderConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const Qwen3AudioEncoderConfig&) const = default;

  /// Frequency rows left after the three stride-2 convolutions.
  int64_t downsampledMelBins() const;
  /// Throws STTError::invalidInput naming the key (under `path`) for sizes the encoder cannot be
  /// built or run with.
  void validate(const std::string& path) const;
};

struct Qwen3TextConfig {
  std::string modelType = "qwen3";
  int64_t vocabSize = 151936;
  int64_t hiddenSize = 1024;
  int64_t intermediateSize = 3072;
  int64_t numHiddenLayers = 28;
  int64_t numAttentionHeads = 16;
  int64_t numKeyValueHeads = 8;
  int64_t headDim = 128;
  std::string hiddenAct = "silu";
  int64_t maxPositionEmbeddings = 65536;
  float rmsNormEps = 1e-6f;
  bool useCache = true;
  bool tieWordEmbeddings = true;
  float ropeTheta = 1000000.0f;
  std::optional<std::map<std::string, StringAnyCodable>> ropeScaling;
  bool attentionBias = false;
  float attentionDropout = 0;

  static Qwen3TextConfig decode(const nlohmann::json& object, const std::string& path = "");
  /// Every key, "rope_scaling" only when present.
  nlohmann::ordered_json encode() const;
  bool operator==(const Qwen3TextConfig&) const = default;

  /// Sizes from 1 to their limits, an even head width, query heads a multiple of the key-value
  /// heads and a positive finite rotary base and norm epsilon. Throws STTError::invalidInput
  /// naming the key.
  void validate(const std::string& path) const;
};

struct Qwen3ASRConfig {
  Qwen3AudioEncoderConfig audioConfig;
  Qwen3TextConfig textConfig;
  std::string modelType = "qwen3_asr";
  std::optional<std::string> modelRepo;
  int64_t audioTokenId = 151676;
  int64_t audioStartTokenId = 151669;
  int64_t audioEndTokenId = 151670;
  std::vector<std::string> supportLanguages;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;
  std::optional<int64_t> timestampTokenId;
  std::optional<float> timestampSegmentTime;
  std::optional<int64_t> classifyNum;

  /// The flat layout, or the nested one under "thinker_config" when that holds an object (its
  /// sections, ids and classify_num then come from there only); "model_repo" and
  /// "support_languages" always from the root. A "thinker_config" that is no object, a nested
  /// "model_type" that is no string and a root that is no base configuration are not errors.
  static Qwen3ASRConfig decode(const nlohmann::json& root);
  /// Always the flat layout, without "thinker_config" or quantization.
  nlohmann::ordered_json encode() const;
  bool operator==(const Qwen3ASRConfig&) const = default;

  bool isForcedAligner() const { return modelType == "qwen3_forced_aligner" || classifyNum; }
  /// Both sections' checks, then an encoder output as wide as the decoder, token ids and
  /// classify_num within 32 bits, and language names distinct when lower-cased. Throws
  /// STTError::invalidInput naming the key.
  void validate() const;
};

}  // namespace corvane
