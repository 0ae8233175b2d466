#include "CorvaneTTS/Marvis/CSMModelArgs.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

using nlohmann::json;
using decoding::childPath;
using decoding::required;

MarvisJSONValue MarvisJSONValue::string(std::string s) {
  MarvisJSONValue v;
  v.kind_ = Kind::string;
  v.string_ = std::move(s);
  return v;
}
MarvisJSONValue MarvisJSONValue::number(double d) {
  MarvisJSONValue v;
  v.kind_ = Kind::number;
  v.number_ = d;
  return v;
}
MarvisJSONValue MarvisJSONValue::boolean(bool b) {
  MarvisJSONValue v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}
MarvisJSONValue MarvisJSONValue::object(Object o) {
  MarvisJSONValue v;
  v.kind_ = Kind::object;
  v.object_ = std::make_shared<Object>(std::move(o));
  return v;
}
MarvisJSONValue MarvisJSONValue::array(Array a) {
  MarvisJSONValue v;
  v.kind_ = Kind::array;
  v.array_ = std::make_shared<Array>(std::move(a));
  return v;
}
MarvisJSONValue MarvisJSONValue::null() { return {}; }

std::optional<double> MarvisJSONValue::numberValue() const {
  if (kind_ == Kind::number) return number_;
  return std::nullopt;
}
std::optional<bool> MarvisJSONValue::boolValue() const {
  if (kind_ == Kind::boolean) return bool_;
  return std::nullopt;
}

bool MarvisJSONValue::operator==(const MarvisJSONValue& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::string: return string_ == o.string_;
    case Kind::number: return number_ == o.number_;
    case Kind::boolean: return bool_ == o.bool_;
    case Kind::object: return *object_ == *o.object_;
    case Kind::array: return *array_ == *o.array_;
    case Kind::null: return true;
  }
  return false;
}

MarvisJSONValue MarvisJSONValue::decode(const json& v, const std::string& path) {
  if (v.is_null()) return null();
  if (v.is_boolean()) return boolean(v.get<bool>());
  if (v.is_number_integer()) {
    return number(v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                         : static_cast<double>(v.get<std::int64_t>()));
  }
  if (v.is_number_float() && std::isfinite(v.get<double>())) return number(v.get<double>());
  if (v.is_string()) return string(v.get<std::string>());
  if (v.is_array()) {
    Array items;
    std::size_t i = 0;
    for (const auto& e : v) items.push_back(decode(e, childPath(path, i++)));
    return array(std::move(items));
  }
  if (v.is_object()) {
    Object members;
    for (const auto& [k, e] : v.items()) members.emplace(k, decode(e, childPath(path, k)));
    return object(std::move(members));
  }
  throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Unsupported JSON value");
}

json MarvisJSONValue::encode() const {
  switch (kind_) {
    case Kind::string: return string_;
    case Kind::number: return number_;
    case Kind::boolean: return bool_;
    case Kind::object: {
      json j = json::object();
      for (const auto& [k, v] : *object_) j[k] = v.encode();
      return j;
    }
    case Kind::array: {
      json j = json::array();
      for (const auto& v : *array_) j.push_back(v.encode());
      return j;
    }
    case Kind::null: return nullptr;
  }
  return nullptr;
}

namespace {

std::optional<MarvisJSONObject> objectMember(const json& j, const char* key,
                                             const std::string& path) {
  const json* m = decoding::member(j, key, path);
  if (!m) return std::nullopt;
  decoding::expectObject(*m, childPath(path, key));
  MarvisJSONObject out;
  for (const auto& [k, v] : m->items())
    out.emplace(k, MarvisJSONValue::decode(v, childPath(childPath(path, key), k)));
  return out;
}

json encodeObject(const MarvisJSONObject& o) {
  json j = json::object();
  for (const auto& [k, v] : o) j[k] = v.encode();
  return j;
}

}  // namespace

DepthDecoderConfig DepthDecoderConfig::decode(const json& j, const std::string& path) {
  decoding::expectObject(j, path);
  DepthDecoderConfig c;
  c.attentionBias = required<bool>(j, "attention_bias", path);
  c.attentionDropout = required<double>(j, "attention_dropout", path);
  c.backboneHiddenSize = required<int>(j, "backbone_hidden_size", path);
  c.headDim = required<int>(j, "head_dim", path);
  c.hiddenAct = required<std::string>(j, "hidden_act", path);
  c.hiddenSize = required<int>(j, "hidden_size", path);
  c.initializerRange = required<double>(j, "initializer_range", path);
  c.intermediateSize = required<int>(j, "intermediate_size", path);
  c.maxPositionEmbeddings = required<int>(j, "max_position_embeddings", path);
  c.mlpBias = required<bool>(j, "mlp_bias", path);
  c.modelType = required<std::string>(j, "model_type", path);
  c.numAttentionHeads = required<int>(j, "num_attention_heads", path);
  c.numCodebooks = required<int>(j, "num_codebooks", path);
  c.numHiddenLayers = required<int>(j, "num_hidden_layers", path);
  c.numKeyValueHeads = required<int>(j, "num_key_value_heads", path);
  c.rmsNormEps = required<double>(j, "rms_norm_eps", path);
  c.ropeScaling = objectMember(j, "rope_scaling", path);
  c.ropeTheta = required<int>(j, "rope_theta", path);
  c.useCache = required<bool>(j, "use_cache", path);
  c.vocabSize = required<int>(j, "vocab_size", path);
  return c;
}

