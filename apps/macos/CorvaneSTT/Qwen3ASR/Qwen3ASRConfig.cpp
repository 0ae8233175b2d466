#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/ConfigurationChecks.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

const ConfigurationChecks kChecks("Qwen3-ASR");

constexpr int64_t kWidthLimit = 1 << 16;
constexpr int64_t kLayerLimit = 256;
constexpr int64_t kHeadLimit = 1024;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

void checkPositiveFinite(const std::string& path, const char* key, float value) {
  if (!std::isfinite(value) || value <= 0) kChecks.reject(path, key, "must be finite and positive");
}

int64_t halved(int64_t n) {
  return (n + 1) / 2;
}

}  // namespace

// ---------------------------------------------------------------- any value

AnyCodableValue::AnyCodableValue() : payload(std::in_place_index<6>) {}

bool AnyCodableValue::operator==(const AnyCodableValue& other) const {
  if (payload.index() != other.payload.index()) return false;
  switch (kind()) {
    case Kind::array:
      return *std::get<std::shared_ptr<Array>>(payload) ==
             *std::get<std::shared_ptr<Array>>(other.payload);
    case Kind::dictionary:
      return *std::get<std::shared_ptr<Dictionary>>(payload) ==
             *std::get<std::shared_ptr<Dictionary>>(other.payload);
    default:
      return payload == other.payload;
  }
}

StringAnyCodable StringAnyCodable::array(AnyCodableValue::Array items) {
  StringAnyCodable s;
  s.value.payload.emplace<4>(std::make_shared<AnyCodableValue::Array>(std::move(items)));
  return s;
}

StringAnyCodable StringAnyCodable::dictionary(AnyCodableValue::Dictionary members) {
  StringAnyCodable s;
  s.value.payload.emplace<5>(std::make_shared<AnyCodableValue::Dictionary>(std::move(members)));
  return s;
}

StringAnyCodable StringAnyCodable::decode(const nlohmann::json& v) {
  if (v.is_boolean()) return StringAnyCodable(v.get<bool>());
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return StringAnyCodable(v.get<double>());
    return StringAnyCodable(v.get<int64_t>());
  }
  if (v.is_number_float()) {
    // An integral float reads as an integer first, as a JSON integer reader would take it.
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18)
      return StringAnyCodable(static_cast<int64_t>(d));
    return StringAnyCodable(d);
  }
  if (v.is_string()) return StringAnyCodable(v.get<std::string>());
  if (v.is_array()) {
    AnyCodableValue::Array items;
    for (const auto& e : v) items.push_back(decode(e));
    return array(std::move(items));
  }
  if (v.is_object()) {
    AnyCodableValue::Dictionary members;
    for (const auto& [k, e] : v.items()) members.emplace(k, decode(e));
    return dictionary(std::move(members));
  }
  return StringAnyCodable();
}

nlohmann::ordered_json StringAnyCodable::encode() const {
  switch (value.kind()) {
    case AnyCodableValue::Kind::bool_:
      return std::get<bool>(value.payload);
    case AnyCodableValue::Kind::int_:
      return std::get<int64_t>(value.payload);
    case AnyCodableValue::Kind::double_:
      return std::get<double>(value.payload);
    case AnyCodableValue::Kind::string:
      return std::get<std::string>(value.payload);
    case AnyCodableValue::Kind::array: {
      nlohmann::ordered_json j = nlohmann::ordered_json::array();
      for (const auto& e : *std::get<std::shared_ptr<AnyCodableValue::Array>>(value.payload))
        j.push_back(e.encode());
      return j;
    }
    case AnyCodableValue::Kind::dictionary: {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      for (const auto& [k, e] :
           *std::get<std::shared_ptr<AnyCodableValue::Dictionary>>(value.payload))
        j[k] = e.encode();
      return j;
    }
    case AnyCodableValue::Kind::null:
      break;
  }
  return nullptr;
}

// ---------------------------------------------------------------- audio encoder

