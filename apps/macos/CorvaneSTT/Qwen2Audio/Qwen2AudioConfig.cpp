#include "CorvaneSTT/Qwen2Audio/Qwen2AudioConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/ConfigurationChecks.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace {

const ConfigurationChecks kQwen2AudioChecks("Qwen2-Audio");

}  // namespace

Qwen2AudioEncoderConfig Qwen2AudioEncoderConfig::decode(const nlohmann::json& o,
                                                        const std::string& path) {
  decoding::expectObject(o, path);
  Qwen2AudioEncoderConfig c;
  readOptional(o, "d_model", path, c.dModel);
  readOptional(o, "encoder_layers", path, c.encoderLayers);
  readOptional(o, "encoder_attention_heads", path, c.encoderAttentionHeads);
  readOptional(o, "encoder_ffn_dim", path, c.encoderFFNDim);
  readOptional(o, "num_mel_bins", path, c.numMelBins);
  readOptional(o, "max_source_positions", path, c.maxSourcePositions);
  return c;
}

nlohmann::ordered_json Qwen2AudioEncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["d_model"] = dModel;
  j["encoder_layers"] = encoderLayers;
  j["encoder_attention_heads"] = encoderAttentionHeads;
  j["encoder_ffn_dim"] = encoderFFNDim;
  j["num_mel_bins"] = numMelBins;
  j["max_source_positions"] = maxSourcePositions;
  return j;
}

Qwen2Configuration Qwen2AudioConfig::defaultTextConfig() {
  Qwen2Configuration t;
  t.hiddenSize = 4096;
  t.hiddenLayers = 32;
  t.intermediateSize = 11008;
  t.attentionHeads = 32;
  t.rmsNormEps = 1e-5f;
  t.vocabularySize = 156032;
  t.kvHeads = 32;
  t.ropeTheta = 10000.0f;
  t.ropeTraditional = false;
  t.tieWordEmbeddings = false;
  return t;
}

Qwen2AudioConfig Qwen2AudioConfig::decode(const nlohmann::json& root) {
  decoding::expectObject(root, "");
  Qwen2AudioConfig c;
  readOptional(root, "model_type", "", c.modelType);
  if (const nlohmann::json* a = decoding::member(root, "audio_config", ""))
    c.audioConfig = Qwen2AudioEncoderConfig::decode(*a, "audio_config");
  else
    c.audioConfig = Qwen2AudioEncoderConfig::decode(root, "");

  const bool nested = root.contains("text_config");
  const std::string textPath = nested ? "text_config" : "";
  if (nested && !root.at("text_config").is_object())
    throw DecodingError(DecodingError::Kind::typeMismatch, "text_config", "Expected an object");
  const nlohmann::json& text = nested ? root.at("text_config") : root;
  Qwen2Configuration& t = c.textConfig;
  readOptional(text, "hidden_size", textPath, t.hiddenSize);
  readOptional(text, "num_hidden_layers", textPath, t.hiddenLayers);
  readOptional(text, "intermediate_size", textPath, t.intermediateSize);
  readOptional(text, "num_attention_heads", textPath, t.attentionHeads);
  readOptional(text, "rms_norm_eps", textPath, t.rmsNormEps);
  readOptional(text, "vocab_size", textPath, t.vocabularySize);
  readOptional(text, "num_key_value_heads", textPath, t.kvHeads);
  readOptional(text, "rope_theta", textPath, t.ropeTheta);
  readOptional(text, "rope_traditional", textPath, t.ropeTraditional);
  t.ropeScaling = decodeRopeScaling(text, textPath);
  readOptional(text, "tie_word_embeddings", textPath, t.tieWordEmbeddings);

  if (auto v = decoding::optional<int64_t>(root, "audio_token_index", ""))
    c.audioTokenId = *v;
  else
    readOptional(root, "audio_token_id", "", c.audioTokenId);
  if (auto v = decoding::optional<int64_t>(root, "eos_token_id", ""))
    c.eosTokenId = *v;
  else
    readOptional(text, "eos_token_id", textPath, c.eosTokenId);
  try {
    c.perLayerQuantization = BaseConfiguration::decode(root).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization.reset();
  }
  return c;
}

nlohmann::ordered_json Qwen2AudioConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["audio_config"] = audioConfig.encode();
  j["text_config"] = textConfig.encode();
  j["audio_token_index"] = audioTokenId;
  j["eos_token_id"] = eosTokenId;
  return j;
}

void Qwen2AudioConfig::checkConsistency() const {
  const auto& a = audioConfig;
  const auto& t = textConfig;
  const bool consistent =
      a.dModel >= 4 && a.dModel % 2 == 0 && a.encoderAttentionHeads >= 1 &&
      a.dModel % a.encoderAttentionHeads == 0 && a.encoderLayers >= 1 && a.encoderFFNDim >= 1 &&
      a.numMelBins >= 1 && a.maxSourcePositions >= 1 && t.hiddenSize >= 1 && t.hiddenLayers >= 1 &&
      t.intermediateSize >= 1 && t.attentionHeads >= 1 && t.kvHeads >= 1 &&
      t.hiddenSize % t.attentionHeads == 0 && t.attentionHeads % t.kvHeads == 0 &&
      audioTokenId >= 0 && audioTokenId < t.vocabularySize && eosTokenId >= 0 &&
      eosTokenId < t.vocabularySize;
  if (!consistent) throw STTError::modelNotInitialized("Inconsistent Qwen2-Audio configuration");
  // Sizes the conditions leave open: each small enough that no weight, activation or window
  // (maxSourcePositions x 320 samples) overflows or outgrows memory.
  kQwen2AudioChecks.range("audio_config", "d_model", a.dModel, 4, 1 << 16);
  kQwen2AudioChecks.range("audio_config", "encoder_layers", a.encoderLayers, 1, 256);
  kQwen2AudioChecks.range("audio_config", "encoder_ffn_dim", a.encoderFFNDim, 1, 1 << 18);
  kQwen2AudioChecks.range("audio_config", "num_mel_bins", a.numMelBins, 1, 1024);
  kQwen2AudioChecks.range("audio_config", "max_source_positions", a.maxSourcePositions, 1, 1 << 16);
  kQwen2AudioChecks.product("audio_config", "encoder_ffn_dim", {a.dModel, a.encoderFFNDim});
  kQwen2AudioChecks.product("audio_config", "d_model", {a.dModel, a.dModel, 3});
  kQwen2AudioChecks.product("audio_config", "num_mel_bins", {a.numMelBins, 3, a.dModel});
  kQwen2AudioChecks.product("audio_config", "max_source_positions",
                            {a.maxSourcePositions, 2, a.dModel});
  kQwen2AudioChecks.range("text_config", "num_hidden_layers", t.hiddenLayers, 1, 512);
  kQwen2AudioChecks.product("text_config", "intermediate_size", {t.hiddenSize, t.intermediateSize});
  kQwen2AudioChecks.product("text_config", "hidden_size", {t.hiddenSize, t.hiddenSize});
  kQwen2AudioChecks.product("text_config", "hidden_size", {t.hiddenSize, a.dModel});
  kQwen2AudioChecks.product("text_config", "vocab_size", {t.vocabularySize, t.hiddenSize},
                            ConfigurationChecks::kTableLimit);
}

}  // namespace corvane