nlohmann::ordered_json DepthDecoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["attention_bias"] = attentionBias;
  j["attention_dropout"] = attentionDropout;
  j["backbone_hidden_size"] = backboneHiddenSize;
  j["head_dim"] = headDim;
  j["hidden_act"] = hiddenAct;
  j["hidden_size"] = hiddenSize;
  j["initializer_range"] = initializerRange;
  j["intermediate_size"] = intermediateSize;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["mlp_bias"] = mlpBias;
  j["model_type"] = modelType;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_codebooks"] = numCodebooks;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["rms_norm_eps"] = rmsNormEps;
  if (ropeScaling) j["rope_scaling"] = encodeObject(*ropeScaling);
  j["rope_theta"] = ropeTheta;
  j["use_cache"] = useCache;
  j["vocab_size"] = vocabSize;
  return j;
}

CSMModelArgs CSMModelArgs::decode(const json& j) {
  const std::string path;
  decoding::expectObject(j, path);
  CSMModelArgs c;
  c.modelType = required<std::string>(j, "model_type", path);
  c.backboneFlavor = required<std::string>(j, "backbone_flavor", path);
  c.decoderFlavor = required<std::string>(j, "decoder_flavor", path);
  c.textVocabSize = required<int>(j, "text_vocab_size", path);
  c.audioVocabSize = required<int>(j, "audio_vocab_size", path);
  c.audioNumCodebooks = required<int>(j, "audio_num_codebooks", path);
  c.attentionBias = required<bool>(j, "attention_bias", path);
  c.attentionDropout = required<double>(j, "attention_dropout", path);
  c.audioEosTokenId = required<int>(j, "audio_eos_token_id", path);
  c.audioTokenId = required<int>(j, "audio_token_id", path);
  c.bosTokenId = required<int>(j, "bos_token_id", path);
  c.codebookEosTokenId = required<int>(j, "codebook_eos_token_id", path);
  c.codebookPadTokenId = required<int>(j, "codebook_pad_token_id", path);
  if (const json* d = decoding::member(j, "depth_decoder_config", path))
    c.depthDecoderConfig = DepthDecoderConfig::decode(*d, "depth_decoder_config");
  c.headDim = required<int>(j, "head_dim", path);
  c.hiddenAct = required<std::string>(j, "hidden_act", path);
  c.hiddenSize = required<int>(j, "hidden_size", path);
  c.initializerRange = required<double>(j, "initializer_range", path);
  c.intermediateSize = required<int>(j, "intermediate_size", path);
  c.maxPositionEmbeddings = required<int>(j, "max_position_embeddings", path);
  c.mlpBias = required<bool>(j, "mlp_bias", path);
  c.numAttentionHeads = required<int>(j, "num_attention_heads", path);
  c.numCodebooks = required<int>(j, "num_codebooks", path);
  c.numHiddenLayers = required<int>(j, "num_hidden_layers", path);
  c.numKeyValueHeads = required<int>(j, "num_key_value_heads", path);
  c.padTokenId = required<int>(j, "pad_token_id", path);
  c.rmsNormEps = required<double>(j, "rms_norm_eps", path);
  c.ropeScaling = objectMember(j, "rope_scaling", path);
  c.ropeTheta = required<int>(j, "rope_theta", path);
  c.tieCodebooksEmbeddings = required<bool>(j, "tie_codebooks_embeddings", path);
  c.tieWordEmbeddings = required<bool>(j, "tie_word_embeddings", path);
  c.useCache = required<bool>(j, "use_cache", path);
  c.vocabSize = required<int>(j, "vocab_size", path);
  c.quantization = objectMember(j, "quantization", path);
  return c;
}

nlohmann::ordered_json CSMModelArgs::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["backbone_flavor"] = backboneFlavor;
  j["decoder_flavor"] = decoderFlavor;
  j["text_vocab_size"] = textVocabSize;
  j["audio_vocab_size"] = audioVocabSize;
  j["audio_num_codebooks"] = audioNumCodebooks;
  j["attention_bias"] = attentionBias;
  j["attention_dropout"] = attentionDropout;
  j["audio_eos_token_id"] = audioEosTokenId;
  j["audio_token_id"] = audioTokenId;
  j["bos_token_id"] = bosTokenId;
  j["codebook_eos_token_id"] = codebookEosTokenId;
  j["codebook_pad_token_id"] = codebookPadTokenId;
  if (depthDecoderConfig) j["depth_decoder_config"] = depthDecoderConfig->encode();
  j["head_dim"] = headDim;
  j["hidden_act"] = hiddenAct;
  j["hidden_size"] = hiddenSize;
  j["initializer_range"] = initializerRange;
  j["intermediate_size"] = intermediateSize;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["mlp_bias"] = mlpBias;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_codebooks"] = numCodebooks;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["pad_token_id"] = padTokenId;
  j["rms_norm_eps"] = rmsNormEps;
  if (ropeScaling) j["rope_scaling"] = encodeObject(*ropeScaling);
  j["rope_theta"] = ropeTheta;
  j["tie_codebooks_embeddings"] = tieCodebooksEmbeddings;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["use_cache"] = useCache;
  j["vocab_size"] = vocabSize;
  if (quantization) j["quantization"] = encodeObject(*quantization);
  return j;
}

