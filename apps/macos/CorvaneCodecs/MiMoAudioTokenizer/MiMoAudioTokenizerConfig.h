#pragma once

// The MiMo audio tokenizer's "config.json", validated as a whole once read, and the
// tokenizer's error type.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

struct MiMoAudioTokenizerConfig {
  std::string modelType = "mimo_audio_tokenizer";
  std::int64_t dModel = 1280;
  std::int64_t nMels = 128;
  std::int64_t samplingRate = 24000;
  std::int64_t nFFT = 960;
  std::int64_t hopLength = 240;
  std::int64_t windowSize = 960;
  float fMin = 0;
  std::optional<float> fMax;
  std::int64_t kernelSize = 3;
  std::int64_t strideSize = 2;
  std::int64_t avgPooler = 2;
  std::int64_t encoderLayers = 32;
  std::optional<std::int64_t> encoderSkipLayerID = 3;
  std::int64_t encoderAttentionHeads = 20;
  std::int64_t encoderFFNDim = 5120;
  bool encoderCausal = false;
  std::vector<std::int64_t> encoderAttentionWindow = {-1, -1};
  std::int64_t decoderLayers = 32;
  std::int64_t decoderAttentionHeads = 20;
  std::int64_t decoderFFNDim = 5120;
  std::int64_t decoderKernelSize = 3;
  std::int64_t decoderStrideSize = 2;
  bool decoderCausal = true;
  std::vector<std::int64_t> decoderAttentionWindow = {-1, -1};
  std::int64_t vocoderDim = 256;
  std::int64_t vocoderIntermediateDim = 1024;
  std::int64_t vocoderNumLayers = 16;
  std::int64_t vocoderAttentionHeads = 16;
  std::vector<std::int64_t> vocoderAttentionWindow = {40, 10};
  std::string vocoderPadding = "same";
  std::int64_t numQuantizers = 20;
  std::vector<std::int64_t> codebookSize = defaultCodebookSizes();
  float ropeTheta = 10000;
  std::string ropeType = "default";
  std::string normalization = "LayerNorm";
  std::string activationFunction = "gelu";
  std::string weightsFormat = "pytorch";

  bool operator==(const MiMoAudioTokenizerConfig&) const = default;

  /// Samples per code frame: hop × stride × pooler.
  std::int64_t downsampleRate() const { return hopLength * strideSize * avgPooler; }

  /// Reads every key over the defaults ("encoder_skip_layer_id": null gives no skip), then
  /// validates. Throws DecodingError for a mistyped value and MiMoAudioTokenizerError.
  static MiMoAudioTokenizerConfig decode(const nlohmann::json& object);
  /// Every field under its key; an absent fMax or skip layer is left out.
  nlohmann::json encode() const;
  /// The first failed rule as MiMoAudioTokenizerError::invalidConfiguration. Sizes are also
  /// bounded so that no shape product overflows.
  void validate() const;

  static std::vector<std::int64_t> defaultCodebookSizes();
};

class MiMoAudioTokenizerError : public std::runtime_error {
 public:
  enum class Kind { invalidConfiguration, invalidInput, missingDirectory, missingWeights };
  static MiMoAudioTokenizerError invalidConfiguration(const std::string& message);
  static MiMoAudioTokenizerError invalidInput(const std::string& message);
  static MiMoAudioTokenizerError missingDirectory(const std::filesystem::path& folder);
  static MiMoAudioTokenizerError missingWeights(const std::filesystem::path& folder);

  Kind kind() const { return kind_; }
  /// The message of the first two kinds, the folder's path of the others.
  const std::string& detail() const { return detail_; }

 private:
  MiMoAudioTokenizerError(Kind kind, std::string detail, const std::string& text)
      : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace corvane
