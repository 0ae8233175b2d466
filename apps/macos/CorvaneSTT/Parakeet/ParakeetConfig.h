#pragma once

// The typed records of a Parakeet "config.json", the rule that tells the four variants apart and
// the parsers that build one configuration per variant.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"

namespace corvane {

struct ParakeetPreprocessConfig {
  int64_t sampleRate = 0;
  std::string normalize;
  float windowSize = 0;
  float windowStride = 0;
  std::string window;
  int64_t features = 0;
  int64_t nFft = 0;
  float dither = 0;
  int64_t padTo = 0;
  float padValue = 0;
  float preemph = 0.97f;
  float logZeroGuardValue = 5.9604645e-8f;
  bool normalizeValidFrames = false;

  /// windowSize · sampleRate in float32, truncated. Throws std::invalid_argument when the
  /// product is not finite or out of range.
  int64_t winLength() const;
  /// windowStride · sampleRate, the same way.
  int64_t hopLength() const;

  /// Besides the keys, checks that the window and hop can be formed (hop at least 1) and that
  /// every size is positive and bounded; DecodingError names the key.
  static ParakeetPreprocessConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetPreprocessConfig&) const = default;
};

struct ParakeetConformerConfig {
  int64_t featIn = 0;
  int64_t nLayers = 0;
  int64_t dModel = 0;
  int64_t nHeads = 0;
  int64_t ffExpansionFactor = 0;
  int64_t subsamplingFactor = 0;
  std::string selfAttentionModel;
  std::string subsampling;
  int64_t convKernelSize = 0;
  int64_t subsamplingConvChannels = 0;
  int64_t posEmbMaxLen = 0;
  bool causalDownsampling = false;
  bool useBias = true;
  bool xscaling = false;
  int64_t subsamplingConvChunkingFactor = 1;
  bool maskPadding = false;

  /// True when the striding convolutions subsample time.
  bool usesStridingPreEncode() const {
    return subsamplingFactor > 1 && subsampling == "dw_striding" && !causalDownsampling;
  }
  /// Besides the keys: sizes positive and bounded, dModel a multiple of nHeads, an odd kernel,
  /// and a power-of-two factor for the striding pre-encode.
  static ParakeetConformerConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetConformerConfig&) const = default;
};

// The records below decode under their snake_case keys and encode back under the same keys in
// field order, optional fields only when they hold a value.

struct ParakeetGreedyConfig {
  std::optional<int64_t> maxSymbols;

  static ParakeetGreedyConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetGreedyConfig&) const = default;
};

struct ParakeetTDTDecodingConfig {
  std::string modelType;
  std::vector<int> durations;
  std::optional<ParakeetGreedyConfig> greedy;

  static ParakeetTDTDecodingConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetTDTDecodingConfig&) const = default;
};

struct ParakeetRNNTDecodingConfig {
  std::optional<ParakeetGreedyConfig> greedy;

  static ParakeetRNNTDecodingConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetRNNTDecodingConfig&) const = default;
};

struct ParakeetCTCDecodingConfig {
  std::optional<ParakeetGreedyConfig> greedy;

  static ParakeetCTCDecodingConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetCTCDecodingConfig&) const = default;
};

struct ParakeetConvASRDecoderConfig {
  std::optional<int64_t> featIn;
  int64_t numClasses = 0;
  std::vector<std::string> vocabulary;

  static ParakeetConvASRDecoderConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetConvASRDecoderConfig&) const = default;
};

struct ParakeetAuxCTCConfig {
  ParakeetConvASRDecoderConfig decoder;

  static ParakeetAuxCTCConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetAuxCTCConfig&) const = default;
};

struct ParakeetModelDefaults {
  std::optional<std::vector<int>> tdtDurations;

  static ParakeetModelDefaults decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetModelDefaults&) const = default;
};

/// An arbitrary JSON value held until the variant decides its record type. Numbers are kept as
/// the first kind that reads them: an integral number within 64 bits is an int (2.0 included),
/// any other number a double.
struct CodableJSONValue {
  enum class Kind { object, array, string, int_, double_, bool_, null };
  nlohmann::json value;

  Kind kind() const;
  /// Fails with "Unsupported JSON value" for anything JSON cannot hold (never for parsed JSON).
  static CodableJSONValue decode(const nlohmann::json& value);
  const nlohmann::json& encode() const { return value; }
  bool operator==(const CodableJSONValue&) const = default;
};

struct ParakeetRawConfig {
  std::optional<std::string> target;
  std::optional<ParakeetModelDefaults> modelDefaults;
  ParakeetPreprocessConfig preprocessor;
  ParakeetConformerConfig encoder;
  CodableJSONValue decoder;
  std::optional<NemoJointConfig> joint;
  CodableJSONValue decoding;
  std::optional<CodableJSONValue> auxCtc;

  /// Throws DecodingError for a missing or mistyped key of the typed sections.
  static ParakeetRawConfig decode(const nlohmann::json& object);
  nlohmann::ordered_json encode() const;
  bool operator==(const ParakeetRawConfig&) const = default;
};

struct ParakeetTDTConfig {
  ParakeetPreprocessConfig preprocessor;
  ParakeetConformerConfig encoder;
  NemoPredictConfig decoder;
  NemoJointConfig joint;
  ParakeetTDTDecodingConfig decoding;
};

struct ParakeetRNNTConfig {
  ParakeetPreprocessConfig preprocessor;
  ParakeetConformerConfig encoder;
  NemoPredictConfig decoder;
  NemoJointConfig joint;
  ParakeetRNNTDecodingConfig decoding;
};

struct ParakeetCTCConfig {
  ParakeetPreprocessConfig preprocessor;
  ParakeetConformerConfig encoder;
  ParakeetConvASRDecoderConfig decoder;
  ParakeetCTCDecodingConfig decoding;
};

struct ParakeetTDTCTCConfig {
  ParakeetPreprocessConfig preprocessor;
  ParakeetConformerConfig encoder;
  NemoPredictConfig decoder;
  NemoJointConfig joint;
  ParakeetTDTDecodingConfig decoding;
  ParakeetAuxCTCConfig auxCTC;
};

enum class ParakeetVariant { tdt, tdtCtc, rnnt, ctc };

class ParakeetConfigError : public std::runtime_error {
 public:
  enum class Kind { unsupportedModelTarget, missingField, decodeFailed };
  ParakeetConfigError(Kind kind, std::string value);
  Kind kind() const { return kind_; }
  const std::string& value() const { return value_; }
  std::string errorDescription() const { return what(); }

 private:
  Kind kind_;
  std::string value_;
};

struct ParakeetVariantResolver {
  /// From the NeMo class in "target" and whether TDT durations are present.
  static ParakeetVariant resolve(const ParakeetRawConfig& raw);
};

/// The parsers also apply the checks the model needs to be sound: a joint whose num_classes
/// matches its vocabulary, TDT durations that are non-empty, non-negative and as many as the
/// joint's extra outputs, an RNN-T joint without extra outputs, and a CTC num_classes that is 0
/// or less or the vocabulary count.
struct ParakeetConfigParser {
  static ParakeetTDTConfig parseTDT(const ParakeetRawConfig& raw);
  static ParakeetRNNTConfig parseRNNT(const ParakeetRawConfig& raw);
  static ParakeetCTCConfig parseCTC(const ParakeetRawConfig& raw);
  static ParakeetTDTCTCConfig parseTDTCTC(const ParakeetRawConfig& raw);
};

}  // namespace corvane
