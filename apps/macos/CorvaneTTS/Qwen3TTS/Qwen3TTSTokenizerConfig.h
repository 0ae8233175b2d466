#pragma once

// The speech tokenizer's "config.json" and the speaker encoder's sizes of the model's
// "config.json". Decoding is lenient: every key is optional, null counts as absent, unknown keys
// are ignored and a value of the wrong JSON type fails the whole decoding (DecodingError). No
// range is checked here; the `validate()` members run before any module is built.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct Qwen3TTSTokenizerEncoderConfig {
  float frameRate = 12.5f;
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  int audioChannels = 1;
  int codebookDim = 256;
  int codebookSize = 2048;
  int compress = 2;
  int dilationGrowthRate = 2;
  int headDim = 64;
  std::string hiddenAct = "gelu";
  int hiddenSize = 512;
  int intermediateSize = 2048;
  int kernelSize = 7;
  int lastKernelSize = 3;
  float layerScaleInitialScale = 0.01f;
  int maxPositionEmbeddings = 8000;
  float normEps = 1e-5f;
  int numAttentionHeads = 8;
  int numFilters = 64;
  int numHiddenLayers = 8;
  int numKeyValueHeads = 8;
  int numQuantizers = 32;
  int numResidualLayers = 1;
  int numSemanticQuantizers = 1;
  int residualKernelSize = 3;
  float ropeTheta = 10000.0f;
  int samplingRate = 24000;
  int slidingWindow = 250;
  std::vector<int> upsamplingRatios{8, 6, 5, 4};
  bool useCausalConv = true;
  bool useConvShortcut = false;
  int vectorQuantizationHiddenDimension = 256;

  bool operator==(const Qwen3TTSTokenizerEncoderConfig&) const = default;
  static Qwen3TTSTokenizerEncoderConfig decode(const nlohmann::json& json,
                                               const std::string& path = "");
  nlohmann::json encode() const;
  /// The downsampling stride: the integer part of samplingRate / prod(upsamplingRatios) /
  /// frameRate, 1 when that is below 2. Throws std::invalid_argument when it is not finite or
  /// does not fit an int.
  int downsampleStride() const;
  /// Throws std::invalid_argument naming the first key the encoder cannot be built from.
  void validate() const;
};

struct Qwen3TTSTokenizerDecoderConfig {
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  int latentDim = 1024;
  int codebookDim = 512;
  int codebookSize = 2048;
  int decoderDim = 1536;
  std::string hiddenAct = "silu";
  int hiddenSize = 512;
  int intermediateSize = 1024;
  float layerScaleInitialScale = 0.01f;
  int maxPositionEmbeddings = 8000;
  int headDim = 64;
  int numAttentionHeads = 16;
  int numHiddenLayers = 8;
  int numKeyValueHeads = 16;
  int numQuantizers = 16;
  int numSemanticQuantizers = 1;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  int semanticCodebookSize = 4096;
  int slidingWindow = 72;
  std::vector<int> upsampleRates{8, 5, 4, 3};
  std::vector<int> upsamplingRatios{2, 2};
  int vectorQuantizationHiddenDimension = 512;

  bool operator==(const Qwen3TTSTokenizerDecoderConfig&) const = default;
  static Qwen3TTSTokenizerDecoderConfig decode(const nlohmann::json& json,
                                               const std::string& path = "");
  nlohmann::json encode() const;
  /// Samples per code frame: the product of `upsampleRates` and `upsamplingRatios`.
  long long totalUpsample() const;
  /// Throws std::invalid_argument naming the first key the decoder cannot be built from.
  void validate() const;
};

struct Qwen3TTSTokenizerConfig {
  std::optional<Qwen3TTSTokenizerEncoderConfig> encoderConfig;
  std::optional<Qwen3TTSTokenizerDecoderConfig> decoderConfig;
  int encoderValidNumQuantizers = 16;
  int inputSampleRate = 24000;
  int outputSampleRate = 24000;
  int decodeUpsampleRate = 1920;
  int encodeDownsampleRate = 1920;

  bool operator==(const Qwen3TTSTokenizerConfig&) const = default;
  static Qwen3TTSTokenizerConfig decode(const nlohmann::json& json, const std::string& path = "");
  nlohmann::json encode() const;
  /// The decoder configuration, or the default one when there is none.
  Qwen3TTSTokenizerDecoderConfig decoderOrDefault() const;
  /// "speech_tokenizer/config.json" under `modelFolder`. A file that cannot be read prints
  /// "Warning: speech_tokenizer/config.json not found, using defaults" and gives the defaults;
  /// a readable file that does not decode throws.
  static Qwen3TTSTokenizerConfig load(const std::filesystem::path& modelFolder);
  /// The same rule for the config.json of a speech-tokenizer folder itself.
  static Qwen3TTSTokenizerConfig loadFolder(const std::filesystem::path& tokenizerFolder);
};

struct Qwen3TTSSpeakerEncoderConfig {
  int melDim = 128;
  int encDim = 1024;
  std::vector<int> encChannels{512, 512, 512, 512, 1536};
  std::vector<int> encKernelSizes{5, 3, 3, 3, 1};
  std::vector<int> encDilations{1, 2, 3, 4, 1};
  int encAttentionChannels = 128;
  int encRes2netScale = 8;
  int encSeChannels = 128;
  int sampleRate = 24000;

  Qwen3TTSSpeakerEncoderConfig() = default;
  bool operator==(const Qwen3TTSSpeakerEncoderConfig&) const = default;
  static Qwen3TTSSpeakerEncoderConfig decode(const nlohmann::json& json,
                                             const std::string& path = "");
  nlohmann::json encode() const;
  /// Throws std::invalid_argument naming the first key the encoder cannot be built from.
  void validate() const;
};

}  // namespace corvane
