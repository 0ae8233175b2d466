#include "CorvaneVAD/Sortformer/SortformerConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

namespace {

template <class T>
void field(const nlohmann::json& object, const char* key, const std::string& path, T& value) {
  if (auto v = decoding::optional<T>(object, key, path)) value = *v;
}

// The nested object under `key`, or the top level when it is missing or null.
const nlohmann::json& nestedOrTop(const nlohmann::json& document, const char* key, std::string& path) {
  if (const auto* nested = decoding::member(document, key, "")) {
    decoding::expectObject(*nested, key);
    path = key;
    return *nested;
  }
  path = "";
  return document;
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, path, why);
}

void checkRange(const std::string& path, std::int64_t value, std::int64_t lowest, std::int64_t highest) {
  if (value < lowest || value > highest) {
    refuse(path, std::to_string(value) + " is outside " + std::to_string(lowest) + " to " + std::to_string(highest));
  }
}

}  // namespace

FCEncoderConfig FCEncoderConfig::decode(const nlohmann::json& o, const std::string& p) {
  decoding::expectObject(o, p);
  FCEncoderConfig c;
  field(o, "hidden_size", p, c.hiddenSize);
  field(o, "num_hidden_layers", p, c.numHiddenLayers);
  field(o, "num_attention_heads", p, c.numAttentionHeads);
  field(o, "num_key_value_heads", p, c.numKeyValueHeads);
  field(o, "intermediate_size", p, c.intermediateSize);
  field(o, "num_mel_bins", p, c.numMelBins);
  field(o, "conv_kernel_size", p, c.convKernelSize);
  field(o, "subsampling_factor", p, c.subsamplingFactor);
  field(o, "subsampling_conv_channels", p, c.subsamplingConvChannels);
  field(o, "subsampling_conv_kernel_size", p, c.subsamplingConvKernelSize);
  field(o, "subsampling_conv_stride", p, c.subsamplingConvStride);
  field(o, "max_position_embeddings", p, c.maxPositionEmbeddings);
  field(o, "attention_bias", p, c.attentionBias);
  field(o, "scale_input", p, c.scaleInput);
  return c;
}

nlohmann::ordered_json FCEncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["intermediate_size"] = intermediateSize;
  j["num_mel_bins"] = numMelBins;
  j["conv_kernel_size"] = convKernelSize;
  j["subsampling_factor"] = subsamplingFactor;
  j["subsampling_conv_channels"] = subsamplingConvChannels;
  j["subsampling_conv_kernel_size"] = subsamplingConvKernelSize;
  j["subsampling_conv_stride"] = subsamplingConvStride;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["attention_bias"] = attentionBias;
  j["scale_input"] = scaleInput;
  return j;
}

TFEncoderConfig TFEncoderConfig::decode(const nlohmann::json& o, const std::string& p) {
  decoding::expectObject(o, p);
  TFEncoderConfig c;
  field(o, "d_model", p, c.dModel);
  field(o, "encoder_layers", p, c.encoderLayers);
  field(o, "encoder_attention_heads", p, c.encoderAttentionHeads);
  field(o, "encoder_ffn_dim", p, c.encoderFfnDim);
  field(o, "layer_norm_eps", p, c.layerNormEps);
  field(o, "max_source_positions", p, c.maxSourcePositions);
  field(o, "k_proj_bias", p, c.kProjBias);
  return c;
}

nlohmann::ordered_json TFEncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["d_model"] = dModel;
  j["encoder_layers"] = encoderLayers;
  j["encoder_attention_heads"] = encoderAttentionHeads;
  j["encoder_ffn_dim"] = encoderFfnDim;
  j["layer_norm_eps"] = layerNormEps;
  j["max_source_positions"] = maxSourcePositions;
  j["k_proj_bias"] = kProjBias;
  return j;
}

