#include "CorvaneTTS/Dia/DiaConfig.h"

#include <algorithm>
#include <limits>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {

namespace {

using nlohmann::json;

template <class T>
void optionalInto(const json& object, const char* key, const std::string& path, T& out) {
  if (auto v = decoding::optional<T>(object, key, path)) out = *v;
}

std::int64_t requiredInt(const json& object, const char* key, const std::string& path) {
  return decoding::required<std::int64_t>(object, key, path);
}

std::vector<std::int64_t> int64List(const json& object, const char* key, const std::string& path,
                                    std::vector<std::int64_t> fallback) {
  const json* v = decoding::member(object, key, path);
  if (!v) return fallback;
  const std::string at = decoding::childPath(path, key);
  if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, at, "Expected [Int]");
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    std::int64_t x = 0;
    decoding::decode((*v)[i], decoding::childPath(at, i), x);
    out.push_back(x);
  }
  return out;
}

}  // namespace

DiaConfig DiaConfig::decode(const json& document) {
  decoding::expectObject(document, "");
  DiaConfig c;
  const json& model = decoding::requiredObject(document, "model", "");
  const json& encoder = decoding::requiredObject(model, "encoder", "model");
  const json& decoder = decoding::requiredObject(model, "decoder", "model");
  const std::string e = "model.encoder", d = "model.decoder";
  c.model.encoder.nLayer = requiredInt(encoder, "n_layer", e);
  c.model.encoder.nEmbd = requiredInt(encoder, "n_embd", e);
  c.model.encoder.nHidden = requiredInt(encoder, "n_hidden", e);
  c.model.encoder.nHead = requiredInt(encoder, "n_head", e);
  c.model.encoder.headDim = requiredInt(encoder, "head_dim", e);
  optionalInto(encoder, "mlp_activations", e, c.model.encoder.mlpActivations);
  optionalInto(encoder, "use_pre_norm", e, c.model.encoder.usePreNorm);
  c.model.decoder.nLayer = requiredInt(decoder, "n_layer", d);
  c.model.decoder.nEmbd = requiredInt(decoder, "n_embd", d);
  c.model.decoder.nHidden = requiredInt(decoder, "n_hidden", d);
  c.model.decoder.gqaQueryHeads = requiredInt(decoder, "gqa_query_heads", d);
  c.model.decoder.kvHeads = requiredInt(decoder, "kv_heads", d);
  c.model.decoder.gqaHeadDim = requiredInt(decoder, "gqa_head_dim", d);
  c.model.decoder.crossQueryHeads = requiredInt(decoder, "cross_query_heads", d);
  c.model.decoder.crossHeadDim = requiredInt(decoder, "cross_head_dim", d);
  optionalInto(decoder, "mlp_activations", d, c.model.decoder.mlpActivations);
  optionalInto(decoder, "use_pre_norm", d, c.model.decoder.usePreNorm);
  optionalInto(model, "src_vocab_size", "model", c.model.srcVocabSize);
  optionalInto(model, "tgt_vocab_size", "model", c.model.tgtVocabSize);
  optionalInto(model, "normalization_layer_epsilon", "model", c.model.normalizationLayerEpsilon);
  optionalInto(model, "rope_min_timescale", "model", c.model.ropeMinTimescale);
  optionalInto(model, "rope_max_timescale", "model", c.model.ropeMaxTimescale);
  optionalInto(model, "sample_rate", "model", c.model.sampleRate);
  const json& data = decoding::requiredObject(document, "data", "");
  c.data.textLength = requiredInt(data, "text_length", "data");
  c.data.audioLength = requiredInt(data, "audio_length", "data");
  optionalInto(data, "channels", "data", c.data.channels);
  optionalInto(data, "text_pad_value", "data", c.data.textPadValue);
  optionalInto(data, "audio_eos_value", "data", c.data.audioEosValue);
  optionalInto(data, "audio_pad_value", "data", c.data.audioPadValue);
  optionalInto(data, "audio_bos_value", "data", c.data.audioBosValue);
  c.data.delayPattern = int64List(data, "delay_pattern", "data", c.data.delayPattern);
  return c;
}

