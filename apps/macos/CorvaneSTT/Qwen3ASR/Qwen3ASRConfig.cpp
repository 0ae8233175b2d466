#include "CorvaneSTT/Qwen3ASR/Qwen3ASRConfig.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

constexpr int64_t kWidthLimit = 1 << 16;
constexpr int64_t kLayerLimit = 256;
constexpr int64_t kHeadLimit = 1024;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// One weight matrix or activation block: 1 GB in float32, far beyond any published size.
constexpr int64_t kElementLimit = int64_t{1} << 28;

template <class T>
void read(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = *v;
}

[[noreturn]] void reject(const std::string& path, const char* key, const std::string& why) {
  throw STTError::invalidInput(
      "Invalid Qwen3-ASR configuration: " + decoding::childPath(path, key) + " " + why);
}

void checkRange(const std::string& path, const char* key, int64_t value, int64_t lo, int64_t hi) {
  if (value < lo || value > hi)
    reject(path, key,
           "must be from " + std::to_string(lo) + " to " + std::to_string(hi) + ", found " +
               std::to_string(value));
}

void checkProduct(const std::string& path, const char* key, std::initializer_list<int64_t> f) {
  // Every factor is range-checked first, so dividing keeps the running product exact.
  int64_t product = 1;
  for (int64_t v : f) {
    if (v != 0 && product > kElementLimit / v) reject(path, key, "makes a layer too large");
    product *= v;
  }
}

void checkPositiveFinite(const std::string& path, const char* key, float value) {
  if (!std::isfinite(value) || value <= 0) reject(path, key, "must be finite and positive");
}

int64_t halved(int64_t n) {
  return (n + 1) / 2;
}

}  // namespace

// ---------------------------------------------------------------- any value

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
  s.value.payload = std::make_shared<AnyCodableValue::Array>(std::move(items));
  return s;
}

StringAnyCodable StringAnyCodable::dictionary(AnyCodableValue::Dictionary members) {
  StringAnyCodable s;
  s.value.payload = std::make_shared<AnyCodableValue::Dictionary>(std::move(members));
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
  read(o, "num_mel_bins", path, c.numMelBins);
  read(o, "encoder_layers", path, c.encoderLayers);
  read(o, "encoder_attention_heads", path, c.encoderAttentionHeads);
  read(o, "encoder_ffn_dim", path, c.encoderFfnDim);
  read(o, "d_model", path, c.dModel);
  read(o, "dropout", path, c.dropout);
  read(o, "attention_dropout", path, c.attentionDropout);
  read(o, "activation_function", path, c.activationFunction);
  read(o, "activation_dropout", path, c.activationDropout);
  read(o, "scale_embedding", path, c.scaleEmbedding);
  read(o, "max_source_positions", path, c.maxSourcePositions);
  read(o, "n_window", path, c.nWindow);
  read(o, "output_dim", path, c.outputDim);
  read(o, "n_window_infer", path, c.nWindowInfer);
  read(o, "conv_chunksize", path, c.convChunksize);
  read(o, "downsample_hidden_size", path, c.downsampleHiddenSize);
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
  checkRange(path, "num_mel_bins", numMelBins, 1, 1024);
  checkRange(path, "encoder_layers", encoderLayers, 1, kLayerLimit);
  checkRange(path, "encoder_attention_heads", encoderAttentionHeads, 1, kHeadLimit);
  checkRange(path, "encoder_ffn_dim", encoderFfnDim, 1, 1 << 18);
  checkRange(path, "d_model", dModel, 1, kWidthLimit);
  checkRange(path, "max_source_positions", maxSourcePositions, 1, 1 << 20);
  checkRange(path, "n_window", nWindow, 1, kWidthLimit);
  checkRange(path, "output_dim", outputDim, 1, kWidthLimit);
  checkRange(path, "n_window_infer", nWindowInfer, 1, 1 << 24);
  checkRange(path, "downsample_hidden_size", downsampleHiddenSize, 1, kWidthLimit);
  // The sinusoidal table splits the width in sines and cosines, the heads split it evenly.
  if (dModel % 2 != 0) reject(path, "d_model", "must be even");
  if (dModel % encoderAttentionHeads != 0)
    reject(path, "d_model", "must be a multiple of encoder_attention_heads");
  // A chunk's downsampled frames index the position table.
  const int64_t chunkRows = halved(halved(halved(2 * nWindow)));
  if (chunkRows > maxSourcePositions)
    reject(path, "n_window", "yields more rows per chunk than max_source_positions");
  const int64_t D = downsampleHiddenSize;
  checkProduct(path, "downsample_hidden_size", {D, D, 9});
  checkProduct(path, "downsample_hidden_size", {D, downsampledMelBins(), dModel});
  // One convolution batch holds 128 chunks of the first layer's output.
  checkProduct(path, "n_window", {128, D, halved(numMelBins), nWindow});
  checkProduct(path, "encoder_ffn_dim", {dModel, encoderFfnDim});
  checkProduct(path, "max_source_positions", {maxSourcePositions, dModel});
  checkProduct(path, "output_dim", {outputDim, dModel});
  checkProduct(path, "d_model", {dModel, dModel, 4});
}