ModulesConfig ModulesConfig::decode(const nlohmann::json& o, const std::string& p) {
  decoding::expectObject(o, p);
  ModulesConfig c;
  field(o, "num_speakers", p, c.numSpeakers);
  field(o, "fc_d_model", p, c.fcDModel);
  field(o, "tf_d_model", p, c.tfDModel);
  field(o, "subsampling_factor", p, c.subsamplingFactor);
  field(o, "chunk_len", p, c.chunkLen);
  field(o, "fifo_len", p, c.fifoLen);
  field(o, "spkcache_len", p, c.spkcacheLen);
  field(o, "spkcache_update_period", p, c.spkcacheUpdatePeriod);
  field(o, "chunk_left_context", p, c.chunkLeftContext);
  field(o, "chunk_right_context", p, c.chunkRightContext);
  field(o, "spkcache_sil_frames_per_spk", p, c.spkcacheSilFramesPerSpk);
  field(o, "pred_score_threshold", p, c.predScoreThreshold);
  field(o, "max_index", p, c.maxIndex);
  field(o, "scores_boost_latest", p, c.scoresBoostLatest);
  field(o, "sil_threshold", p, c.silThreshold);
  field(o, "strong_boost_rate", p, c.strongBoostRate);
  field(o, "weak_boost_rate", p, c.weakBoostRate);
  field(o, "min_pos_scores_rate", p, c.minPosScoresRate);
  field(o, "use_aosc", p, c.useAosc);
  return c;
}

nlohmann::ordered_json ModulesConfig::encode() const {
  nlohmann::ordered_json j;
  j["num_speakers"] = numSpeakers;
  j["fc_d_model"] = fcDModel;
  j["tf_d_model"] = tfDModel;
  j["subsampling_factor"] = subsamplingFactor;
  j["chunk_len"] = chunkLen;
  j["fifo_len"] = fifoLen;
  j["spkcache_len"] = spkcacheLen;
  j["spkcache_update_period"] = spkcacheUpdatePeriod;
  j["chunk_left_context"] = chunkLeftContext;
  j["chunk_right_context"] = chunkRightContext;
  j["spkcache_sil_frames_per_spk"] = spkcacheSilFramesPerSpk;
  j["pred_score_threshold"] = predScoreThreshold;
  j["max_index"] = maxIndex;
  j["scores_boost_latest"] = scoresBoostLatest;
  j["sil_threshold"] = silThreshold;
  j["strong_boost_rate"] = strongBoostRate;
  j["weak_boost_rate"] = weakBoostRate;
  j["min_pos_scores_rate"] = minPosScoresRate;
  j["use_aosc"] = useAosc;
  return j;
}

ProcessorConfig ProcessorConfig::decode(const nlohmann::json& o, const std::string& p) {
  decoding::expectObject(o, p);
  ProcessorConfig c;
  field(o, "feature_size", p, c.featureSize);
  field(o, "sampling_rate", p, c.samplingRate);
  field(o, "hop_length", p, c.hopLength);
  field(o, "n_fft", p, c.nFft);
  field(o, "win_length", p, c.winLength);
  field(o, "preemphasis", p, c.preemphasis);
  return c;
}

nlohmann::ordered_json ProcessorConfig::encode() const {
  nlohmann::ordered_json j;
  j["feature_size"] = featureSize;
  j["sampling_rate"] = samplingRate;
  j["hop_length"] = hopLength;
  j["n_fft"] = nFft;
  j["win_length"] = winLength;
  j["preemphasis"] = preemphasis;
  return j;
}

SortformerConfig SortformerConfig::decode(const nlohmann::json& document) {
  decoding::expectObject(document, "");
  SortformerConfig c;
  field(document, "model_type", "", c.modelType);
  field(document, "num_speakers", "", c.numSpeakers);
  std::string path;
  const nlohmann::json& fc = nestedOrTop(document, "fc_encoder_config", path);
  c.fcEncoderConfig = FCEncoderConfig::decode(fc, path);
  const nlohmann::json& tf = nestedOrTop(document, "tf_encoder_config", path);
  c.tfEncoderConfig = TFEncoderConfig::decode(tf, path);
  const nlohmann::json& modules = nestedOrTop(document, "modules_config", path);
  c.modulesConfig = ModulesConfig::decode(modules, path);
  const nlohmann::json& processor = nestedOrTop(document, "processor_config", path);
  c.processorConfig = ProcessorConfig::decode(processor, path);
  c.validate();
  return c;
}

