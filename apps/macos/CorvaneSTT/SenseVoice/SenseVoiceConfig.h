#pragma once

// The decoded "config.json" of a SenseVoice folder, its "am.mvn" statistics and the errors of
// the family's own domains.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

/// Failures of SenseVoice's Hub loader: domain "SenseVoiceModel", code 1.
class SenseVoiceModelError : public std::runtime_error {
 public:
  explicit SenseVoiceModelError(const std::string& description) : std::runtime_error(description) {}
  std::string domain() const { return "SenseVoiceModel"; }
  int code() const { return 1; }
};

/// Failures of reading "am.mvn": domain "SenseVoiceAudio", code 1.
class SenseVoiceAudioError : public std::runtime_error {
 public:
  explicit SenseVoiceAudioError(const std::string& description) : std::runtime_error(description) {}
  std::string domain() const { return "SenseVoiceAudio"; }
  int code() const { return 1; }
};

/// The front end's settings ("frontend_conf"). An aggregate: brace-initialised in field order
/// by families that build the record in code.
struct SenseVoiceFrontendConfig {
  int64_t fs = 16000;
  std::string window = "hamming";
  int64_t nMels = 80;
  int64_t frameLength = 25;  // milliseconds
  int64_t frameShift = 10;   // milliseconds
  int64_t lfrM = 7;
  int64_t lfrN = 6;

  /// Every key optional; refuses sizes below 1 or too large, naming the key.
  static SenseVoiceFrontendConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
  bool operator==(const SenseVoiceFrontendConfig&) const = default;
};

/// The SANM encoder's settings ("encoder_conf"), brace-initialised in field order like the
/// front end's.
struct SenseVoiceEncoderConfig {
  int64_t outputSize = 512;
  int64_t attentionHeads = 4;
  int64_t linearUnits = 2048;
  int64_t numBlocks = 50;
  int64_t tpBlocks = 20;
  float dropoutRate = 0.1f;
  float positionalDropoutRate = 0.1f;
  float attentionDropoutRate = 0.1f;
  int64_t kernelSize = 11;
  int64_t sanmShift = 0;
  bool normalizeBefore = true;

  /// Every key optional; the shift from "sanm_shift", else the misspelt "sanm_shfit". Refuses
  /// what builds no working encoder, naming the key: sizes below 1 or too large, heads that do
  /// not divide the width, a negative `tpBlocks`, a shift that leaves no right padding.
  static SenseVoiceEncoderConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
  bool operator==(const SenseVoiceEncoderConfig&) const = default;

  /// Frames the FSMN window reaches into the past and the future.
  int64_t leftPadding() const;
  int64_t rightPadding() const;
};

struct SenseVoiceConfig {
  std::string modelType = "sensevoice";
  int64_t vocabSize = 25055;
  int64_t inputSize = 560;
  SenseVoiceEncoderConfig encoderConf;
  SenseVoiceFrontendConfig frontendConf;
  std::optional<std::vector<float>> cmvnMeans;
  std::optional<std::vector<float>> cmvnIstd;

  /// Every key optional, a mistyped one a DecodingError; missing sections take every default.
  /// Besides the sections' checks, `vocabSize` and `inputSize` must be sizes the layers can
  /// hold. Whether `inputSize` fits the front end is the loader's check: other families build
  /// the record with an input size of their own.
  static SenseVoiceConfig decode(const nlohmann::json& object);
  nlohmann::ordered_json encode() const;
  bool operator==(const SenseVoiceConfig&) const = default;
};

/// The numbers of capture group 1 of the first match of `pattern` (where "." also matches line
/// breaks) in `text`, split at whitespace; pieces that are not numbers are skipped. Throws
/// SenseVoiceAudioError "Failed to parse CMVN stats with pattern: <pattern>" without a match,
/// std::invalid_argument for a pattern that does not compile.
std::vector<float> parseSenseVoiceCMVNStats(std::string_view text, std::string_view pattern);

/// The shift ("<AddShift>") and scale ("<Rescale>") vectors of a Kaldi "am.mvn" text.
std::pair<std::vector<float>, std::vector<float>> parseSenseVoiceCMVN(std::string_view text);
/// The same read from a file; read errors throw std::filesystem_error.
std::pair<std::vector<float>, std::vector<float>> loadSenseVoiceCMVN(
    const std::filesystem::path& file);

}  // namespace corvane
