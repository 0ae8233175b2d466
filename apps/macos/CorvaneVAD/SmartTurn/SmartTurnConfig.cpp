#include "CorvaneVAD/SmartTurn/SmartTurnConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

namespace {

constexpr std::int64_t kLargestSize = std::int64_t{1} << 20;

template <class T>
void readOptional(const nlohmann::json& object, const char* key, const std::string& path, T& field) {
  if (auto value = decoding::optional<T>(object, key, path)) field = *value;
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, path, why);
}

void checkPositive(const std::string& path, std::int64_t value, std::int64_t highest = kLargestSize) {
  if (value < 1) refuse(path, "must be positive, not " + std::to_string(value));
  if (value > highest) refuse(path, std::to_string(value) + " is too large");
}

std::string shapeText(const std::vector<int>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

SmartTurnEncoderConfig SmartTurnEncoderConfig::decode(const nlohmann::json& object, const std::string& path) {
  decoding::expectObject(object, path);
  SmartTurnEncoderConfig c;
  readOptional(object, "model_type", path, c.modelType);
  readOptional(object, "num_mel_bins", path, c.numMelBins);
  readOptional(object, "max_source_positions", path, c.maxSourcePositions);
  readOptional(object, "d_model", path, c.dModel);
  readOptional(object, "encoder_attention_heads", path, c.encoderAttentionHeads);
  readOptional(object, "encoder_layers", path, c.encoderLayers);
  readOptional(object, "encoder_ffn_dim", path, c.encoderFfnDim);
  readOptional(object, "k_proj_bias", path, c.kProjBias);
  return c;
}

nlohmann::json SmartTurnEncoderConfig::encode() const {
  return {{"model_type", modelType},
          {"num_mel_bins", numMelBins},
          {"max_source_positions", maxSourcePositions},
          {"d_model", dModel},
          {"encoder_attention_heads", encoderAttentionHeads},
          {"encoder_layers", encoderLayers},
          {"encoder_ffn_dim", encoderFfnDim},
          {"k_proj_bias", kProjBias}};
}

SmartTurnProcessorConfig SmartTurnProcessorConfig::decode(const nlohmann::json& object,
                                                          const std::string& path) {
  decoding::expectObject(object, path);
  SmartTurnProcessorConfig c;
  readOptional(object, "sampling_rate", path, c.samplingRate);
  readOptional(object, "max_audio_seconds", path, c.maxAudioSeconds);
  readOptional(object, "n_fft", path, c.nFft);
  readOptional(object, "hop_length", path, c.hopLength);
  readOptional(object, "n_mels", path, c.nMels);
  readOptional(object, "normalize_audio", path, c.normalizeAudio);
  readOptional(object, "threshold", path, c.threshold);
  return c;
}

nlohmann::json SmartTurnProcessorConfig::encode() const {
  return {{"sampling_rate", samplingRate}, {"max_audio_seconds", maxAudioSeconds},
          {"n_fft", nFft},                 {"hop_length", hopLength},
          {"n_mels", nMels},               {"normalize_audio", normalizeAudio},
          {"threshold", threshold}};
}

SmartTurnConfig::SmartTurnConfig(std::string modelType_, std::string architecture_, std::string dtype_,
                                 SmartTurnEncoderConfig encoderConfig_,
                                 std::optional<SmartTurnProcessorConfig> processorConfig_,
                                 std::int64_t sampleRate_, std::int64_t maxAudioSeconds_, float threshold_)
    : modelType(std::move(modelType_)),
      architecture(std::move(architecture_)),
      dtype(std::move(dtype_)),
      encoderConfig(std::move(encoderConfig_)),
      sampleRate(sampleRate_),
      maxAudioSeconds(maxAudioSeconds_),
      threshold(threshold_) {
  if (processorConfig_) {
    processorConfig = *processorConfig_;
  } else {
    processorConfig = {sampleRate, maxAudioSeconds, 400, 160, encoderConfig.numMelBins, true, threshold};
  }
}

SmartTurnConfig SmartTurnConfig::decode(const nlohmann::json& document) {
  decoding::expectObject(document, "");
  SmartTurnConfig defaults;
  std::string modelType = defaults.modelType, architecture = defaults.architecture, dtype = defaults.dtype;
  readOptional(document, "model_type", "", modelType);
  readOptional(document, "architecture", "", architecture);
  readOptional(document, "dtype", "", dtype);
  SmartTurnEncoderConfig encoder;
  if (const auto* object = decoding::member(document, "encoder_config", "")) {
    encoder = SmartTurnEncoderConfig::decode(*object, "encoder_config");
  }
  std::optional<SmartTurnProcessorConfig> processor;
  if (const auto* object = decoding::member(document, "processor_config", "")) {
    processor = SmartTurnProcessorConfig::decode(*object, "processor_config");
  }
  std::int64_t sampleRate = defaults.sampleRate, maxAudioSeconds = defaults.maxAudioSeconds;
  float threshold = defaults.threshold;
  readOptional(document, "sample_rate", "", sampleRate);
  readOptional(document, "max_audio_seconds", "", maxAudioSeconds);
  readOptional(document, "threshold", "", threshold);
  SmartTurnConfig c(modelType, architecture, dtype, encoder, processor, sampleRate, maxAudioSeconds,
                    threshold);
  c.validate();
  return c;
}

void SmartTurnConfig::validate() const {
  const SmartTurnEncoderConfig& e = encoderConfig;
  checkPositive("encoder_config.num_mel_bins", e.numMelBins, 4096);
  checkPositive("encoder_config.max_source_positions", e.maxSourcePositions);
  checkPositive("encoder_config.d_model", e.dModel, 65536);
  checkPositive("encoder_config.encoder_attention_heads", e.encoderAttentionHeads, e.dModel);
  if (e.dModel % e.encoderAttentionHeads != 0) {
    refuse("encoder_config.encoder_attention_heads", "must divide d_model " + std::to_string(e.dModel));
  }
  if (e.encoderLayers < 0 || e.encoderLayers > 1024) {
    refuse("encoder_config.encoder_layers", "must be between 0 and 1024");
  }
  checkPositive("encoder_config.encoder_ffn_dim", e.encoderFfnDim, 1 << 18);
  // Absent at the top level: the processor was derived from the top-level keys.
  const SmartTurnProcessorConfig& p = processorConfig;
  checkPositive("processor_config.sampling_rate", p.samplingRate, 1 << 20);
  checkPositive("processor_config.max_audio_seconds", p.maxAudioSeconds, 3600);
  checkPositive("processor_config.n_fft", p.nFft, 1 << 16);
  checkPositive("processor_config.hop_length", p.hopLength, 1 << 16);
  if (p.nMels != e.numMelBins) {
    refuse("processor_config.n_mels", "must equal the encoder's num_mel_bins " + std::to_string(e.numMelBins));
  }
  const std::int64_t window = p.samplingRate * p.maxAudioSeconds;
  if (window > (std::int64_t{1} << 30)) refuse("processor_config.max_audio_seconds", "makes too long a window");
  if (window <= p.nFft / 2 || window < p.nFft) {
    refuse("processor_config.n_fft", "is longer than the audio window");
  }
  const std::int64_t frames = window / p.hopLength;
  const std::int64_t positions = (frames - 1) / 2 + 1;
  if (frames < 1 || positions > e.maxSourcePositions) {
    refuse("encoder_config.max_source_positions",
           std::to_string(positions) + " encoder frames do not fit " + std::to_string(e.maxSourcePositions));
  }
}

nlohmann::json SmartTurnConfig::encode() const {
  return {{"model_type", modelType},
          {"architecture", architecture},
          {"dtype", dtype},
          {"encoder_config", encoderConfig.encode()},
          {"processor_config", processorConfig.encode()},
          {"sample_rate", sampleRate},
          {"max_audio_seconds", maxAudioSeconds},
          {"threshold", threshold}};
}

SmartTurnError::SmartTurnError(Case kind, std::vector<int> shape)
    : std::runtime_error(std::string(kind == Case::invalidAudioShape ? "invalidAudioShape "
                                                                     : "invalidFeatureShape ") +
                         shapeText(shape)),
      kind_(kind),
      shape_(std::move(shape)) {}

}  // namespace corvane