Qwen3AudioEncoderConfig Qwen3AudioEncoderConfig::decode(const nlohmann::json& o,
                                                        const std::string& path) {
  decoding::expectObject(o, path);
  Qwen3AudioEncoderConfig c;
  readOptional(o, "num_mel_bins", path, c.numMelBins);
  readOptional(o, "encoder_layers", path, c.encoderLayers);
  readOptional(o, "encoder_attention_heads", path, c.encoderAttentionHeads);
  readOptional(o, "encoder_ffn_dim", path, c.encoderFfnDim);
  readOptional(o, "d_model", path, c.dModel);
  readOptional(o, "dropout", path, c.dropout);
  readOptional(o, "attention_dropout", path, c.attentionDropout);
  readOptional(o, "activation_function", path, c.activationFunction);
  readOptional(o, "activation_dropout", path, c.activationDropout);
  readOptional(o, "scale_embedding", path, c.scaleEmbedding);
  readOptional(o, "max_source_positions", path, c.maxSourcePositions);
  readOptional(o, "n_window", path, c.nWindow);
  readOptional(o, "output_dim", path, c.outputDim);
  readOptional(o, "n_window_infer", path, c.nWindowInfer);
  readOptional(o, "conv_chunksize", path, c.convChunksize);
  readOptional(o, "downsample_hidden_size", path, c.downsampleHiddenSize);
  return c;
}

nlohmann::ordered_json Qwen3AudioEncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["num_mel_bins"] = numMelBins;
  j["encoder_layers"] = encoderLayers;
  j["encoder_attention_heads"] = encoderAttentionHeads;
  j["encoder_ffn_dim"] = encoderFfnDim;
  j["d_model"] = dModel;
  j["dropout"] = dropout;
  j["attention_dropout"] = attentionDropout;
  j["activation_function"] = activationFunction;
  j["activation_dropout"] = activationDropout;
  j["scale_embedding"] = scaleEmbedding;
  j["max_source_positions"] = maxSourcePositions;
  j["n_window"] = nWindow;
  j["output_dim"] = outputDim;
  j["n_window_infer"] = nWindowInfer;
  j["conv_chunksize"] = convChunksize;
  j["downsample_hidden_size"] = downsampleHiddenSize;
  return j;
}

int64_t Qwen3AudioEncoderConfig::downsampledMelBins() const {
  return halved(halved(halved(numMelBins)));
}

void Qwen3AudioEncoderConfig::validate(const std::string& path) const {
  kChecks.range(path, "num_mel_bins", numMelBins, 1, 1024);
  kChecks.range(path, "encoder_layers", encoderLayers, 1, kLayerLimit);
  kChecks.range(path, "encoder_attention_heads", encoderAttentionHeads, 1, kHeadLimit);
  kChecks.range(path, "encoder_ffn_dim", encoderFfnDim, 1, 1 << 18);
  kChecks.range(path, "d_model", dModel, 1, kWidthLimit);
  kChecks.range(path, "max_source_positions", maxSourcePositions, 1, 1 << 20);
  kChecks.range(path, "n_window", nWindow, 1, kWidthLimit);
  kChecks.range(path, "output_dim", outputDim, 1, kWidthLimit);
  kChecks.range(path, "n_window_infer", nWindowInfer, 1, 1 << 24);
  kChecks.range(path, "downsample_hidden_size", downsampleHiddenSize, 1, kWidthLimit);
  // The sinusoidal table splits the width in sines and cosines, the heads split it evenly.
  if (dModel % 2 != 0) kChecks.reject(path, "d_model", "must be even");
  if (dModel % encoderAttentionHeads != 0)
    kChecks.reject(path, "d_model", "must be a multiple of encoder_attention_heads");
  // A chunk's downsampled frames index the position table.
  const int64_t chunkRows = halved(halved(halved(2 * nWindow)));
  if (chunkRows > maxSourcePositions)
    kChecks.reject(path, "n_window", "yields more rows per chunk than max_source_positions");
  const int64_t D = downsampleHiddenSize;
  kChecks.product(path, "downsample_hidden_size", {D, D, 9});
  kChecks.product(path, "downsample_hidden_size", {D, downsampledMelBins(), dModel});
  // One convolution batch holds 128 chunks of the first layer's output.
  kChecks.product(path, "n_window", {128, D, halved(numMelBins), nWindow});
  kChecks.product(path, "encoder_ffn_dim", {dModel, encoderFfnDim});
  kChecks.product(path, "max_source_positions", {maxSourcePositions, dModel});
  kChecks.product(path, "output_dim", {outputDim, dModel});
  kChecks.product(path, "d_model", {dModel, dModel, 4});
}