CSMModelArgs CSMModelArgs::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error(
        "Cannot read the configuration", file,
        std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  return load(std::vector<std::uint8_t>(s.begin(), s.end()));
}

CSMModelArgs CSMModelArgs::load(const std::vector<std::uint8_t>& data) {
  const json document = json::parse(data.begin(), data.end(), nullptr, false);
  if (document.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The configuration is not JSON");
  return decode(document);
}

std::optional<RopeScaling> marvisRopeScaling(const std::optional<MarvisJSONObject>& scaling) {
  if (!scaling) return std::nullopt;
  RopeScaling out;
  for (const auto& [k, v] : *scaling) {
    if (const std::string* s = v.stringValue())
      out.insert_or_assign(k, StringOrNumber::string(*s));
    else if (const auto n = v.numberValue())
      out.insert_or_assign(k, StringOrNumber::float_(static_cast<float>(*n)));
    else if (const auto b = v.boolValue())
      out.insert_or_assign(k, StringOrNumber::float_(*b ? 1.0f : 0.0f));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

CSMLlamaConfiguration createLlamaConfigurationForBackbone(const CSMModelArgs& a) {
  CSMLlamaConfiguration c;
  c.hiddenSize = a.hiddenSize;
  c.hiddenLayers = a.numHiddenLayers;
  c.intermediateSize = a.intermediateSize;
  c.attentionHeads = a.numAttentionHeads;
  c.headDimensions = a.headDim;
  c.rmsNormEps = static_cast<float>(a.rmsNormEps);
  c.vocabularySize = a.textVocabSize;
  c.kvHeads = a.numKeyValueHeads;
  c.maxPositionEmbeddings = a.maxPositionEmbeddings;
  c.ropeTheta = static_cast<float>(a.ropeTheta);
  c.ropeTraditional = false;
  c.ropeScaling = marvisRopeScaling(a.ropeScaling);
  c.tieWordEmbeddings = a.tieWordEmbeddings;
  c.attentionBias = a.attentionBias;
  c.mlpBias = a.mlpBias;
  return c;
}

CSMLlamaConfiguration createLlamaConfigurationForDecoder(const DepthDecoderConfig& d) {
  CSMLlamaConfiguration c;
  c.hiddenSize = d.hiddenSize;
  c.hiddenLayers = d.numHiddenLayers;
  c.intermediateSize = d.intermediateSize;
  c.attentionHeads = d.numAttentionHeads;
  c.headDimensions = d.headDim;
  c.rmsNormEps = static_cast<float>(d.rmsNormEps);
  c.vocabularySize = d.vocabSize;
  c.kvHeads = d.numKeyValueHeads;
  c.maxPositionEmbeddings = d.maxPositionEmbeddings;
  c.ropeTheta = static_cast<float>(d.ropeTheta);
  c.ropeTraditional = false;
  c.ropeScaling = marvisRopeScaling(d.ropeScaling);
  c.tieWordEmbeddings = true;
  c.attentionBias = d.attentionBias;
  c.mlpBias = d.mlpBias;
  return c;
}

CSMLlamaConfiguration createLlamaConfiguration(const std::string& flavor) {
  CSMLlamaConfiguration c;
  if (flavor == "llama-1B") {
    c.hiddenSize = 2048;
    c.hiddenLayers = 16;
    c.attentionHeads = 32;
    c.headDimensions = 64;
    c.kvHeads = 8;
  } else if (flavor == "llama-100M") {
    c.hiddenSize = 1024;
    c.hiddenLayers = 4;
    c.attentionHeads = 8;
    c.headDimensions = 128;
    c.kvHeads = 2;
  } else {
    throw UnknownFlavor(flavor);
  }
  c.intermediateSize = 8192;
  c.rmsNormEps = 1e-5f;
  c.vocabularySize = 128256;
  c.maxPositionEmbeddings = 2048;
  c.ropeTheta = 500000.0f;
  c.ropeTraditional = false;
  c.ropeScaling = RopeScaling{{"factor", StringOrNumber::float_(32.0f)},
                              {"low_freq_factor", StringOrNumber::float_(1.0f)},
                              {"high_freq_factor", StringOrNumber::float_(4.0f)},
                              {"original_max_position_embeddings", StringOrNumber::float_(8192.0f)},
                              {"rope_type", StringOrNumber::string("llama3")}};
  c.tieWordEmbeddings = true;
  c.attentionBias = false;
  c.mlpBias = false;
  return c;
}

}  // namespace corvane
