#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModelConfig.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using nlohmann::json;

template <class T>
void qwen3ttsTake(const json& o, std::string_view key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = std::move(*v);
}

// A number past float's range would become infinity, which JSON cannot write back.
void qwen3ttsTake(const json& o, std::string_view key, const std::string& path, float& field) {
  const auto v = decoding::optional<double>(o, key, path);
  if (!v) return;
  if (!(std::abs(*v) <= static_cast<double>(std::numeric_limits<float>::max())))
    throw DecodingError(DecodingError::Kind::dataCorrupted, decoding::childPath(path, key),
                        "The number does not fit a 32-bit float");
  field = static_cast<float>(*v);
}

template <class T>
void qwen3ttsTakeOptional(const json& o, std::string_view key, const std::string& path,
                          std::optional<T>& field) {
  field = decoding::optional<T>(o, key, path);
}

template <class V>
std::optional<std::map<std::string, V>> qwen3ttsTable(const json& o, std::string_view key,
                                                      const std::string& path) {
  const json* m = decoding::member(o, key, path);
  if (!m) return std::nullopt;
  const std::string here = decoding::childPath(path, key);
  decoding::expectObject(*m, here);
  std::map<std::string, V> table;
  for (auto it = m->begin(); it != m->end(); ++it) {
    const std::string at = decoding::childPath(here, it.key());
    if constexpr (std::is_same_v<V, int>) {
      int v = 0;
      decoding::decode(it.value(), at, v);
      table.emplace(it.key(), v);
    } else {
      table.emplace(it.key(), V::decode(it.value(), at));
    }
  }
  return table;
}

template <class V>
json qwen3ttsEncodeTable(const std::map<std::string, V>& table) {
  json o = json::object();
  for (const auto& [k, v] : table) {
    if constexpr (std::is_same_v<V, int>)
      o[k] = v;
    else
      o[k] = v.encode();
  }
  return o;
}

// Widths and counts stay far below the point where a product of two of them overflows 32 bits.
constexpr long long kQwen3TTSMaxWidth = 1 << 15;
constexpr long long kQwen3TTSMaxRows = 1 << 22;

[[noreturn]] void qwen3ttsRefuse(const std::string& what) { throw std::invalid_argument(what); }

void qwen3ttsSized(const std::string& key, long long value, long long least, long long most) {
  if (value < least || value > most)
    qwen3ttsRefuse("\"" + key + "\" is " + std::to_string(value) + "; it must lie in [" +
                   std::to_string(least) + ", " + std::to_string(most) + "]");
}

void qwen3ttsInside(const std::string& key, long long id, long long size,
                    const std::string& sizeKey) {
  if (id < 0 || id >= size)
    qwen3ttsRefuse("\"" + key + "\" is " + std::to_string(id) + "; it must lie in [0, " +
                   std::to_string(size) + ") (\"" + sizeKey + "\")");
}

void qwen3ttsFiniteEps(const std::string& key, float eps) {
  if (!(eps > 0) || !std::isfinite(eps))
    qwen3ttsRefuse("\"" + key + "\" must be a positive finite number");
}

// Shared by the talker and the code predictor: the attention and feed-forward sizes.
void qwen3ttsAttentionSizes(const std::string& p, int hidden, int inner, int layers, int heads,
                            int kvHeads, int headDim, float eps, float theta) {
  qwen3ttsSized(p + ".hidden_size", hidden, 1, kQwen3TTSMaxWidth);
  qwen3ttsSized(p + ".intermediate_size", inner, 1, 4 * kQwen3TTSMaxWidth);
  qwen3ttsSized(p + ".num_hidden_layers", layers, 0, 1024);
  qwen3ttsSized(p + ".num_attention_heads", heads, 1, 1024);
  qwen3ttsSized(p + ".num_key_value_heads", kvHeads, 1, heads);
  if (heads % kvHeads != 0)
    qwen3ttsRefuse("\"" + p + ".num_key_value_heads\" (" + std::to_string(kvHeads) +
                   ") must divide \"" + p + ".num_attention_heads\" (" + std::to_string(heads) +
                   ")");
  qwen3ttsSized(p + ".head_dim", headDim, 2, 1024);
  if (headDim % 2 != 0)
    qwen3ttsRefuse("\"" + p + ".head_dim\" is " + std::to_string(headDim) + "; it must be even");
  qwen3ttsSized(p + ".num_attention_heads * head_dim",
                static_cast<long long>(heads) * headDim, 1, kQwen3TTSMaxWidth);
  qwen3ttsFiniteEps(p + ".rms_norm_eps", eps);
  if (!(theta > 0) || !std::isfinite(theta))
    qwen3ttsRefuse("\"" + p + ".rope_theta\" must be a positive finite number");
}

}  // namespace