nlohmann::ordered_json DiaConfig::encode() const {
  nlohmann::ordered_json e, d, m, data;
  e["n_layer"] = model.encoder.nLayer;
  e["n_embd"] = model.encoder.nEmbd;
  e["n_hidden"] = model.encoder.nHidden;
  e["n_head"] = model.encoder.nHead;
  e["head_dim"] = model.encoder.headDim;
  e["mlp_activations"] = model.encoder.mlpActivations;
  e["use_pre_norm"] = model.encoder.usePreNorm;
  d["n_layer"] = model.decoder.nLayer;
  d["n_embd"] = model.decoder.nEmbd;
  d["n_hidden"] = model.decoder.nHidden;
  d["gqa_query_heads"] = model.decoder.gqaQueryHeads;
  d["kv_heads"] = model.decoder.kvHeads;
  d["gqa_head_dim"] = model.decoder.gqaHeadDim;
  d["cross_query_heads"] = model.decoder.crossQueryHeads;
  d["cross_head_dim"] = model.decoder.crossHeadDim;
  d["mlp_activations"] = model.decoder.mlpActivations;
  d["use_pre_norm"] = model.decoder.usePreNorm;
  m["encoder"] = e;
  m["decoder"] = d;
  m["src_vocab_size"] = model.srcVocabSize;
  m["tgt_vocab_size"] = model.tgtVocabSize;
  m["normalization_layer_epsilon"] = model.normalizationLayerEpsilon;
  m["rope_min_timescale"] = model.ropeMinTimescale;
  m["rope_max_timescale"] = model.ropeMaxTimescale;
  m["sample_rate"] = model.sampleRate;
  data["text_length"] = this->data.textLength;
  data["audio_length"] = this->data.audioLength;
  data["channels"] = this->data.channels;
  data["text_pad_value"] = this->data.textPadValue;
  data["audio_eos_value"] = this->data.audioEosValue;
  data["audio_pad_value"] = this->data.audioPadValue;
  data["audio_bos_value"] = this->data.audioBosValue;
  data["delay_pattern"] = this->data.delayPattern;
  nlohmann::ordered_json out;
  out["model"] = m;
  out["data"] = data;
  return out;
}

int DiaConfig::maxDelay() const {
  if (data.delayPattern.empty()) return 0;
  return static_cast<int>(*std::max_element(data.delayPattern.begin(), data.delayPattern.end()));
}

