#pragma once

// The Zonos2 voice's configuration (decoded from "config.json"), its per-request options and
// its one error type.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

/// Every Zonos2 failure; the description is the message itself.
class Zonos2Error : public std::runtime_error {
 public:
  enum class Kind { invalidConfiguration, invalidInput, missingComponent };

  Zonos2Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  static Zonos2Error invalidConfiguration(const std::string& m) {
    return {Kind::invalidConfiguration, m};
  }
  static Zonos2Error invalidInput(const std::string& m) { return {Kind::invalidInput, m}; }
  static Zonos2Error missingComponent(const std::string& m) { return {Kind::missingComponent, m}; }

  Kind kind() const { return kind_; }
  std::string message() const { return what(); }

 private:
  Kind kind_;
};

struct Zonos2Configuration {
  static constexpr const char* kDefaultSpeakerEncoderModelID =
      "mlx-community/Qwen3-TTS-12Hz-1.7B-Base-voice-embedding";
  static constexpr const char* kDimensionsMessage =
      "Invalid transformer, codebook or conditioning dimensions";

  std::string modelType = "zonos2";
  std::int64_t nLayers = 28;
  std::int64_t dim = 2048;
  std::int64_t headDim = 128;
  std::optional<std::int64_t> nHeads;
  std::optional<std::int64_t> nKVHeads = 4;
  float ffnDimMultiplier = 1.5f;
  std::int64_t multipleOf = 256;
  float normEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::int64_t maxSequenceLength = 6144;
  std::int64_t nCodebooks = 9;
  std::int64_t codebookSize = 1024;
  std::int64_t eoaID = 1024;
  std::int64_t audioPadID = 1025;
  std::int64_t textVocab = 519;
  float lossSoftcap = 15.0f;
  std::int64_t sampleRate = 44100;
  std::string dacModelID = "mlx-community/descript-audio-codec-44khz";
  bool speakerEnabled = true;
  std::int64_t speakerEmbeddingDim = 2048;
  std::optional<std::int64_t> speakerLDADim = 1024;
  std::string speakerEncoderModelID = kDefaultSpeakerEncoderModelID;
  std::optional<std::string> speakerEncoderPath = std::string("speaker_encoder");
  std::int64_t speakerEncoderSampleRate = 24000;
  bool speakerBackgroundTokenEnabled = true;
  bool accurateModeTokenEnabled = true;
  std::int64_t speakingRateNumBuckets = 8;
  std::vector<std::string> qualityFeatures = {"lufs",
                                              "estimated_snr",
                                              "max_pause",
                                              "estimated_bandlimit_hz",
                                              "leading_silence_s",
                                              "trailing_silence_s"};
  std::map<std::string, std::vector<std::string>> qualityBuckets;
  std::int64_t moeNExperts = 16;
  std::int64_t moeRouterTopK = 1;
  std::map<std::string, std::int64_t> specialTopKLayers = {{"26", 2}};
  std::int64_t moeRouterDim = 128;
  std::int64_t moeStartFromLayer = 3;
  std::int64_t moeEndFromLayer = 1;
  bool normTopKProbability = false;
  std::string moeBalancingStrategy = "legacy";

  /// Absent keys and nulls take the defaults, except that null clears "n_kv_heads",
  /// "speaker_lda_dim" and "speaker_encoder_path". A mistyped value throws DecodingError.
  static Zonos2Configuration decode(const nlohmann::json& json);
  static Zonos2Configuration decode(std::string_view text);
  /// All keys in table order. "n_heads" without a value is left out; the three keys where null
  /// differs from absence are written as null, so the record reads back equal.
  nlohmann::ordered_json encode() const;

  std::int64_t numHeads() const { return nHeads ? *nHeads : dim / headDim; }
  std::int64_t numKVHeads() const { return nKVHeads ? *nKVHeads : numHeads(); }
  std::int64_t intermediateSize() const;
  std::int64_t audioVocabSize() const { return codebookSize + 2; }
  std::vector<std::int64_t> qualityBucketCounts() const;
  std::int64_t speakerBackgroundCount() const { return speakerBackgroundTokenEnabled ? 2 : 0; }
  std::int64_t accurateModeCount() const {
    return accurateModeTokenEnabled && speakerBackgroundTokenEnabled ? 1 : 0;
  }
  std::int64_t routerTopK(std::int64_t layer) const;
  bool layerHasExperts(std::int64_t layer) const;
  /// The balancing rule: legacy unless the strategy reads "quantile".
  bool legacyBalancing() const;

  /// Throws Zonos2Error::invalidConfiguration. Besides the documented checks it refuses sizes
  /// that leave 64 bits or Tensor's int dimensions, before anything uses them.
  void validate() const;
};

/// Built-in bucket count of a quality feature (0 for an unknown one).
std::int64_t zonos2BuiltInBucketCount(std::string_view feature);

struct Zonos2Options {
  std::optional<std::int64_t> speakingRateBucket;
  std::map<std::string, std::int64_t> qualityBuckets = {{"trailing_silence_s", 3}};
  bool cleanSpeakerBackground = false;
  bool accurateMode = true;
  bool textNormalization = true;
  std::int64_t repetitionCodebooks = 8;
  bool ignoreEOS = false;
  std::optional<std::int64_t> referenceSampleRate;
};

}  // namespace corvane
