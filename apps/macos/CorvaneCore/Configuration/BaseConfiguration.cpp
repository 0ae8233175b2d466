#include "CorvaneCore/Configuration/BaseConfiguration.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

using decoding::childPath;

std::string_view rawValue(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::Affine:
      return "affine";
    case QuantizationMode::Mxfp4:
      return "mxfp4";
    case QuantizationMode::Mxfp8:
      return "mxfp8";
    case QuantizationMode::Nvfp4:
      return "nvfp4";
  }
  return "affine";
}

std::optional<QuantizationMode> quantizationMode(std::string_view raw) {
  for (auto mode : {QuantizationMode::Affine, QuantizationMode::Mxfp4, QuantizationMode::Mxfp8,
                    QuantizationMode::Nvfp4}) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

// IntOrIntArray

IntOrIntArray IntOrIntArray::decode(const nlohmann::json& value, const std::string& path) {
  try {
    std::vector<int> list;
    decoding::decode(value, path, list);
    return IntOrIntArray(std::move(list));
  } catch (const DecodingError&) {
  }
  try {
    int single = 0;
    decoding::decode(value, path, single);
    return IntOrIntArray(single);
  } catch (const DecodingError&) {
  }
  throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected Int or [Int]");
}

nlohmann::json IntOrIntArray::encode() const {
  if (values.size() == 1) return values.front();
  return values;
}

// StringOrNumber

std::optional<int> StringOrNumber::asInt() const {
  switch (kind()) {
    case Kind::int_:
      return std::get<1>(payload_);
    case Kind::ints: {
      const auto& l = std::get<3>(payload_);
      if (l.size() == 1) return l.front();
      return std::nullopt;
    }
    case Kind::bool_:
      return std::get<5>(payload_) ? 1 : 0;
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<int>> StringOrNumber::asInts() const {
  switch (kind()) {
    case Kind::int_:
      return std::vector<int>{std::get<1>(payload_)};
    case Kind::ints:
      return std::get<3>(payload_);
    default:
      return std::nullopt;
  }
}

std::optional<float> StringOrNumber::asFloat() const {
  switch (kind()) {
    case Kind::int_:
      return static_cast<float>(std::get<1>(payload_));
    case Kind::float_:
      return std::get<2>(payload_);
    case Kind::ints: {
      const auto& l = std::get<3>(payload_);
      if (l.size() == 1) return static_cast<float>(l.front());
      return std::nullopt;
    }
    case Kind::floats: {
      const auto& l = std::get<4>(payload_);
      if (l.size() == 1) return l.front();
      return std::nullopt;
    }
    case Kind::bool_:
      return std::get<5>(payload_) ? 1.0f : 0.0f;
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<float>> StringOrNumber::asFloats() const {
  switch (kind()) {
    case Kind::int_:
      return std::vector<float>{static_cast<float>(std::get<1>(payload_))};
    case Kind::float_:
      return std::vector<float>{std::get<2>(payload_)};
    case Kind::ints: {
      const auto& l = std::get<3>(payload_);
      return std::vector<float>(l.begin(), l.end());
    }
    case Kind::floats:
      return std::get<4>(payload_);
    case Kind::bool_:
      return std::vector<float>{std::get<5>(payload_) ? 1.0f : 0.0f};
    default:
      return std::nullopt;
  }
}

StringOrNumber StringOrNumber::decode(const nlohmann::json& value, const std::string& path) {
  // First success wins; the string attempt's error is the one reported.
  try {
    int v = 0;
    decoding::decode(value, path, v);
    return int_(v);
  } catch (const DecodingError&) {
  }
  try {
    float v = 0;
    decoding::decode(value, path, v);
    return float_(v);
  } catch (const DecodingError&) {
  }
  try {
    std::vector<int> v;
    decoding::decode(value, path, v);
    return ints(std::move(v));
  } catch (const DecodingError&) {
  }
  try {
    std::vector<float> v;
    decoding::decode(value, path, v);
    return floats(std::move(v));
  } catch (const DecodingError&) {
  }
  try {
    bool v = false;
    decoding::decode(value, path, v);
    return bool_(v);
  } catch (const DecodingError&) {
  }
  std::string s;
  decoding::decode(value, path, s);
  return string(std::move(s));
}

nlohmann::json StringOrNumber::encode() const {
  return std::visit([](const auto& v) { return nlohmann::json(v); }, payload_);
}

// Quantization

BaseConfiguration::Quantization::Quantization(int groupSize, int bits,
                                              std::optional<QuantizationMode> mode)
    : groupSize(groupSize), bits(bits) {
  if (mode && *mode != QuantizationMode::Affine) storedMode = mode;
}

BaseConfiguration::Quantization BaseConfiguration::Quantization::decode(
    const nlohmann::json& object, const std::string& path) {
  Quantization q;
  q.groupSize = decoding::required<int>(object, "group_size", path);
  q.bits = decoding::required<int>(object, "bits", path);
  if (auto raw = decoding::optional<std::string>(object, "mode", path)) {
    auto mode = quantizationMode(*raw);
    if (!mode) {
      throw DecodingError(DecodingError::Kind::dataCorrupted, childPath(path, "mode"),
                          "unknown quantization mode \"" + *raw + "\"");
    }
    q.storedMode = mode;
  }
  return q;
}

void BaseConfiguration::Quantization::encodeInto(nlohmann::ordered_json& object) const {
  object["group_size"] = groupSize;
  object["bits"] = bits;
  if (storedMode) object["mode"] = std::string(rawValue(*storedMode));
}

std::optional<BaseConfiguration::Quantization>
BaseConfiguration::PerLayerQuantization::quantizationFor(const std::string& layer) const {
  auto it = perLayerQuantization.find(layer);
  if (it == perLayerQuantization.end()) return quantization;
  return it->second.quantization();
}

BaseConfiguration::QuantizationContainer BaseConfiguration::QuantizationContainer::decode(
    const nlohmann::json& object, const std::string& path) {
  QuantizationContainer container;
  container.quantization = Quantization::decode(object, path);
  container.perLayerQuantization.quantization = container.quantization;
  static const std::set<std::string> reserved = {
      "group_size", "bits", "mode", "quant_method", "linear_class", "quantization_mode"};
  for (const auto& [key, value] : object.items()) {
    if (reserved.count(key)) continue;
    const std::string at = childPath(path, key);
    if (value.is_boolean()) {
      // true: the layer takes the default and needs no entry.
      if (!value.get<bool>()) {
        container.perLayerQuantization.perLayerQuantization.insert_or_assign(
            key, QuantizationOption::skip());
      }
      continue;
    }
    container.perLayerQuantization.perLayerQuantization.insert_or_assign(
        key, QuantizationOption::quantize(Quantization::decode(value, at)));
  }
  return container;
}

nlohmann::ordered_json BaseConfiguration::QuantizationContainer::encode() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  quantization.encodeInto(object);
  for (const auto& [layer, option] : perLayerQuantization.perLayerQuantization) {
    if (option.isSkip()) {
      object[layer] = false;
    } else {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      option.quantization()->encodeInto(entry);
      object[layer] = std::move(entry);
    }
  }
  return object;
}

// BaseConfiguration

BaseConfiguration BaseConfiguration::decode(const nlohmann::json& object) {
  const std::string root;
  BaseConfiguration c;
  c.modelType = decoding::required<std::string>(object, "model_type", root);
  if (const auto* q = decoding::member(object, "quantization", root)) {
    c.quantizationContainer = QuantizationContainer::decode(*q, "quantization");
  }
  if (const auto* t = decoding::member(object, "text_config", root)) {
    decoding::expectObject(*t, "text_config");
    TextConfiguration text;
    if (const auto* ids = decoding::member(*t, "eos_token_id", "text_config")) {
      text.eosTokenIds = IntOrIntArray::decode(*ids, "text_config.eos_token_id");
    }
    c.textConfiguration = std::move(text);
  }
  if (const auto* ids = decoding::member(object, "eos_token_id", root)) {
    c.eosTokenIds = IntOrIntArray::decode(*ids, "eos_token_id");
  }
  return c;
}

BaseConfiguration BaseConfiguration::decode(std::string_view jsonText) {
  nlohmann::json object = nlohmann::json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the text is not valid JSON");
  }
  return decode(object);
}

BaseConfiguration BaseConfiguration::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot read model configuration", file,
                                            std::make_error_code(std::errc::io_error));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return decode(std::string_view(text.str()));
}

nlohmann::ordered_json BaseConfiguration::encode() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["model_type"] = modelType;
  if (quantizationContainer) object["quantization"] = quantizationContainer->encode();
  if (textConfiguration) {
    nlohmann::ordered_json text = nlohmann::ordered_json::object();
    if (textConfiguration->eosTokenIds) {
      text["eos_token_id"] = nlohmann::ordered_json(textConfiguration->eosTokenIds->encode());
    }
    object["text_config"] = std::move(text);
  }
  if (eosTokenIds) object["eos_token_id"] = nlohmann::ordered_json(eosTokenIds->encode());
  return object;
}

