#pragma once

// The IndexTTS folder's "config.json": the GPT-2 mel-code model with its conformer conditioning
// encoder, and the speaker-conditioned vocoder. Snake_case keys; every key but "gpt" and the
// GPT's eleven sizes and special tokens takes a default.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct IndexTTSConformerConfig {
  int inputSize = 100;
  int outputSize = 256;
  int numBlocks = 6;
  int linearUnits = 2048;
  int attentionHeads = 4;
  std::string posEncLayerType = "rel_pos";
  std::string inputLayer = "conv2d";
  int cnnModuleKernel = 15;
  int posEmbMaxLen = 2048;
  bool causalDownsampling = false;
  bool useBias = true;
  bool xscaling = true;
  bool macaronStyle = false;
  int perceiverMult = 2;

  bool operator==(const IndexTTSConformerConfig&) const = default;
  static IndexTTSConformerConfig decode(const nlohmann::json& json, const std::string& path = "");
  nlohmann::json encode() const;
};

struct IndexTTSGPTConfig {
  int modelDim = 0;
  int heads = 0;
  int layers = 0;
  int maxMelTokens = 0;
  int maxTextTokens = 0;
  int numberTextTokens = 0;
  int numberMelCodes = 0;
  int startMelToken = 0;
  int stopMelToken = 0;
  int startTextToken = 0;
  int stopTextToken = 0;
  bool useMelCodesAsInput = true;
  int melLengthCompression = 1024;
  std::string conditionType = "conformer_perceiver";
  IndexTTSConformerConfig conditionModule;
  int maxConditioningInputs = 1;
  int conditionNumLatent = 32;

  bool operator==(const IndexTTSGPTConfig&) const = default;
  static IndexTTSGPTConfig decode(const nlohmann::json& json, const std::string& path = "");
  nlohmann::json encode() const;
};

struct IndexTTSBigVGANConditioningConfig {
  int numMels = 100;
  std::vector<int> upsampleRates{8, 8, 2, 2};
  std::vector<int> upsampleKernelSizes{16, 16, 4, 4};
  int upsampleInitialChannel = 512;
  std::string resblock = "1";
  std::vector<int> resblockKernelSizes{3, 7, 11};
  std::vector<std::vector<int>> resblockDilationSizes{{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
  std::string activation = "snakebeta";
  bool snakeLogscale = true;
  bool useBiasAtFinal = true;
  bool useTanhAtFinal = true;
  int gptDim = 1;
  int speakerEmbeddingDim = 1;
  bool condDVectorInEachUpsamplingLayer = true;

  bool operator==(const IndexTTSBigVGANConditioningConfig&) const = default;
  static IndexTTSBigVGANConditioningConfig decode(const nlohmann::json& json,
                                                  const std::string& path = "");
  nlohmann::json encode() const;
  /// Refuses (DecodingError dataCorrupted under `path`) lists that do not pair up, a stage
  /// without residual kernel, rates, kernels or widths the layers cannot be built with.
  void checkSizes(const std::string& path = "bigvgan") const;
};

struct IndexTTSConfig {
  std::string modelType = "indextts";
  IndexTTSBigVGANConditioningConfig bigvgan;
  IndexTTSGPTConfig gpt;
  std::string tokenizerName;
  int sampleRate = 24000;

  bool operator==(const IndexTTSConfig&) const = default;
  static IndexTTSConfig decode(const nlohmann::json& json);
  /// Decodes the file's document; read and decoding errors propagate.
  static IndexTTSConfig load(const std::filesystem::path& file);
  nlohmann::json encode() const;
  /// Refuses (DecodingError dataCorrupted naming the key path) sizes the core and its
  /// conditioning encoder cannot be built or run with; the vocoder section is checked apart.
  void checkSizes() const;
};

/// The IndexTTS family's one error type: a kind and its payload (identifier, folder path or
/// message).
class IndexTTSError : public std::runtime_error {
 public:
  enum class Kind {
    invalidRepositoryID,
    missingWeights,
    missingTokenizer,
    invalidInput,
    unsupportedFullPipeline
  };

  static IndexTTSError invalidRepositoryID(const std::string& id);
  static IndexTTSError missingWeights(const std::filesystem::path& folder);
  static IndexTTSError missingTokenizer(const std::filesystem::path& folder);
  static IndexTTSError invalidInput(const std::string& message);
  static IndexTTSError unsupportedFullPipeline(const std::string& message);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string description() const { return what(); }

 private:
  IndexTTSError(Kind kind, std::string payload, const std::string& description);
  Kind kind_;
  std::string payload_;
};

/// The loader's check of the two switches the family supports, in that order.
void validateIndexTTSConfig(const IndexTTSConfig& config);

}  // namespace corvane
