#include "CorvaneTTS/FishSpeech/FishSpeechConfig.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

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

namespace {

void fishCheckSection(const FishTextConfig& c, const std::string& section) {
  const auto refuse = [&](const char* key, const char* why) {
    return AudioGenerationError::invalidInput("Fish Speech configuration " + section + "." + key +
                                              " " + why);
  };
  constexpr std::int64_t intMax = std::numeric_limits<std::int32_t>::max();
  const std::pair<const char*, std::int64_t> positive[] = {
      {"vocab_size", c.vocabSize},   {"n_layer", c.nLayer},
      {"n_head", c.nHead},           {"dim", c.dim},
      {"intermediate_size", c.intermediateSize}, {"head_dim", c.headDim},
      {"max_seq_len", c.maxSeqLen}};
  for (const auto& [key, value] : positive) {
    if (value < 1) throw refuse(key, "must be positive");
    if (value > intMax) throw refuse(key, "is too large");
  }
  if (c.nLayer > 4096) throw refuse("n_layer", "is too large");
  if (c.nLocalHeads > intMax) throw refuse("n_local_heads", "is too large");
  if (c.nHead % c.kvHeads() != 0)
    throw refuse("n_head", "must be a multiple of n_local_heads");
  if (c.headDim % 2 != 0) throw refuse("head_dim", "must be even");
  if (!(c.normEps > 0) || !std::isfinite(c.normEps)) throw refuse("norm_eps", "must be positive");
  if (!(c.ropeBase > 0) || !std::isfinite(c.ropeBase)) throw refuse("rope_base", "must be positive");
  const std::pair<const char*, __int128> products[] = {
      {"vocab_size", static_cast<__int128>(c.vocabSize) * c.dim},
      {"intermediate_size", static_cast<__int128>(c.intermediateSize) * c.dim},
      {"n_head", static_cast<__int128>(c.nHead + 2 * c.kvHeads()) * c.headDim * c.dim},
      {"max_seq_len", static_cast<__int128>(c.maxSeqLen) * c.headDim}};
  for (const auto& [key, value] : products)
    if (value > intMax) throw refuse(key, "is too large");
}

}  // namespace

void FishSpeechConfig::validate() const {
  fishCheckSection(textConfig, "text_config");
  fishCheckSection(audioDecoderConfig, "audio_decoder_config");
  const auto refuse = [](const std::string& key, const char* why) {
    return AudioGenerationError::invalidInput("Fish Speech configuration " + key + " " + why);
  };
  const auto& a = audioDecoderConfig;
  if (a.numCodebooks < 1) throw refuse("audio_decoder_config.num_codebooks", "must be positive");
  if (a.textDim < 1) throw refuse("audio_decoder_config.text_dim", "must be positive");
  constexpr std::int64_t intMax = std::numeric_limits<std::int32_t>::max();
  if (static_cast<__int128>(a.vocabSize) * a.numCodebooks * textConfig.dim > intMax ||
      a.numCodebooks > intMax)
    throw refuse("audio_decoder_config.num_codebooks", "is too large");
  if (static_cast<__int128>(a.dim) * textConfig.dim > intMax)
    throw refuse("audio_decoder_config.dim", "is too large");
  if (semanticStartTokenID < 0 || semanticEndTokenID < semanticStartTokenID)
    throw refuse("semantic_start_token_id", "must start a non-empty range");
  if (sampleRate < 1 || sampleRate > intMax) throw refuse("sample_rate", "must be positive");
}

FishSpeechConfig FishSpeechConfig::decode(std::string_view jsonText) {
  const json object = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the text is not valid JSON");
  return decode(object);
}

}  // namespace corvane
