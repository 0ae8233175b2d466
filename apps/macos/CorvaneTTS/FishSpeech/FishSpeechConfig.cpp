#include "CorvaneTTS/FishSpeech/FishSpeechConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

using nlohmann::json;
using nlohmann::ordered_json;

#define FISH_SECTION_FIELDS(X)                           \
  X("model_type", modelType)                             \
  X("vocab_size", vocabSize)                             \
  X("n_layer", nLayer)                                   \
  X("n_head", nHead)                                     \
  X("dim", dim)                                          \
  X("intermediate_size", intermediateSize)               \
  X("n_local_heads", nLocalHeads)                        \
  X("head_dim", headDim)                                 \
  X("rope_base", ropeBase)                               \
  X("norm_eps", normEps)                                 \
  X("max_seq_len", maxSeqLen)                            \
  X("dropout", dropout)                                  \
  X("tie_word_embeddings", tieWordEmbeddings)            \
  X("attention_qkv_bias", attentionQKVBias)              \
  X("attention_o_bias", attentionOBias)                  \
  X("attention_qk_norm", attentionQKNorm)                \
  X("use_gradient_checkpointing", useGradientCheckpointing) \
  X("initializer_range", initializerRange)

namespace {

template <class T>
void fishRequired(const json& object, const char* key, const std::string& path, T& out) {
  out = decoding::required<T>(object, key, path);
}

void fishDecodeSection(const json& o, const std::string& p, FishTextConfig& c) {
  decoding::expectObject(o, p);
#define FISH_DECODE(key, field) fishRequired(o, key, p, c.field);
  FISH_SECTION_FIELDS(FISH_DECODE)
#undef FISH_DECODE
}

ordered_json fishEncodeSection(const FishTextConfig& c) {
  ordered_json o = ordered_json::object();
#define FISH_ENCODE(key, field) o[key] = c.field;
  FISH_SECTION_FIELDS(FISH_ENCODE)
#undef FISH_ENCODE
  return o;
}

template <class T>
void fishOptional(const json& o, const char* key, T& out) {
  if (const json* v = decoding::member(o, key, "")) decoding::decode(*v, key, out);
}

}  // namespace

FishTextConfig FishTextConfig::decode(const json& object, const std::string& path) {
  FishTextConfig c;
  fishDecodeSection(object, path, c);
  return c;
}

ordered_json FishTextConfig::encode() const { return fishEncodeSection(*this); }

FishAudioDecoderConfig::FishAudioDecoderConfig() {
  modelType = "fish_qwen3_audio_decoder";
  vocabSize = 4096;
  nLayer = 4;
  maxSeqLen = 11;
  tieWordEmbeddings = false;
  attentionQKNorm = false;
}

FishAudioDecoderConfig FishAudioDecoderConfig::decode(const json& object, const std::string& path) {
  FishAudioDecoderConfig c;
  fishDecodeSection(object, path, c);
  fishRequired(object, "text_dim", path, c.textDim);
  fishRequired(object, "num_codebooks", path, c.numCodebooks);
  return c;
}

ordered_json FishAudioDecoderConfig::encode() const {
  ordered_json o = fishEncodeSection(*this);
  o["text_dim"] = textDim;
  o["num_codebooks"] = numCodebooks;
  return o;
}

FishSpeechConfig FishSpeechConfig::decode(const json& o) {
  decoding::expectObject(o, "");
  FishSpeechConfig c;
  fishOptional(o, "model_type", c.modelType);
  if (const json* v = decoding::member(o, "model_path", "")) {
    std::string path;
    decoding::decode(*v, "model_path", path);
    c.modelPath = path;
  }
  fishOptional(o, "dtype", c.dtype);
  fishOptional(o, "pad_token_id", c.padTokenID);
  fishOptional(o, "eos_token_id", c.eosTokenID);
  fishOptional(o, "audio_pad_token_id", c.audioPadTokenID);
  fishOptional(o, "semantic_start_token_id", c.semanticStartTokenID);
  fishOptional(o, "semantic_end_token_id", c.semanticEndTokenID);
  fishOptional(o, "sample_rate", c.sampleRate);
  if (const json* v = decoding::member(o, "text_config", ""))
    c.textConfig = FishTextConfig::decode(*v, "text_config");
  if (const json* v = decoding::member(o, "audio_decoder_config", ""))
    c.audioDecoderConfig = FishAudioDecoderConfig::decode(*v, "audio_decoder_config");
  // A base reading that fails only means there is no per-layer table.
  try {
    c.perLayerQuantization = BaseConfiguration::decode(o).perLayerQuantization();
  } catch (const DecodingError&) {
    c.perLayerQuantization.reset();
  }
  for (const char* key : {"quantization", "quantization_config"}) {
    if (const json* v = decoding::member(o, key, "")) {
      decoding::expectObject(*v, key);
      c.quantization = BaseConfiguration::Quantization::decode(*v, key);
      break;
    }
  }
  return c;
}

FishSpeechConfig FishSpeechConfig::decode(std::string_view jsonText) {
  const json object = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the text is not valid JSON");
  return decode(object);
}

}  // namespace corvane