// ---------------------------------------------------------------- text decoder

Qwen3TextConfig Qwen3TextConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  Qwen3TextConfig c;
  read(o, "model_type", path, c.modelType);
  read(o, "vocab_size", path, c.vocabSize);
  read(o, "hidden_size", path, c.hiddenSize);
  read(o, "intermediate_size", path, c.intermediateSize);
  read(o, "num_hidden_layers", path, c.numHiddenLayers);
  read(o, "num_attention_heads", path, c.numAttentionHeads);
  read(o, "num_key_value_heads", path, c.numKeyValueHeads);
  read(o, "head_dim", path, c.headDim);
  read(o, "hidden_act", path, c.hiddenAct);
  read(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  read(o, "rms_norm_eps", path, c.rmsNormEps);
  read(o, "use_cache", path, c.useCache);
  read(o, "tie_word_embeddings", path, c.tieWordEmbeddings);
  read(o, "rope_theta", path, c.ropeTheta);
  if (const nlohmann::json* s = decoding::member(o, "rope_scaling", path)) {
    decoding::expectObject(*s, decoding::childPath(path, "rope_scaling"));
    std::map<std::string, StringAnyCodable> members;
    for (const auto& [k, v] : s->items()) members.emplace(k, StringAnyCodable::decode(v));
    c.ropeScaling = std::move(members);
  }
  read(o, "attention_bias", path, c.attentionBias);
  read(o, "attention_dropout", path, c.attentionDropout);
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
  checkRange(path, "vocab_size", vocabSize, 1, 1 << 20);
  checkRange(path, "hidden_size", hiddenSize, 1, kWidthLimit);
  checkRange(path, "intermediate_size", intermediateSize, 1, 1 << 18);
  checkRange(path, "num_hidden_layers", numHiddenLayers, 1, kLayerLimit);
  checkRange(path, "num_attention_heads", numAttentionHeads, 1, kHeadLimit);
  checkRange(path, "num_key_value_heads", numKeyValueHeads, 1, kHeadLimit);
  checkRange(path, "head_dim", headDim, 1, 4096);
  // The rotation pairs the two halves of every head.
  if (headDim % 2 != 0) reject(path, "head_dim", "must be even");
  if (numAttentionHeads % numKeyValueHeads != 0)
    reject(path, "num_attention_heads", "must be a multiple of num_key_value_heads");
  checkPositiveFinite(path, "rope_theta", ropeTheta);
  checkPositiveFinite(path, "rms_norm_eps", rmsNormEps);
  checkProduct(path, "vocab_size", {vocabSize, hiddenSize});
  checkProduct(path, "intermediate_size", {hiddenSize, intermediateSize});
  checkProduct(path, "head_dim", {numAttentionHeads, headDim, hiddenSize});
}

// ---------------------------------------------------------------- recogniser

Qwen3ASRConfig Qwen3ASRConfig::decode(const nlohmann::json& root) {
  decoding::expectObject(root, "");
  Qwen3ASRConfig c;
  read(root, "model_type", "", c.modelType);
  c.modelRepo = decoding::optional<std::string>(root, "model_repo", "");
  read(root, "support_languages", "", c.supportLanguages);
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
  read(section, "audio_token_id", path, c.audioTokenId);
  read(section, "audio_start_token_id", path, c.audioStartTokenId);
  read(section, "audio_end_token_id", path, c.audioEndTokenId);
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
    reject("audio_config", "output_dim",
           "must equal text_config.hidden_size (" + std::to_string(textConfig.hiddenSize) +
               "), found " + std::to_string(audioConfig.outputDim));
  checkRange("", "audio_token_id", audioTokenId, 0, kInt32Max);
  checkRange("", "audio_start_token_id", audioStartTokenId, 0, kInt32Max);
  checkRange("", "audio_end_token_id", audioEndTokenId, 0, kInt32Max);
  if (timestampTokenId) checkRange("", "timestamp_token_id", *timestampTokenId, 0, kInt32Max);
  if (classifyNum) {
    checkRange("", "classify_num", *classifyNum, 1, kInt32Max);
    checkProduct("", "classify_num", {*classifyNum, textConfig.hiddenSize});
  }
  if (timestampSegmentTime && (!std::isfinite(*timestampSegmentTime) || *timestampSegmentTime <= 0))
    reject("", "timestamp_segment_time", "must be finite and positive");
  std::set<std::string> seen;
  for (const auto& name : supportLanguages)
    if (!seen.insert(kestro::lowercased(name)).second)
      reject("", "support_languages", "names \"" + name + "\" twice when lower-cased");
}

}  // namespace corvane
