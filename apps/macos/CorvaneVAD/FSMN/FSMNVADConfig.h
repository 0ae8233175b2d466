#pragma once

// Configuration of the FSMN voice-activity detector and its CMVN statistics.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/Array.h"

namespace corvane {

/// The shape of the FSMN network.
struct FSMNVADEncoderConfig {
  std::int64_t inputDim = 400;
  std::int64_t inputAffineDim = 140;
  std::int64_t fsmnLayers = 4;
  std::int64_t linearDim = 250;
  std::int64_t projDim = 128;
  std::int64_t lorder = 20;
  std::int64_t rorder = 0;
  std::int64_t lstride = 1;
  std::int64_t rstride = 0;
  std::int64_t outputAffineDim = 140;
  std::int64_t outputDim = 248;

  bool operator==(const FSMNVADEncoderConfig&) const = default;

  /// Every key is required. Refuses sizes the network cannot be built with.
  static FSMNVADEncoderConfig decode(const nlohmann::json& object, const std::string& path);
  nlohmann::ordered_json encode() const;
};

/// The detector's "config.json"; every key is optional, null meaning absent.
struct FSMNVADConfig {
  std::string modelType = "fsmn";
  std::string architecture = "fsmn_vad";
  FSMNVADEncoderConfig encoder;
  std::int64_t sampleRate = 16000;
  std::int64_t nMels = 80;
  std::int64_t frameLength = 25;
  std::int64_t frameShift = 10;
  std::int64_t lfrM = 5;
  std::int64_t lfrN = 1;
  std::int64_t maxEndSilenceTime = 800;
  std::int64_t maxStartSilenceTime = 3000;
  std::int64_t windowSizeMs = 200;
  std::int64_t silToSpeechTimeThres = 150;
  std::int64_t speechToSilTimeThres = 150;
  float speechNoiseThres = 0.6f;
  std::vector<std::int64_t> silPdfIds = {0};
  std::int64_t frameInMs = 10;

  bool operator==(const FSMNVADConfig&) const = default;

  /// Refuses values the front end and the post-processing cannot run with: non-positive rates,
  /// frame lengths and hops of no sample, lfr_m or lfr_n below 1, negative silence ids.
  static FSMNVADConfig decode(const nlohmann::json& document);
  /// Writes every key in table order.
  nlohmann::ordered_json encode() const;
};

/// Statistics of "cmvn.json": both keys required.
struct CMVNJSON {
  std::vector<float> shift;
  std::vector<float> scale;
  static CMVNJSON decode(const nlohmann::json& document);
};

/// An error of the detector: domain "FSMNVAD".
class FSMNVADError : public std::runtime_error {
 public:
  FSMNVADError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  static constexpr const char* domain() { return "FSMNVAD"; }
  int code() const { return code_; }

 private:
  int code_;
};

/// The "<AddShift>" and "<Rescale>" vectors of a Kaldi "am.mvn" text. Spaces, tabs, line feeds
/// and carriage returns separate numbers; a piece that is no number is skipped. Throws
/// FSMNVADError code 1 when either bracketed list is missing.
std::pair<std::vector<float>, std::vector<float>> parseKaldiCMVN(std::string_view text);

/// (features + shift) * scale per column of [T, D] when both vectors hold D values; otherwise
/// the features unchanged.
tensor::Array applyCMVN(const tensor::Array& features, const std::optional<std::vector<float>>& shift,
                        const std::optional<std::vector<float>>& scale);

}  // namespace corvane
