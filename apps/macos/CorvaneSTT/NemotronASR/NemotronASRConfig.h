#pragma once

// The configuration of the prompted, cache-aware NemotronASR transducer, decoded from its
// "config.json", and the clean-up and key rules its loader shares with the Parakeet loader.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"

namespace corvane {

struct NemotronASRPreprocessConfig {
  int64_t sampleRate = 16000;
  int64_t features = 128;
  int64_t nFft = 512;
  float windowSize = 0.025f;
  float windowStride = 0.01f;
  std::string window = "hann";
  float preemph = 0.97f;
  float dither = 1e-5f;
  std::string normalize = "NA";
  float logZeroGuardValue = 5.9604645e-8f;
  int64_t padTo = 0;
  float padValue = 0;

  /// windowSize × sampleRate and windowStride × sampleRate in single precision, truncated.
  /// Decoding guarantees both fit an int and a stride of at least one sample.
  int winLength() const;
  int hopLength() const;

  /// Every key optional; sizes and the window products are checked (DecodingError naming the key).
  static NemotronASRPreprocessConfig decode(const nlohmann::json& object,
                                            const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const NemotronASRPreprocessConfig&) const = default;
};

/// The context of the depthwise convolution: causal (kernel − 1 frames on the left), or an
/// explicit left and right.
struct NemotronASRConvContextSize {
  enum class Kind { explicit_, causal };
  Kind kind = Kind::causal;
  int64_t left = 0;
  int64_t right = 0;

  static NemotronASRConvContextSize causal() { return {}; }
  static NemotronASRConvContextSize explicitContext(int64_t left, int64_t right) {
    return {Kind::explicit_, left, right};
  }
  /// "causal" in any case, else a list [a, b, ...] read as (a, b), [a] as (a, 0), [] as (0, 0).
  static NemotronASRConvContextSize decode(const nlohmann::json& value, const std::string& path);
  nlohmann::ordered_json encode() const;
  bool operator==(const NemotronASRConvContextSize& o) const {
    return kind == o.kind && (kind == Kind::causal || (left == o.left && right == o.right));
  }
};

struct NemotronASRConformerConfig {
  int64_t featIn = 128;
  int64_t nLayers = 24;
  int64_t dModel = 1024;
  int64_t nHeads = 8;
  int64_t ffExpansionFactor = 4;
  int64_t subsamplingFactor = 8;
  int64_t subsamplingConvChannels = 256;
  int64_t convKernelSize = 9;
  bool causalDownsampling = true;
  NemotronASRConvContextSize convContextSize;
  std::string convNormType = "layer_norm";
  std::string selfAttentionModel = "rel_pos";
  std::string attContextStyle = "chunked_limited";
  std::vector<std::vector<int64_t>> attContextSize{{56, 13}};
  int64_t posEmbMaxLen = 5000;
  bool useBias = false;
  bool xscaling = false;

  static NemotronASRConformerConfig decode(const nlohmann::json& object,
                                           const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const NemotronASRConformerConfig&) const = default;
};

struct NemotronASRPromptConfig {
  int64_t numPrompts = 128;
  int64_t promptHidden = 2048;
  std::map<std::string, int64_t> promptDictionary;

  static NemotronASRPromptConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  bool operator==(const NemotronASRPromptConfig&) const = default;
};

/// The prediction network: flat sizes win over the nested "prednet" object.
struct NemotronASRPredictConfig {
  int64_t predHidden = 0;
  int64_t predRnnLayers = 0;
  int64_t vocabSize = 0;
  bool blankAsPad = true;

  static NemotronASRPredictConfig decode(const nlohmann::json& object,
                                         const std::string& path = "");
  /// The four flat keys only.
  nlohmann::ordered_json encode() const;
  /// The shared prediction network's settings.
  NemoPredictConfig nemo() const;
  bool operator==(const NemotronASRPredictConfig&) const = default;
};

/// The joint network: flat sizes win over the nested "jointnet" object.
struct NemotronASRJointConfig {
  int64_t jointHidden = 0;
  std::string activation;
  int64_t encoderHidden = 0;
  int64_t predHidden = 0;
  int64_t numClasses = 0;
  std::optional<std::vector<std::string>> vocabulary;

  static NemotronASRJointConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
  /// The shared joint network's settings over `vocabulary`, no extra outputs.
  NemoJointConfig nemo(const std::vector<std::string>& vocabulary) const;
  bool operator==(const NemotronASRJointConfig&) const = default;
};

struct NemotronASRConfig {
  std::string modelType = "nemotron_asr";
  std::string target =
      "nemo.collections.asr.models.rnnt_bpe_models_prompt.EncDecRNNTBPEModelWithPrompt";
  NemotronASRPreprocessConfig preprocessor;
  NemotronASRConformerConfig encoder;
  NemotronASRPromptConfig prompt;
  NemotronASRPredictConfig decoder;
  NemotronASRJointConfig joint;
  std::vector<std::string> vocabulary;
  std::string defaultLanguage = "en";
  std::vector<int64_t> defaultAttContextSize{56, 13};
  std::optional<int64_t> maxSymbols;
  bool hasPromptConditioning = false;

  /// Decodes and checks the whole document before anything is built: DecodingError naming the
  /// coding path for a missing, mistyped or unusable value.
  static NemotronASRConfig decode(const nlohmann::json& object);
  static NemotronASRConfig decode(const std::string& jsonText);
  /// Every coded field; "max_symbols" only when present.
  nlohmann::ordered_json encode() const;
  bool operator==(const NemotronASRConfig&) const = default;
};

/// JSON text with the non-finite literals -Infinity, Infinity and NaN turned into null. Only
/// literals outside string values change (a piece "▁NaN" stays); text that is not valid UTF-8
/// comes back unchanged.
std::string replaceNonFiniteJSONNumbers(const std::string& bytes);

/// The module path of a numbered pre-encode convolution ("encoder.pre_encode.conv.N.R"): N = 0
/// is "conv0", N = 2, 5, ... the depthwise and N = 3, 6, ... the pointwise layers. Absent for
/// other names, N = 1, a negative N and the activation positions.
std::optional<std::string> renamePreEncodeConvKey(const std::string& key);

/// True for the activation positions N = 4, 7, 10, ... of that stack, which hold no tensors.
bool isPreEncodeActivationKey(const std::string& key);

}  // namespace corvane