// ---------------------------------------------------------------- text decoder

Qwen3TextConfig Qwen3TextConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  Qwen3TextConfig c;
  readOptional(o, "model_type", path, c.modelType);
  readOptional(o, "vocab_size", path, c.vocabSize);
  readOptional(o, "hidden_size", path, c.hiddenSize);
  readOptional(o, "intermediate_size", path, c.intermediateSize);
  readOptional(o, "num_hidden_layers", path, c.numHiddenLayers);
  readOptional(o, "num_attention_heads", path, c.numAttentionHeads);
  readOptional(o, "num_key_value_heads", path, c.numKeyValueHeads);
  readOptional(o, "head_dim", path, c.headDim);
  readOptional(o, "hidden_act", path, c.hiddenAct);
  readOptional(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  readOptional(o, "rms_norm_eps", path, c.rmsNormEps);
  readOptional(o, "use_cache", path, c.useCache);
  readOptional(o, "tie_word_embeddings", path, c.tieWordEmbeddings);
  readOptional(o, "rope_theta", path, c.ropeTheta);
  if (const nlohmann::json* s = decoding::member(o, "rope_scaling", path)) {
    decoding::expectObject(*s, decoding::childPath(path, "rope_scaling"));
    std::map<std::string, StringAnyCodable> members;
    for (const auto& [k, v] : s->items()) members.emplace(k, StringAnyCodable::decode(v));
    c.ropeScaling = std::move(members);
  }
  readOptional(o, "attention_bias", path, c.attentionBias);
  readOptional(o, "attention_dropout", path, c.attentionDropout);
  return c;
}

nlohmann::ordered_json Qwen3TextConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["head_dim"] = headDim;
  j["hidden_act"] = hiddenAct;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rms_norm_eps"] = rmsNormEps;
  j["use_cache"] = useCache;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *ropeScaling) s[k] = v.encode();
    j["rope_scaling"] = s;
  }
  j["attention_bias"] = attentionBias;
  j["attention_dropout"] = attentionDropout;
  return j;
}

void Qwen3TextConfig::validate(const std::string& path) const {
  kChecks.range(path, "vocab_size", vocabSize, 1, 1 << 20);
  kChecks.range(path, "hidden_size", hiddenSize, 1, kWidthLimit);
  kChecks.range(path, "intermediate_size", intermediateSize, 1, 1 << 18);
  kChecks.range(path, "num_hidden_layers", numHiddenLayers, 1, kLayerLimit);
  kChecks.range(path, "num_attention_heads", numAttentionHeads, 1, kHeadLimit);
  kChecks.range(path, "num_key_value_heads", numKeyValueHeads, 1, kHeadLimit);
  kChecks.range(path, "head_dim", headDim, 1, 4096);
  // The rotation pairs the two halves of every head.
  if (headDim % 2 != 0) kChecks.reject(path, "head_dim", "must be even");
  if (numAttentionHeads % numKeyValueHeads != 0)
    kChecks.reject(path, "num_attention_heads", "must be a multiple of num_key_value_heads");
  checkPositiveFinite(path, "rope_theta", ropeTheta);
  checkPositiveFinite(path, "rms_norm_eps", rmsNormEps);
  kChecks.product(path, "vocab_size", {vocabSize, hiddenSize}, ConfigurationChecks::kTableLimit);
  kChecks.product(path, "intermediate_size", {hiddenSize, intermediateSize});
  kChecks.product(path, "head_dim", {numAttentionHeads, headDim, hiddenSize});
}

// ---------------------------------------------------------------- recogniser