// ---- speaker tables

int SpkIdValue::intValue() const {
  if (const int* v = std::get_if<int>(&value)) return *v;
  const auto& list = std::get<std::vector<int>>(value);
  return list.empty() ? 0 : list.front();
}

SpkIdValue SpkIdValue::decode(const json& j, const std::string& path) {
  try {
    int v = 0;
    decoding::decode(j, path, v);
    return {v};
  } catch (const DecodingError&) {
  }
  std::vector<int> list;
  decoding::decode(j, path, list);
  return {std::move(list)};
}

json SpkIdValue::encode() const {
  if (const int* v = std::get_if<int>(&value)) return *v;
  return std::get<std::vector<int>>(value);
}

bool SpkDialectValue::isDialect() const {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  return true;
}

std::optional<std::string> SpkDialectValue::dialectName() const {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::nullopt;
}

SpkDialectValue SpkDialectValue::decode(const json& j, const std::string& path) {
  try {
    bool b = false;
    decoding::decode(j, path, b);
    return {b};
  } catch (const DecodingError&) {
  }
  std::string s;
  decoding::decode(j, path, s);
  return {std::move(s)};
}

json SpkDialectValue::encode() const {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  return std::get<std::string>(value);
}

// ---- code predictor

Qwen3TTSTalkerCodePredictorConfig Qwen3TTSTalkerCodePredictorConfig::decode(const json& o,
                                                                            const std::string& p) {
  decoding::expectObject(o, p);
  Qwen3TTSTalkerCodePredictorConfig c;
  qwen3ttsTake(o, "vocab_size", p, c.vocabSize);
  qwen3ttsTake(o, "hidden_size", p, c.hiddenSize);
  qwen3ttsTake(o, "intermediate_size", p, c.intermediateSize);
  qwen3ttsTake(o, "num_hidden_layers", p, c.numHiddenLayers);
  qwen3ttsTake(o, "num_attention_heads", p, c.numAttentionHeads);
  qwen3ttsTake(o, "num_key_value_heads", p, c.numKeyValueHeads);
  qwen3ttsTake(o, "head_dim", p, c.headDim);
  qwen3ttsTake(o, "hidden_act", p, c.hiddenAct);
  qwen3ttsTake(o, "max_position_embeddings", p, c.maxPositionEmbeddings);
  qwen3ttsTake(o, "rms_norm_eps", p, c.rmsNormEps);
  qwen3ttsTake(o, "rope_theta", p, c.ropeTheta);
  c.ropeScaling = decodeRopeScaling(o, p);
  qwen3ttsTake(o, "attention_bias", p, c.attentionBias);
  qwen3ttsTakeOptional(o, "sliding_window", p, c.slidingWindow);
  qwen3ttsTakeOptional(o, "layer_types", p, c.layerTypes);
  qwen3ttsTake(o, "attention_dropout", p, c.attentionDropout);
  qwen3ttsTake(o, "num_code_groups", p, c.numCodeGroups);
  return c;
}

