#pragma once

// The value records of the Chatterbox voice: the whole model's configuration with its T3 token
// model, the two T3 backbones, the voice encoder's front end, the fixed constants and the
// built-in conditioning arrays. Decoded from a model folder's "config.json".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "Tensor/Array.h"

namespace corvane {

struct LlamaBackboneConfig {
  struct RopeScaling {
    float factor = 8.0f;
    float highFreqFactor = 4.0f;
    float lowFreqFactor = 1.0f;
    std::int64_t originalMaxPositionEmbeddings = 8192;
    std::string ropeType = "llama3";
    bool operator==(const RopeScaling&) const = default;
  };

  std::string modelType;
  std::int64_t vocabSize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t numHiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t numAttentionHeads = 0;
  std::int64_t numKeyValueHeads = 0;
  std::int64_t headDim = 0;
  std::int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::optional<RopeScaling> ropeScaling;
  bool attentionBias = false;
  bool mlpBias = false;
  bool tieWordEmbeddings = false;
  bool operator==(const LlamaBackboneConfig&) const = default;

  static const LlamaBackboneConfig& llama520M();
};

struct GPT2BackboneConfig {
  std::string activationFunction;
  std::int64_t nCtx = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t nHead = 0;
  std::int64_t nLayer = 0;
  std::int64_t vocabSize = 0;
  float layerNormEpsilon = 0;
  bool operator==(const GPT2BackboneConfig&) const = default;

  /// Truncating; a zero nHead is refused when the record is decoded.
  std::int64_t headDim() const { return nHead == 0 ? 0 : hiddenSize / nHead; }
  std::int64_t intermediateSize() const { return 4 * hiddenSize; }

  static const GPT2BackboneConfig& medium();
};

struct T3Configuration {
  std::int64_t textTokensDictSize = 0;
  std::int64_t startTextToken = 0;
  std::int64_t stopTextToken = 0;
  std::int64_t maxTextTokens = 0;
  std::int64_t speechTokensDictSize = 0;
  std::int64_t startSpeechToken = 0;
  std::int64_t stopSpeechToken = 0;
  std::int64_t maxSpeechTokens = 0;
  std::string llamaConfigName;
  std::optional<std::string> inputPosEmb;
  std::int64_t speechCondPromptLen = 0;
  std::string encoderType;
  std::int64_t speakerEmbedSize = 0;
  bool usePerceiverResampler = false;
  bool emotionAdv = false;
  bool operator==(const T3Configuration&) const = default;

  bool isGPT() const { return llamaConfigName.find("GPT2") != std::string::npos; }
  std::int64_t nChannels() const { return 1024; }
  std::int64_t numLayers() const { return isGPT() ? 24 : 30; }
  bool isMultilingual() const { return textTokensDictSize == 2454; }

  static const T3Configuration& englishOnly();
  static const T3Configuration& multilingual();
  static const T3Configuration& turbo();
};

struct VoiceEncoderConfiguration {
  std::int64_t numMels = 40;
  std::int64_t sampleRate = 16000;
  std::int64_t speakerEmbedSize = 256;
  std::int64_t veHiddenSize = 256;
  std::int64_t nFft = 400;
  std::int64_t hopSize = 160;
  std::int64_t winSize = 400;
  std::int64_t fmax = 8000;
  std::int64_t fmin = 0;
  float preemphasis = 0.0f;
  float melPower = 2.0f;
  std::string melType = "amp";
  bool normalizedMels = false;
  std::int64_t vePartialFrames = 160;
  bool veFinalRelu = true;
  float stftMagnitudeMin = 1e-4f;
  bool operator==(const VoiceEncoderConfiguration&) const = default;

  static const VoiceEncoderConfiguration& defaultConfiguration();
  /// Decodes the sixteen required keys; refuses sizes the front end cannot use.
  static VoiceEncoderConfiguration decode(std::string_view json);
  std::string encode() const;
};

struct ChatterboxConstants {
  static constexpr int s3SampleRate = 16000;
  static constexpr int s3genSampleRate = 24000;
  static constexpr int speechVocabSize = 6561;
  static constexpr int encCondLen = 96000;
  static constexpr int decCondLen = 240000;
};

struct ChatterboxConfiguration {
  std::string modelType = "chatterbox";
  T3Configuration t3Config;
  std::optional<GPT2BackboneConfig> gpt2Config;
  std::int64_t s3Sr = 16000;
  std::int64_t s3genSr = 24000;
  std::int64_t sampleRate = 24000;
  std::int64_t encCondLen = 96000;
  std::int64_t decCondLen = 240000;
  std::optional<std::string> modelPath;
  bool meanflow = true;
  std::int64_t decoderInChannels = 320;
  std::int64_t decoderOutChannels = 80;
  std::vector<std::int64_t> decoderChannels{256};
  std::int64_t decoderNBlocks = 4;
  std::int64_t decoderNumMidBlocks = 12;
  std::int64_t decoderNumHeads = 8;
  std::int64_t decoderAttentionHeadDim = 64;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;
  bool operator==(const ChatterboxConfiguration&) const = default;

  bool isTurbo() const { return modelType == "chatterbox_turbo" || t3Config.isGPT(); }

  /// Each access is a copy of the preset.
  static ChatterboxConfiguration defaultConfiguration();
  static ChatterboxConfiguration turbo();

  /// Decodes a "config.json" document; a missing key takes its default, a mistyped or
  /// out-of-range value throws DecodingError naming the key.
  static ChatterboxConfiguration decode(std::string_view json);
  /// The document in its key order; quantization is never written.
  std::string encode() const;
};

/// The built-in voice of a model folder, every array evaluated when the record is made.
struct DefaultConditioning {
  DefaultConditioning(tensor::Array speakerEmb, tensor::Array condPromptSpeechTokens,
                      tensor::Array emotionAdv, tensor::Array xVector, tensor::Array promptToken,
                      tensor::Array promptTokenLen, tensor::Array promptFeat,
                      tensor::Array promptFeatLen);

  tensor::Array speakerEmb;
  tensor::Array condPromptSpeechTokens;
  tensor::Array emotionAdv;
  tensor::Array xVector;
  tensor::Array promptToken;
  tensor::Array promptTokenLen;
  tensor::Array promptFeat;
  tensor::Array promptFeatLen;
};

/// The sizes the published model fixes outside its configuration. Tests build reduced models
/// through the real constructors and loaders with smaller values.
struct ChatterboxSizes {
  LlamaBackboneConfig t3Backbone = LlamaBackboneConfig::llama520M();
  /// Width of the conditioning prefix (the perceiver, speaker and emotion projections).
  std::int64_t nChannels = 1024;
  std::int64_t perceiverQueries = 32;
  std::int64_t perceiverHeads = 4;
  int s3genInputSize = 512;
  VoiceEncoderConfiguration voiceEncoder = VoiceEncoderConfiguration::defaultConfiguration();
  /// Width, heads and layers of the speech tokenizer fetched for voice cloning.
  int s3TokenizerWidth = 1280;
  int s3TokenizerHeads = 20;
  int s3TokenizerLayers = 6;
};

}  // namespace corvane
