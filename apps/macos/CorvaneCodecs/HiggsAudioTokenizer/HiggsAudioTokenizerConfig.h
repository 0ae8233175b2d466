#pragma once

// The Higgs audio tokenizer's "config.json", its semantic model's shape and its error type.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

/// The HuBERT-style semantic model and its convolutional encoder.
struct HiggsAudioSemanticConfig {
  std::int64_t hiddenSize = 768;
  std::int64_t numHiddenLayers = 12;
  std::int64_t numAttentionHeads = 12;
  std::int64_t intermediateSize = 3072;
  std::vector<std::int64_t> convDim = {512, 512, 512, 512, 512, 512, 512};
  std::vector<std::int64_t> convKernel = {10, 3, 3, 3, 3, 2, 2};
  std::vector<std::int64_t> convStride = {5, 2, 2, 2, 2, 2, 2};
  std::int64_t kernelSize = 3;

  HiggsAudioSemanticConfig() = default;
  bool operator==(const HiggsAudioSemanticConfig&) const = default;

  /// Every key optional (missing or null takes the default); a mistyped value throws
  /// DecodingError.
  static HiggsAudioSemanticConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::json encode() const;
  /// Refuses (HiggsAudioTokenizerError::invalidInput naming the field) sizes the models cannot
  /// be built from: non-positive or oversized widths, kernels and strides, kernel or stride lists
  /// shorter than the convolution list, and a width not divisible by the heads and by 16.
  void validate() const;
};

struct HiggsAudioTokenizerConfig {
  std::string modelType = "higgs_audio_v2_tokenizer";
  std::int64_t sampleRate = 24000;
  std::int64_t codebookSize = 1024;
  std::int64_t codebookDim = 64;
  std::int64_t downsampleFactor = 320;
  std::int64_t dacSampleRate = 24000;
  std::int64_t dacNumCodebooks = 8;
  std::vector<std::int64_t> dacEncoderRatios = {8, 5, 4, 2, 3};
  std::int64_t dacEncoderHidden = 64;
  std::int64_t dacDecoderHidden = 1024;
  std::optional<HiggsAudioSemanticConfig> semanticModelConfig;
  std::int64_t semanticSampleRate = 16000;

  HiggsAudioTokenizerConfig() = default;
  HiggsAudioTokenizerConfig(std::string modelType, std::int64_t sampleRate,
                            std::int64_t codebookSize, std::int64_t codebookDim,
                            std::int64_t downsampleFactor, std::int64_t dacSampleRate,
                            std::int64_t dacNumCodebooks, std::vector<std::int64_t> dacEncoderRatios,
                            std::int64_t dacEncoderHidden, std::int64_t dacDecoderHidden);
  bool operator==(const HiggsAudioTokenizerConfig&) const = default;

  static HiggsAudioTokenizerConfig decode(const nlohmann::json& object);
  /// Every key in order; "semantic_model_config" only when present.
  nlohmann::json encode() const;
};

/// Failures of the tokenizer's encoder and loaders; what() is the description.
class HiggsAudioTokenizerError : public std::runtime_error {
 public:
  enum class Kind { missingConfig, missingWeights, invalidInput };
  static HiggsAudioTokenizerError missingConfig(const std::filesystem::path& file);
  static HiggsAudioTokenizerError missingWeights(const std::filesystem::path& file);
  static HiggsAudioTokenizerError invalidInput(const std::string& message);

  Kind kind() const { return kind_; }
  /// The file of missingConfig and missingWeights; empty for invalidInput.
  const std::filesystem::path& file() const { return file_; }

 private:
  HiggsAudioTokenizerError(Kind kind, std::filesystem::path file, const std::string& text)
      : std::runtime_error(text), kind_(kind), file_(std::move(file)) {}
  Kind kind_;
  std::filesystem::path file_;
};

}  // namespace corvane