json Qwen3TTSTalkerCodePredictorConfig::encode() const {
  json o = json::object();
  o["vocab_size"] = vocabSize;
  o["hidden_size"] = hiddenSize;
  o["intermediate_size"] = intermediateSize;
  o["num_hidden_layers"] = numHiddenLayers;
  o["num_attention_heads"] = numAttentionHeads;
  o["num_key_value_heads"] = numKeyValueHeads;
  o["head_dim"] = headDim;
  o["hidden_act"] = hiddenAct;
  o["max_position_embeddings"] = maxPositionEmbeddings;
  o["rms_norm_eps"] = rmsNormEps;
  o["rope_theta"] = ropeTheta;
  if (ropeScaling) o["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  o["attention_bias"] = attentionBias;
  if (slidingWindow) o["sliding_window"] = *slidingWindow;
  if (layerTypes) o["layer_types"] = *layerTypes;
  o["attention_dropout"] = attentionDropout;
  o["num_code_groups"] = numCodeGroups;
  return o;
}

void Qwen3TTSTalkerCodePredictorConfig::validate(const std::string& p) const {
  qwen3ttsSized(p + ".vocab_size", vocabSize, 1, kQwen3TTSMaxRows);
  qwen3ttsAttentionSizes(p, hiddenSize, intermediateSize, numHiddenLayers, numAttentionHeads,
                         numKeyValueHeads, headDim, rmsNormEps, ropeTheta);
  qwen3ttsSized(p + ".num_code_groups", numCodeGroups, 1, 1024);
}

// ---- talker

Qwen3TTSTalkerConfig Qwen3TTSTalkerConfig::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  Qwen3TTSTalkerConfig c;
  if (const json* cp = decoding::member(o, "code_predictor_config", p))
    c.codePredictorConfig = Qwen3TTSTalkerCodePredictorConfig::decode(
        *cp, decoding::childPath(p, "code_predictor_config"));
  qwen3ttsTake(o, "vocab_size", p, c.vocabSize);
  qwen3ttsTake(o, "hidden_size", p, c.hiddenSize);
  qwen3ttsTake(o, "intermediate_size", p, c.intermediateSize);
  qwen3ttsTake(o, "num_hidden_layers", p, c.numHiddenLayers);
  qwen3ttsTake(o, "num_attention_heads", p, c.numAttentionHeads);
  qwen3ttsTake(o, "num_key_value_heads", p, c.numKeyValueHeads);
  qwen3ttsTake(o, "head_dim", p, c.headDim);
  qwen3ttsTake(o, "hidden_act", p, c.hiddenAct);
  qwen3ttsTake(o, "max_position_embeddings", p, c.maxPositionEmbeddings);
  qwen3ttsTake(o, "rms_norm_eps", p, c.rmsNormEps);
  qwen3ttsTake(o, "rope_theta", p, c.ropeTheta);
  c.ropeScaling = decodeRopeScaling(o, p);
  qwen3ttsTake(o, "attention_bias", p, c.attentionBias);
  qwen3ttsTakeOptional(o, "sliding_window", p, c.slidingWindow);
  qwen3ttsTake(o, "attention_dropout", p, c.attentionDropout);
  qwen3ttsTake(o, "num_code_groups", p, c.numCodeGroups);
  qwen3ttsTake(o, "text_hidden_size", p, c.textHiddenSize);
  qwen3ttsTake(o, "text_vocab_size", p, c.textVocabSize);
  qwen3ttsTake(o, "codec_eos_token_id", p, c.codecEosTokenId);
  qwen3ttsTake(o, "codec_think_id", p, c.codecThinkId);
  qwen3ttsTake(o, "codec_nothink_id", p, c.codecNothinkId);
  qwen3ttsTake(o, "codec_think_bos_id", p, c.codecThinkBosId);
  qwen3ttsTake(o, "codec_think_eos_id", p, c.codecThinkEosId);
  qwen3ttsTake(o, "codec_pad_id", p, c.codecPadId);
  qwen3ttsTake(o, "codec_bos_id", p, c.codecBosId);
  c.codecLanguageId = qwen3ttsTable<int>(o, "codec_language_id", p);
  c.spkId = qwen3ttsTable<SpkIdValue>(o, "spk_id", p);
  c.spkIsDialect = qwen3ttsTable<SpkDialectValue>(o, "spk_is_dialect", p);
  return c;
}