Qwen3ASRConfig Qwen3ASRConfig::decode(const nlohmann::json& root) {
  decoding::expectObject(root, "");
  Qwen3ASRConfig c;
  readOptional(root, "model_type", "", c.modelType);
  c.modelRepo = decoding::optional<std::string>(root, "model_repo", "");
  readOptional(root, "support_languages", "", c.supportLanguages);
  c.timestampTokenId = decoding::optional<int64_t>(root, "timestamp_token_id", "");
  c.timestampSegmentTime = decoding::optional<float>(root, "timestamp_segment_time", "");

  const nlohmann::json* thinker = decoding::member(root, "thinker_config", "");
  const bool nested = thinker && thinker->is_object();
  const nlohmann::json& section = nested ? *thinker : root;
  const std::string path = nested ? "thinker_config" : "";
  if (const nlohmann::json* a = decoding::member(section, "audio_config", path))
    c.audioConfig = Qwen3AudioEncoderConfig::decode(*a, decoding::childPath(path, "audio_config"));
  if (const nlohmann::json* t = decoding::member(section, "text_config", path))
    c.textConfig = Qwen3TextConfig::decode(*t, decoding::childPath(path, "text_config"));
  readOptional(section, "audio_token_id", path, c.audioTokenId);
  readOptional(section, "audio_start_token_id", path, c.audioStartTokenId);
  readOptional(section, "audio_end_token_id", path, c.audioEndTokenId);
  c.classifyNum = decoding::optional<int64_t>(section, "classify_num", path);

  if (nested) {
    const auto type = section.find("model_type");
    if (type != section.end() && type->is_string() &&
        type->get<std::string>() == "qwen3_forced_aligner")
      c.modelType = "qwen3_forced_aligner";
    if (auto id = decoding::optional<int64_t>(section, "timestamp_token_id", path))
      c.timestampTokenId = id;
    if (auto t = decoding::optional<float>(section, "timestamp_segment_time", path))
      c.timestampSegmentTime = t;
  }

  try {
    c.perLayerQuantization = BaseConfiguration::decode(root).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization.reset();
  }
  return c;
}

nlohmann::ordered_json Qwen3ASRConfig::encode() const {
  nlohmann::ordered_json j;
  j["audio_config"] = audioConfig.encode();
  j["text_config"] = textConfig.encode();
  j["model_type"] = modelType;
  if (modelRepo) j["model_repo"] = *modelRepo;
  j["audio_token_id"] = audioTokenId;
  j["audio_start_token_id"] = audioStartTokenId;
  j["audio_end_token_id"] = audioEndTokenId;
  j["support_languages"] = supportLanguages;
  if (timestampTokenId) j["timestamp_token_id"] = *timestampTokenId;
  if (timestampSegmentTime) j["timestamp_segment_time"] = *timestampSegmentTime;
  if (classifyNum) j["classify_num"] = *classifyNum;
  return j;
}

void Qwen3ASRConfig::validate() const {
  audioConfig.validate("audio_config");
  textConfig.validate("text_config");
  if (audioConfig.outputDim != textConfig.hiddenSize)
    kChecks.reject("audio_config", "output_dim",
                   "must equal text_config.hidden_size (" + std::to_string(textConfig.hiddenSize) +
                       "), found " + std::to_string(audioConfig.outputDim));
  kChecks.range("", "audio_token_id", audioTokenId, 0, kInt32Max);
  kChecks.range("", "audio_start_token_id", audioStartTokenId, 0, kInt32Max);
  kChecks.range("", "audio_end_token_id", audioEndTokenId, 0, kInt32Max);
  if (timestampTokenId) kChecks.range("", "timestamp_token_id", *timestampTokenId, 0, kInt32Max);
  if (classifyNum) {
    kChecks.range("", "classify_num", *classifyNum, 1, kInt32Max);
    kChecks.product("", "classify_num", {*classifyNum, textConfig.hiddenSize});
  }
  if (timestampSegmentTime && (!std::isfinite(*timestampSegmentTime) || *timestampSegmentTime <= 0))
    kChecks.reject("", "timestamp_segment_time", "must be finite and positive");
  std::set<std::string> seen;
  for (const auto& name : supportLanguages)
    if (!seen.insert(kestro::lowercased(name)).second)
      kChecks.reject("", "support_languages", "names \"" + name + "\" twice when lower-cased");
}

}  // namespace corvane
