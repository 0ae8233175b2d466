#pragma once

// The "config.json" of a PocketTTS voice folder: nested or flat "flow_lm" and "mimi" objects,
// generation defaults, extra conditioners and their fuser. Written back always nested.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct PocketTTSFlowConfig {
  std::int64_t dim = 0;
  std::int64_t depth = 0;
  bool operator==(const PocketTTSFlowConfig&) const = default;
};

struct PocketTTSFlowLMTransformerConfig {
  double hiddenScale = 0;
  double maxPeriod = 0;
  std::int64_t dModel = 0;
  std::int64_t numHeads = 0;
  std::int64_t numLayers = 0;
  std::string gelu = "erf";
  bool operator==(const PocketTTSFlowLMTransformerConfig&) const = default;
};

struct PocketTTSLookupTableConfig {
  std::int64_t dim = 0;
  std::int64_t nBins = 0;
  std::string tokenizer;
  std::string tokenizerPath;
  bool operator==(const PocketTTSLookupTableConfig&) const = default;
};

struct PocketTTSFlowLMConfig {
  std::optional<std::string> dtype;
  PocketTTSFlowConfig flow;
  PocketTTSFlowLMTransformerConfig transformer;
  PocketTTSLookupTableConfig lookupTable;
  std::optional<std::string> weightsPath;
  std::optional<std::int64_t> ldim;
  std::string timeRmsNorm = "rms_var";
  bool operator==(const PocketTTSFlowLMConfig&) const = default;
};

struct PocketTTSSeanetConfig {
  std::int64_t dimension = 0;
  std::int64_t channels = 0;
  std::int64_t nFilters = 0;
  std::int64_t nResidualLayers = 0;
  std::vector<int> ratios;
  std::int64_t kernelSize = 0;
  std::int64_t residualKernelSize = 0;
  std::int64_t lastKernelSize = 0;
  std::int64_t dilationBase = 0;
  std::string padMode;
  std::int64_t compress = 0;
  bool operator==(const PocketTTSSeanetConfig&) const = default;
};

struct PocketTTSMimiTransformerConfig {
  std::int64_t dModel = 0;
  std::int64_t inputDimension = 0;
  std::vector<int> outputDimensions;
  std::int64_t numHeads = 0;
  std::int64_t numLayers = 0;
  double layerScale = 0;
  std::int64_t context = 0;
  std::int64_t dimFeedforward = 0;
  double maxPeriod = 0;
  bool operator==(const PocketTTSMimiTransformerConfig&) const = default;
};

struct PocketTTSQuantizerConfig {
  std::int64_t dimension = 0;
  std::int64_t outputDimension = 0;
  bool operator==(const PocketTTSQuantizerConfig&) const = default;
};

struct PocketTTSMimiConfig {
  std::optional<std::string> dtype;
  std::int64_t sampleRate = 0;
  std::int64_t channels = 0;
  double frameRate = 0;
  PocketTTSSeanetConfig seanet;
  PocketTTSMimiTransformerConfig transformer;
  PocketTTSQuantizerConfig quantizer;
  std::optional<std::string> weightsPath;
  bool encoderEnabled = true;
  std::string gelu = "tanh";
  bool operator==(const PocketTTSMimiConfig&) const = default;
};

struct PocketTTSConditionerConfig {
  struct LookupTable {
    std::int64_t nBins = 0;
    std::int64_t dim = 0;
    bool operator==(const LookupTable&) const = default;
  };
  struct Continuous {
    std::int64_t dim = 0;
    float scaleFactor = 0;
    float maxPeriod = 10000.0f;
    bool operator==(const Continuous&) const = default;
  };
  std::string name;
  std::string type;
  std::optional<LookupTable> lut;
  std::optional<Continuous> continuous;
  bool operator==(const PocketTTSConditionerConfig&) const = default;
};

struct PocketTTSFuserConfig {
  std::vector<std::string> sum;
  std::vector<std::string> cross;
  std::vector<std::string> streamingSum;
  bool operator==(const PocketTTSFuserConfig&) const = default;
};

struct PocketTTSModelConfig {
  std::string modelType = "pocket_tts";
  PocketTTSFlowLMConfig flowLM;
  PocketTTSMimiConfig mimi;
  std::optional<std::string> weightsPath;
  std::optional<std::string> weightsPathWithoutVoiceCloning;
  std::optional<std::string> modelPath;
  float temp = 0.7f;
  std::int64_t lsdDecodeSteps = 1;
  float eosThreshold = -4.0f;
  std::optional<float> noiseClamp;
  double audioPromptMinDuration = 0.0;
  std::optional<double> audioPromptMaxDuration;
  std::vector<PocketTTSConditionerConfig> conditioners;
  PocketTTSFuserConfig fuser;
  std::optional<std::string> weightsName;
  std::optional<std::string> tokenizerName;
  bool operator==(const PocketTTSModelConfig&) const = default;

  /// Reads the whole file and decodes it; DecodingError (with the key path) on a missing,
  /// mistyped or corrupted value, the reader's or parser's error otherwise.
  static PocketTTSModelConfig load(const std::filesystem::path& file);
  static PocketTTSModelConfig decode(const nlohmann::json& root);
  /// Nested layout, optional keys only when present.
  nlohmann::ordered_json encode() const;
};

}  // namespace corvane