void SortformerConfig::validate() const {
  constexpr std::int64_t kWidth = 1 << 16;
  const FCEncoderConfig& fc = fcEncoderConfig;
  checkRange("fc_encoder_config.hidden_size", fc.hiddenSize, 2, kWidth);
  if (fc.hiddenSize % 2 != 0) refuse("fc_encoder_config.hidden_size", "must be even");
  checkRange("fc_encoder_config.num_hidden_layers", fc.numHiddenLayers, 0, 1024);
  checkRange("fc_encoder_config.num_attention_heads", fc.numAttentionHeads, 1, fc.hiddenSize);
  if (fc.hiddenSize % fc.numAttentionHeads != 0) {
    refuse("fc_encoder_config.num_attention_heads", "must divide hidden_size");
  }
  checkRange("fc_encoder_config.intermediate_size", fc.intermediateSize, 1, 1 << 18);
  checkRange("fc_encoder_config.num_mel_bins", fc.numMelBins, 1, 4096);
  checkRange("fc_encoder_config.conv_kernel_size", fc.convKernelSize, 1, 1024);
  if (fc.convKernelSize % 2 == 0) refuse("fc_encoder_config.conv_kernel_size", "must be odd");
  checkRange("fc_encoder_config.subsampling_factor", fc.subsamplingFactor, 1, 1024);
  checkRange("fc_encoder_config.subsampling_conv_channels", fc.subsamplingConvChannels, 1, 1 << 14);
  checkRange("fc_encoder_config.subsampling_conv_kernel_size", fc.subsamplingConvKernelSize, 1, 63);
  if (fc.subsamplingConvKernelSize % 2 == 0) refuse("fc_encoder_config.subsampling_conv_kernel_size", "must be odd");
  if (fc.subsamplingConvStride != 2) refuse("fc_encoder_config.subsampling_conv_stride", "must be 2");

  const TFEncoderConfig& tf = tfEncoderConfig;
  checkRange("tf_encoder_config.d_model", tf.dModel, 1, kWidth);
  checkRange("tf_encoder_config.encoder_layers", tf.encoderLayers, 0, 1024);
  checkRange("tf_encoder_config.encoder_attention_heads", tf.encoderAttentionHeads, 1, tf.dModel);
  if (tf.dModel % tf.encoderAttentionHeads != 0) refuse("tf_encoder_config.encoder_attention_heads", "must divide d_model");
  checkRange("tf_encoder_config.encoder_ffn_dim", tf.encoderFfnDim, 1, 1 << 18);
  checkRange("tf_encoder_config.max_source_positions", tf.maxSourcePositions, 1, 1 << 20);

  const ModulesConfig& m = modulesConfig;
  checkRange("modules_config.num_speakers", m.numSpeakers, 1, 1024);
  if (m.fcDModel != fc.hiddenSize) refuse("modules_config.fc_d_model", "must equal hidden_size");
  if (m.tfDModel != tf.dModel) refuse("modules_config.tf_d_model", "must equal d_model");

  const ProcessorConfig& p = processorConfig;
  if (p.featureSize != fc.numMelBins) refuse("processor_config.feature_size", "must equal num_mel_bins");
  checkRange("processor_config.sampling_rate", p.samplingRate, 1, 1 << 20);
  checkRange("processor_config.hop_length", p.hopLength, 1, 1 << 16);
  checkRange("processor_config.n_fft", p.nFft, 1, 1 << 16);
  checkRange("processor_config.win_length", p.winLength, 1, p.nFft);
}

nlohmann::ordered_json SortformerConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["num_speakers"] = numSpeakers;
  j["fc_encoder_config"] = fcEncoderConfig.encode();
  j["tf_encoder_config"] = tfEncoderConfig.encode();
  j["modules_config"] = modulesConfig.encode();
  j["processor_config"] = processorConfig.encode();
  return j;
}

}  // namespace corvane
