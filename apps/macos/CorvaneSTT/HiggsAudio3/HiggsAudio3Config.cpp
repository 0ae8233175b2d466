#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Config.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/ConfigurationChecks.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace {

const ConfigurationChecks kHiggsChecks("Higgs Audio 3");

constexpr const char* kEncoderPath = "audio_encoder_config";

}  // namespace

HiggsAudio3EncoderConfig HiggsAudio3EncoderConfig::decode(const nlohmann::json& o,
                                                          const std::string& path) {
  decoding::expectObject(o, path);
  HiggsAudio3EncoderConfig c;
  readOptional(o, "num_mel_bins", path, c.numMelBins);
  readOptional(o, "encoder_layers", path, c.encoderLayers);
  readOptional(o, "encoder_attention_heads", path, c.encoderAttentionHeads);
  readOptional(o, "encoder_ffn_dim", path, c.encoderFfnDim);
  readOptional(o, "d_model", path, c.dModel);
  readOptional(o, "max_source_positions", path, c.maxSourcePositions);
  return c;
}

nlohmann::ordered_json HiggsAudio3EncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["num_mel_bins"] = numMelBins;
  j["encoder_layers"] = encoderLayers;
  j["encoder_attention_heads"] = encoderAttentionHeads;
  j["encoder_ffn_dim"] = encoderFfnDim;
  j["d_model"] = dModel;
  j["max_source_positions"] = maxSourcePositions;
  return j;
}

Qwen3TextConfig HiggsAudio3Config::defaultTextConfig() {
  Qwen3TextConfig t;
  t.hiddenSize = 2048;
  t.intermediateSize = 6144;
  t.maxPositionEmbeddings = 32768;
  return t;
}

HiggsAudio3Config HiggsAudio3Config::decode(const nlohmann::json& root) {
  decoding::expectObject(root, "");
  HiggsAudio3Config c;
  readOptional(root, "model_type", "", c.modelType);
  if (const nlohmann::json* a = decoding::member(root, "audio_encoder_config", ""))
    c.audioEncoderConfig = HiggsAudio3EncoderConfig::decode(*a, kEncoderPath);
  if (const nlohmann::json* t = decoding::member(root, "text_config", ""))
    c.textConfig = Qwen3TextConfig::decode(*t, "text_config");
  readOptional(root, "projector_temporal_downsample", "", c.projectorTemporalDownsample);
  readOptional(root, "audio_in_token_idx", "", c.audioInTokenIndex);
  readOptional(root, "chunk_size_seconds", "", c.chunkSizeSeconds);
  readOptional(root, "sample_rate", "", c.sampleRate);
  try {
    c.perLayerQuantization = BaseConfiguration::decode(root).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization.reset();
  }
  return c;
}

nlohmann::ordered_json HiggsAudio3Config::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["audio_encoder_config"] = audioEncoderConfig.encode();
  j["text_config"] = textConfig.encode();
  j["projector_temporal_downsample"] = projectorTemporalDownsample;
  j["audio_in_token_idx"] = audioInTokenIndex;
  j["chunk_size_seconds"] = chunkSizeSeconds;
  j["sample_rate"] = sampleRate;
  return j;
}

void HiggsAudio3Config::validate() const {
  const auto& a = audioEncoderConfig;
  const bool supported = sampleRate == 16000 && chunkSizeSeconds > 0 && a.dModel >= 1 &&
                         a.encoderAttentionHeads >= 1 && a.dModel % a.encoderAttentionHeads == 0 &&
                         (projectorTemporalDownsample == 1 || projectorTemporalDownsample == 2) &&
                         !textConfig.ropeScaling;
  if (!supported) throw STTError::invalidInput("Unsupported Higgs model configuration");
  // Sizes the table leaves open: every one positive and small enough that no weight or
  // activation block overflows or outgrows memory.
  kHiggsChecks.range(kEncoderPath, "num_mel_bins", a.numMelBins, 1, 1024);
  kHiggsChecks.range(kEncoderPath, "encoder_layers", a.encoderLayers, 1, 256);
  kHiggsChecks.range(kEncoderPath, "encoder_attention_heads", a.encoderAttentionHeads, 1, 1024);
  kHiggsChecks.range(kEncoderPath, "encoder_ffn_dim", a.encoderFfnDim, 1, 1 << 18);
  kHiggsChecks.range(kEncoderPath, "d_model", a.dModel, 1, 1 << 16);
  kHiggsChecks.range(kEncoderPath, "max_source_positions", a.maxSourcePositions, 1, 1 << 20);
  kHiggsChecks.product(kEncoderPath, "encoder_ffn_dim", {a.dModel, a.encoderFfnDim});
  kHiggsChecks.product(kEncoderPath, "max_source_positions", {a.maxSourcePositions, a.dModel});
  kHiggsChecks.product(kEncoderPath, "num_mel_bins", {a.numMelBins, 3, a.dModel});
  kHiggsChecks.product(kEncoderPath, "d_model", {a.dModel, a.dModel, 4});
  kHiggsChecks.product(kEncoderPath, "d_model", {a.dModel, 2048});
  // The placeholder id only ever stands in the id list; it must still be a 32-bit id.
  kHiggsChecks.range("", "audio_in_token_idx", audioInTokenIndex, 0, (int64_t{1} << 31) - 1);
  textConfig.validate("text_config");
  kHiggsChecks.product("text_config", "hidden_size", {textConfig.hiddenSize, 2048});
}

}  // namespace corvane