void DiaConfig::validate() const {
  // Every size is bounded so that no product of shapes overflows the array dimensions.
  constexpr std::int64_t kMaxDim = 1 << 16, kMaxVocab = 1 << 20;
  const std::int64_t kMaxElements = std::numeric_limits<int>::max();
  const auto refuse = [](const std::string& field, const std::string& why) {
    throw AudioGenerationError::invalidInput("Dia config " + field + " " + why);
  };
  const auto positive = [&](const std::string& field, std::int64_t v, std::int64_t limit) {
    if (v < 1 || v > limit)
      refuse(field, "must lie in 1 ... " + std::to_string(limit) + ", not " + std::to_string(v));
  };
  const auto& e = model.encoder;
  const auto& d = model.decoder;
  positive("model.encoder.n_layer", e.nLayer, 1024);
  positive("model.encoder.n_embd", e.nEmbd, kMaxDim);
  positive("model.encoder.n_hidden", e.nHidden, kMaxDim);
  positive("model.encoder.n_head", e.nHead, 1024);
  positive("model.encoder.head_dim", e.headDim, 4096);
  positive("model.decoder.n_layer", d.nLayer, 1024);
  positive("model.decoder.n_embd", d.nEmbd, kMaxDim);
  positive("model.decoder.n_hidden", d.nHidden, kMaxDim);
  positive("model.decoder.gqa_query_heads", d.gqaQueryHeads, 1024);
  positive("model.decoder.kv_heads", d.kvHeads, 1024);
  positive("model.decoder.gqa_head_dim", d.gqaHeadDim, 4096);
  positive("model.decoder.cross_query_heads", d.crossQueryHeads, 1024);
  positive("model.decoder.cross_head_dim", d.crossHeadDim, 4096);
  positive("model.src_vocab_size", model.srcVocabSize, kMaxVocab);
  positive("model.tgt_vocab_size", model.tgtVocabSize, kMaxVocab);
  positive("model.rope_min_timescale", model.ropeMinTimescale, kMaxElements);
  positive("model.rope_max_timescale", model.ropeMaxTimescale, kMaxElements);
  positive("model.sample_rate", model.sampleRate, 1 << 20);
  positive("data.text_length", data.textLength, 1 << 14);
  positive("data.audio_length", data.audioLength, 1 << 20);
  positive("data.channels", data.channels, 1024);
  // Text bytes index the text embedding.
  if (model.srcVocabSize < 256) refuse("model.src_vocab_size", "must hold the 256 byte values");
  if (d.gqaQueryHeads % d.kvHeads != 0)
    refuse("model.decoder.gqa_query_heads", "must be a multiple of model.decoder.kv_heads");
  // The rotation turns the two halves of a head against each other.
  for (const auto& [field, width] :
       {std::pair<const char*, std::int64_t>{"model.encoder.head_dim", e.headDim},
        {"model.decoder.gqa_head_dim", d.gqaHeadDim},
        {"model.decoder.cross_head_dim", d.crossHeadDim}})
    if (width % 2 != 0) refuse(field, "must be even");
  if (e.mlpActivations.size() < 2) refuse("model.encoder.mlp_activations", "needs two names");
  if (d.mlpActivations.size() < 2) refuse("model.decoder.mlp_activations", "needs two names");
  if (static_cast<std::int64_t>(data.delayPattern.size()) != data.channels)
    refuse("data.delay_pattern", "must hold one delay per channel");
  for (const auto delay : data.delayPattern)
    if (delay < 0 || delay > data.audioLength)
      refuse("data.delay_pattern", "entries must lie in 0 ... audio_length");
  if (data.textPadValue < 0 || data.textPadValue >= model.srcVocabSize)
    refuse("data.text_pad_value", "must be a row of the text embedding");
  for (const auto& [field, value] :
       {std::pair<const char*, std::int64_t>{"data.audio_eos_value", data.audioEosValue},
        {"data.audio_pad_value", data.audioPadValue},
        {"data.audio_bos_value", data.audioBosValue}})
    if (value < 0 || value >= model.tgtVocabSize)
      refuse(field, "must be a row of the audio embeddings");
  const auto product = [&](const std::string& field, std::initializer_list<std::int64_t> sizes) {
    std::int64_t p = 1;
    for (auto s : sizes) {
      p *= s;
      if (p > kMaxElements) refuse(field, "gives a table too large to hold");
    }
  };
  product("model.encoder.n_embd", {e.nEmbd, e.nHead, e.headDim});
  product("model.encoder.n_hidden",
          {e.nEmbd, static_cast<std::int64_t>(e.mlpActivations.size()), e.nHidden});
  product("model.src_vocab_size", {model.srcVocabSize, e.nEmbd});
  product("model.tgt_vocab_size", {model.tgtVocabSize, d.nEmbd, data.channels});
  product("model.decoder.n_hidden",
          {d.nEmbd, static_cast<std::int64_t>(d.mlpActivations.size()), d.nHidden});
  product("model.decoder.gqa_query_heads", {d.nEmbd, d.gqaQueryHeads, d.gqaHeadDim});
  product("model.decoder.cross_query_heads",
          {std::max(d.nEmbd, e.nEmbd), d.crossQueryHeads, d.crossHeadDim});
  product("data.text_length",
          {2, data.textLength, data.textLength, std::max(e.nHead, d.crossQueryHeads)});
  product("data.audio_length", {2, data.audioLength, d.gqaQueryHeads, d.gqaHeadDim});
}

}  // namespace corvane
