#include "CorvaneSTT/Moonshine/MoonshineConfig.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"

namespace corvane {

using decoding::rejectValue;

namespace {

constexpr int64_t kElementLimit = int64_t{1} << 28;  // one weight matrix, 1 GB in float32

int64_t size(const nlohmann::json& o, const char* key, int64_t fallback, int64_t limit) {
  if (!decoding::member(o, key, "")) return fallback;
  return decoding::requiredSize(o, key, "", limit);
}

template <class T>
void read(const nlohmann::json& o, const char* key, T& field) {
  if (auto v = decoding::optional<T>(o, key, "")) field = *v;
}

void checkStack(const MoonshineConfig& c, int64_t heads, int64_t kvHeads, const char* headKey,
                const char* kvKey) {
  if (c.hiddenSize % heads != 0) rejectValue("", headKey, "Expected a divisor of hidden_size");
  if (heads % kvHeads != 0) rejectValue("", kvKey, "Expected a divisor of the attention heads");
  const int64_t headDim = c.hiddenSize / heads;
  if (moonshineRotaryDim(headDim, c.partialRotaryFactor) > headDim)
    rejectValue("", "partial_rotary_factor",
                "The rotary width would exceed the head width of " + std::to_string(headDim));
}

}  // namespace

int64_t moonshineRotaryDim(int64_t headDim, float partialRotaryFactor) {
  const float x = partialRotaryFactor * static_cast<float>(headDim);
  // Out-of-range products are refused by the caller's width check, not cast undefined.
  if (!(x < 1e9f)) return int64_t{1} << 40;
  const int64_t g = x > 0 ? static_cast<int64_t>(x) : 0;
  const int64_t r = g - g % 2;
  return r < 3 ? 2 : r;
}

MoonshineConfig MoonshineConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  MoonshineConfig c;
  read(o, "model_type", c.modelType);
  c.vocabSize = size(o, "vocab_size", c.vocabSize, int64_t{1} << 20);
  c.hiddenSize = size(o, "hidden_size", c.hiddenSize, 16384);
  c.intermediateSize = size(o, "intermediate_size", c.intermediateSize, 65536);
  c.encoderNumHiddenLayers = size(o, "encoder_num_hidden_layers", c.encoderNumHiddenLayers, 256);
  c.decoderNumHiddenLayers = size(o, "decoder_num_hidden_layers", c.decoderNumHiddenLayers, 256);
  c.encoderNumAttentionHeads =
      size(o, "encoder_num_attention_heads", c.encoderNumAttentionHeads, 256);
  c.decoderNumAttentionHeads =
      size(o, "decoder_num_attention_heads", c.decoderNumAttentionHeads, 256);
  c.encoderNumKeyValueHeads =
      size(o, "encoder_num_key_value_heads", c.encoderNumAttentionHeads, 256);
  c.decoderNumKeyValueHeads =
      size(o, "decoder_num_key_value_heads", c.decoderNumAttentionHeads, 256);
  read(o, "encoder_hidden_act", c.encoderHiddenAct);
  read(o, "decoder_hidden_act", c.decoderHiddenAct);
  read(o, "max_position_embeddings", c.maxPositionEmbeddings);
  read(o, "attention_bias", c.attentionBias);
  read(o, "attention_dropout", c.attentionDropout);
  read(o, "partial_rotary_factor", c.partialRotaryFactor);
  read(o, "rope_theta", c.ropeTheta);
  read(o, "bos_token_id", c.bosTokenId);
  read(o, "eos_token_id", c.eosTokenId);
  read(o, "decoder_start_token_id", c.decoderStartTokenId);
  read(o, "tie_word_embeddings", c.tieWordEmbeddings);
  c.padHeadDimToMultipleOf = decoding::optional<int64_t>(o, "pad_head_dim_to_multiple_of", "");
  checkStack(c, c.encoderNumAttentionHeads, c.encoderNumKeyValueHeads,
             "encoder_num_attention_heads", "encoder_num_key_value_heads");
  checkStack(c, c.decoderNumAttentionHeads, c.decoderNumKeyValueHeads,
             "decoder_num_attention_heads", "decoder_num_key_value_heads");
  if (!(c.ropeTheta > 0) || !std::isfinite(c.ropeTheta))
    rejectValue("", "rope_theta", "Expected a positive finite rotary base");
  if (c.hiddenSize * c.intermediateSize > kElementLimit)
    rejectValue("", "intermediate_size", "The feed-forward layers would be too large");
  if (c.vocabSize * c.hiddenSize > kElementLimit)
    rejectValue("", "vocab_size", "The embedding would be too large");
  for (auto [key, id] : {std::pair{"eos_token_id", c.eosTokenId},
                         std::pair{"decoder_start_token_id", c.decoderStartTokenId}})
    if (id < 0 || id >= c.vocabSize)
      rejectValue("", key, "Expected an id below vocab_size (" + std::to_string(c.vocabSize) + ")");
  return c;
}

nlohmann::ordered_json MoonshineConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["encoder_num_hidden_layers"] = encoderNumHiddenLayers;
  j["decoder_num_hidden_layers"] = decoderNumHiddenLayers;
  j["encoder_num_attention_heads"] = encoderNumAttentionHeads;
  j["decoder_num_attention_heads"] = decoderNumAttentionHeads;
  j["encoder_num_key_value_heads"] = encoderNumKeyValueHeads;
  j["decoder_num_key_value_heads"] = decoderNumKeyValueHeads;
  j["encoder_hidden_act"] = encoderHiddenAct;
  j["decoder_hidden_act"] = decoderHiddenAct;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["attention_bias"] = attentionBias;
  j["attention_dropout"] = attentionDropout;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["rope_theta"] = ropeTheta;
  j["bos_token_id"] = bosTokenId;
  j["eos_token_id"] = eosTokenId;
  j["decoder_start_token_id"] = decoderStartTokenId;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (padHeadDimToMultipleOf)
    j["pad_head_dim_to_multiple_of"] = *padHeadDimToMultipleOf;
  else
    j["pad_head_dim_to_multiple_of"] = nullptr;
  return j;
}

}  // namespace corvane