json Qwen3TTSTalkerConfig::encode() const {
  json o = json::object();
  if (codePredictorConfig) o["code_predictor_config"] = codePredictorConfig->encode();
  o["vocab_size"] = vocabSize;
  o["hidden_size"] = hiddenSize;
  o["intermediate_size"] = intermediateSize;
  o["num_hidden_layers"] = numHiddenLayers;
  o["num_attention_heads"] = numAttentionHeads;
  o["num_key_value_heads"] = numKeyValueHeads;
  o["head_dim"] = headDim;
  o["hidden_act"] = hiddenAct;
  o["max_position_embeddings"] = maxPositionEmbeddings;
  o["rms_norm_eps"] = rmsNormEps;
  o["rope_theta"] = ropeTheta;
  if (ropeScaling) o["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  o["attention_bias"] = attentionBias;
  if (slidingWindow) o["sliding_window"] = *slidingWindow;
  o["attention_dropout"] = attentionDropout;
  o["num_code_groups"] = numCodeGroups;
  o["text_hidden_size"] = textHiddenSize;
  o["text_vocab_size"] = textVocabSize;
  o["codec_eos_token_id"] = codecEosTokenId;
  o["codec_think_id"] = codecThinkId;
  o["codec_nothink_id"] = codecNothinkId;
  o["codec_think_bos_id"] = codecThinkBosId;
  o["codec_think_eos_id"] = codecThinkEosId;
  o["codec_pad_id"] = codecPadId;
  o["codec_bos_id"] = codecBosId;
  if (codecLanguageId) o["codec_language_id"] = qwen3ttsEncodeTable(*codecLanguageId);
  if (spkId) o["spk_id"] = qwen3ttsEncodeTable(*spkId);
  if (spkIsDialect) o["spk_is_dialect"] = qwen3ttsEncodeTable(*spkIsDialect);
  return o;
}

Qwen3TTSTalkerCodePredictorConfig Qwen3TTSTalkerConfig::codePredictorOrDefault() const {
  return codePredictorConfig ? *codePredictorConfig
                             : Qwen3TTSTalkerCodePredictorConfig::decode(json::object());
}

std::vector<int> Qwen3TTSTalkerConfig::mropeSection() const {
  if (ropeScaling) {
    const auto it = ropeScaling->find("mrope_section");
    if (it != ropeScaling->end())
      if (auto ints = it->second.asInts()) return *ints;
  }
  return {24, 20, 20};
}

void Qwen3TTSTalkerConfig::validate() const {
  const std::string p = "talker_config";
  qwen3ttsSized(p + ".vocab_size", vocabSize, 1, kQwen3TTSMaxRows);
  qwen3ttsAttentionSizes(p, hiddenSize, intermediateSize, numHiddenLayers, numAttentionHeads,
                         numKeyValueHeads, headDim, rmsNormEps, ropeTheta);
  qwen3ttsSized(p + ".max_position_embeddings", maxPositionEmbeddings, 1,
                std::numeric_limits<int>::max());
  qwen3ttsSized(p + ".text_hidden_size", textHiddenSize, 1, kQwen3TTSMaxWidth);
  qwen3ttsSized(p + ".text_vocab_size", textVocabSize, 1, kQwen3TTSMaxRows);
  if (static_cast<long long>(textVocabSize) * textHiddenSize > std::numeric_limits<int>::max())
    qwen3ttsRefuse("\"" + p + ".text_vocab_size\" times \"" + p +
                   ".text_hidden_size\" exceeds 32-bit indexing");
  const auto section = mropeSection();
  if (section.size() < 3)
    qwen3ttsRefuse("\"" + p + ".rope_scaling.mrope_section\" needs at least three entries");
  for (std::size_t i = 0; i < section.size(); ++i)
    qwen3ttsSized(p + ".rope_scaling.mrope_section[" + std::to_string(i) + "]", section[i], 0,
                  1 << 20);
  const auto predictor = codePredictorOrDefault();
  predictor.validate(p + ".code_predictor_config");
  qwen3ttsSized(p + ".num_code_groups", numCodeGroups, 1, predictor.numCodeGroups);
  const auto id = [&](const std::string& key, int value) {
    qwen3ttsInside(p + "." + key, value, vocabSize, p + ".vocab_size");
  };
  id("codec_eos_token_id", codecEosTokenId);
  id("codec_think_id", codecThinkId);
  id("codec_nothink_id", codecNothinkId);
  id("codec_think_bos_id", codecThinkBosId);
  id("codec_think_eos_id", codecThinkEosId);
  id("codec_pad_id", codecPadId);
  id("codec_bos_id", codecBosId);
  if (codecLanguageId)
    for (const auto& [name, value] : *codecLanguageId) id("codec_language_id." + name, value);
  if (spkId)
    for (const auto& [name, value] : *spkId) {
      if (const auto* list = std::get_if<std::vector<int>>(&value.value))
        for (std::size_t i = 0; i < list->size(); ++i)
          id("spk_id." + name + "[" + std::to_string(i) + "]", (*list)[i]);
      else
        id("spk_id." + name, value.intValue());
    }
}

// ---- model

Qwen3TTSModelConfig Qwen3TTSModelConfig::decode(const json& o) {
  decoding::expectObject(o, "");
  std::optional<BaseConfiguration> base;
  try {
    base = BaseConfiguration::decode(o);
  } catch (const std::exception&) {
    // Only tells whether the per-layer table can be read; the error is not the file's.
  }
  Qwen3TTSModelConfig c;
  const std::string p;
  qwen3ttsTake(o, "model_type", p, c.modelType);
  if (const json* t = decoding::member(o, "talker_config", p))
    c.talkerConfig = Qwen3TTSTalkerConfig::decode(*t, "talker_config");
  if (const json* s = decoding::member(o, "speaker_encoder_config", p))
    c.speakerEncoderConfig = Qwen3TTSSpeakerEncoderConfig::decode(*s, "speaker_encoder_config");
  if (const json* t = decoding::member(o, "tokenizer_config", p))
    c.tokenizerConfig = Qwen3TTSTokenizerConfig::decode(*t, "tokenizer_config");
  std::optional<BaseConfiguration::Quantization> first, second;
  if (const json* q = decoding::member(o, "quantization", p))
    first = BaseConfiguration::Quantization::decode(*q, "quantization");
  if (const json* q = decoding::member(o, "quantization_config", p))
    second = BaseConfiguration::Quantization::decode(*q, "quantization_config");
  c.quantization = first ? first : second;
  if (base && decoding::member(o, "quantization", p)) c.perLayerQuantization =
      base->perLayerQuantization();
  qwen3ttsTake(o, "tokenizer_type", p, c.tokenizerType);
  qwen3ttsTake(o, "tts_model_size", p, c.ttsModelSize);
  qwen3ttsTake(o, "tts_model_type", p, c.ttsModelType);
  qwen3ttsTake(o, "im_start_token_id", p, c.imStartTokenId);
  qwen3ttsTake(o, "im_end_token_id", p, c.imEndTokenId);
  qwen3ttsTake(o, "tts_pad_token_id", p, c.ttsPadTokenId);
  qwen3ttsTake(o, "tts_bos_token_id", p, c.ttsBosTokenId);
  qwen3ttsTake(o, "tts_eos_token_id", p, c.ttsEosTokenId);
  qwen3ttsTake(o, "sample_rate", p, c.sampleRate);
  return c;
}

Qwen3TTSTalkerConfig Qwen3TTSModelConfig::talkerOrDefault() const {
  return talkerConfig ? *talkerConfig : Qwen3TTSTalkerConfig::decode(json::object());
}

void Qwen3TTSModelConfig::validate() const {
  const auto talker = talkerOrDefault();
  talker.validate();
  const auto text = [&](const std::string& key, int value) {
    qwen3ttsInside(key, value, talker.textVocabSize, "talker_config.text_vocab_size");
  };
  text("im_start_token_id", imStartTokenId);
  text("im_end_token_id", imEndTokenId);
  text("tts_pad_token_id", ttsPadTokenId);
  text("tts_bos_token_id", ttsBosTokenId);
  text("tts_eos_token_id", ttsEosTokenId);
  qwen3ttsSized("sample_rate", sampleRate, 1, 1 << 22);
  if (ttsModelType == "base") {
    speakerEncoderConfig.validate();
    if (speakerEncoderConfig.encDim != talker.hiddenSize)
      qwen3ttsRefuse("\"speaker_encoder_config.enc_dim\" (" +
                     std::to_string(speakerEncoderConfig.encDim) +
                     ") must equal \"talker_config.hidden_size\" (" +
                     std::to_string(talker.hiddenSize) + ")");
  }
}

}  // namespace corvane
