#pragma once

// The OmniVoice records: the voice's "config.json" with its Qwen3 backbone section, the audio
// tokenizer's configuration, and the knobs of one masked-generation run. Decoding is lenient
// (a missing or null key takes its default) but a present value must have the right type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneTTS/Qwen3/Qwen3Configuration.h"

namespace corvane {

struct OmniVoiceLLMConfig {
  std::vector<std::string> architectures{"Qwen3ForCausalLM"};
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  std::int64_t bosTokenId = 151643;
  std::int64_t chunkSizeFeedForward = 0;
  std::string dtype = "float32";
  std::int64_t eosTokenId = 151645;
  std::int64_t headDim = 128;
  std::string hiddenAct = "silu";
  std::int64_t hiddenSize = 1024;
  float initializerRange = 0.02f;
  std::int64_t intermediateSize = 3072;
  bool isEncoderDecoder = false;
  std::vector<std::string> layerTypes;
  std::int64_t maxPositionEmbeddings = 40960;
  std::int64_t maxWindowLayers = 28;
  std::string modelType = "qwen3";
  std::int64_t numAttentionHeads = 16;
  std::int64_t numHiddenLayers = 28;
  std::int64_t numKeyValueHeads = 8;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  std::string ropeType = "default";
  bool tieWordEmbeddings = true;
  bool useCache = true;
  std::int64_t vocabSize = 151676;

  static OmniVoiceLLMConfig decode(const nlohmann::json& object, const std::string& path = "");
  nlohmann::ordered_json encode() const;
};

struct OmniVoiceConfig {
  std::string modelType = "omnivoice";
  std::vector<std::string> architectures{"OmniVoice"};
  std::string dtype = "bfloat16";
  OmniVoiceLLMConfig llmConfig;
  std::vector<std::int64_t> audioCodebookWeights{8, 8, 8, 6, 6, 4, 4, 2, 2};
  std::int64_t audioMaskId = 1024;
  std::int64_t audioVocabSize = 1025;
  std::optional<std::int64_t> bosTokenId;
  std::int64_t eosTokenId = 151645;
  std::int64_t padTokenId = 151643;
  std::int64_t numAudioCodebook = 9;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;

  /// "llm_config" is required (keyNotFound); a mistyped value is a typeMismatch DecodingError.
  static OmniVoiceConfig decode(const nlohmann::json& object);
  nlohmann::ordered_json encode() const;

  /// The backbone's configuration: no quantization, 32768 positions, rate 24000, end 151645.
  Qwen3Configuration qwen3Configuration() const;
  /// Refuses (AudioGenerationError.invalidInput naming the field) sizes the model cannot be
  /// built from: not positive, beyond Tensor's int dimensions, or a mask id outside the codes.
  void validate() const;
};

struct OmniVoiceAudioTokenizerConfig {
  std::int64_t codebookSize = 1024;
  std::int64_t codebookDim = 64;
  std::int64_t nCodebooks = 9;
  std::int64_t hopLength = 960;
  std::int64_t samplingRate = 16000;
  std::vector<std::int64_t> downsamplingRatios{8, 5, 4, 2, 3};
  std::vector<std::int64_t> upsamplingRatios{8, 5, 4, 2, 3};
  std::int64_t encoderHiddenSize = 64;
  std::int64_t decoderHiddenSize = 1024;
  std::int64_t kernelSize = 3;
  std::int64_t hiddenSize = 768;
  std::int64_t numHiddenLayers = 12;
  std::int64_t numAttentionHeads = 12;
  std::int64_t intermediateSize = 3072;
  std::vector<std::int64_t> convDim{512, 512, 512, 512, 512, 512, 512};
  std::vector<std::int64_t> convKernel{10, 3, 3, 3, 3, 2, 2};
  std::vector<std::int64_t> convStride{5, 2, 2, 2, 2, 2, 2};
  std::int64_t sampleRate = 24000;
  std::int64_t semanticSampleRate = 16000;
  std::int64_t downsampleFactor = 320;

  static OmniVoiceAudioTokenizerConfig decode(const nlohmann::json& object);
  nlohmann::ordered_json encode() const;

  /// The frames of semantic features kept per acoustic frame (at least 1).
  int semanticFrameStride() const;
  /// Refuses (AudioGenerationError.invalidInput naming the field) what the networks cannot be
  /// built from: sizes not positive or overflowing, widths that do not meet (D/8 = 4H and
  /// 4H + hidden_size = decoder_hidden_size) and, with the semantic branch, down-sampling ratios
  /// whose product is not hop_length.
  void validate(bool includeSemantic) const;
};

struct OmniVoiceGenerateParameters {
  int numStep = 32;
  float guidanceScale = 2.0f;
  float speed = 1.0f;
  std::optional<float> duration;
  float tShift = 0.1f;
  bool denoise = true;
  bool postprocessOutput = true;
  float layerPenaltyFactor = 5.0f;
  float positionTemperature = 5.0f;
  float classTemperature = 0.0f;
  std::optional<std::uint64_t> seed;

  static OmniVoiceGenerateParameters fast();
  static OmniVoiceGenerateParameters highQuality();
  /// Refuses (invalidInput naming the knob) a tShift that is not positive and finite, and a
  /// guidance scale, temperature, speed or duration that is not finite.
  void validate() const;
};

}  // namespace corvane