std::optional<BaseConfiguration::PerLayerQuantization> BaseConfiguration::perLayerQuantization()
    const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->perLayerQuantization;
}

std::set<int> BaseConfiguration::effectiveEOSTokenIds() const {
  if (eosTokenIds) return {eosTokenIds->values.begin(), eosTokenIds->values.end()};
  if (textConfiguration && textConfiguration->eosTokenIds) {
    const auto& ids = textConfiguration->eosTokenIds->values;
    return {ids.begin(), ids.end()};
  }
  return {};
}

std::optional<RopeScaling> decodeRopeScaling(const nlohmann::json& json, const std::string& path) {
  const auto* scaling = decoding::member(json, "rope_scaling", path);
  if (!scaling) return std::nullopt;
  const std::string scalingPath = decoding::childPath(path, "rope_scaling");
  decoding::expectObject(*scaling, scalingPath);
  RopeScaling entries;
  for (const auto& [key, value] : scaling->items())
    entries.emplace(key, StringOrNumber::decode(value, decoding::childPath(scalingPath, key)));
  return entries;
}

nlohmann::json encodeRopeScaling(const RopeScaling& scaling) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : scaling) out[k] = v.encode();
  return out;
}

float linearRopeScale(const std::optional<RopeScaling>& scaling) {
  if (!scaling || scaling->empty()) return 1.0f;
  auto type = scaling->find("type");
  if (type == scaling->end() || !type->second.stringValue() ||
      *type->second.stringValue() != "linear")
    return 1.0f;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return 1.0f;
  auto value = factor->second.asFloat();
  if (!value) throw std::invalid_argument("ropeScaling.factor must be a float");
  return 1.0f / *value;
}

}  // namespace corvane
