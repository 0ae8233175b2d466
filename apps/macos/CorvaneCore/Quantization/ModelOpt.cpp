#include "CorvaneCore/Quantization/ModelOpt.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tensor/Tensor.h"

namespace corvane::ModelOpt {

using nlohmann::json;
using tensor::Array;

namespace {

// New dequantized weights are evaluated and the buffer cache cleared at this size.
constexpr size_t kEvaluationThreshold = 64ull * 1024 * 1024;

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isFloating(tensor::Dtype dtype) {
  return tensor::is_inexact(dtype);
}

std::string stringValue(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const json* objectAt(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string shapeText(const tensor::Shape& shape) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

/// OCP FP8 E4M3 "FN": no infinities, 448 the largest value, S.1111.111 NaN.
Array fp8Table() {
  std::vector<float> table(256);
  for (int byte = 0; byte < 256; ++byte) {
    int exponent = (byte >> 3) & 0xF;
    int mantissa = byte & 0x7;
    float value;
    if (exponent == 15 && mantissa == 7)
      value = std::numeric_limits<float>::quiet_NaN();
    else if (exponent == 0)
      value = std::ldexp(static_cast<float>(mantissa), -9);
    else
      value = std::ldexp(1.0f + mantissa / 8.0f, exponent - 7);
    table[byte] = (byte & 0x80) ? -value : value;
  }
  return Array(table, {256});
}

/// The quantization settings of a ModelOpt checkpoint, or nothing when it is not one.
std::optional<json> findSettings(const std::map<std::string, Array>& weights,
                                 const json& configuration,
                                 const std::optional<std::filesystem::path>& directory) {
  if (const json* q = objectAt(configuration, "quantization_config")) return *q;
  for (const char* inner : {"text_config", "llm_config"}) {
    if (const json* section = objectAt(configuration, inner))
      if (const json* q = objectAt(*section, "quantization_config")) return *q;
  }
  if (!directory) return std::nullopt;
  std::ifstream file(*directory / "hf_quant_config.json", std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  if (!file.good() && !file.eof()) return std::nullopt;
  json parsed = json::parse(text.str());  // a syntax error is the caller's to see
  if (!parsed.is_object()) return std::nullopt;
  const json* producer = objectAt(parsed, "producer");
  if (!producer || stringValue(*producer, "name") != "modelopt") return std::nullopt;
  bool scaled = false;
  for (const auto& [name, array] : weights) scaled = scaled || endsWith(name, ".weight_scale");
  if (!scaled) return std::nullopt;
  const json* quantization = objectAt(parsed, "quantization");
  if (!quantization) return std::nullopt;
  json settings = *quantization;
  settings["quant_method"] = "modelopt";
  return settings;
}

void checkNVFP4(const std::string& prefix, const Array& weight, const Array& scales,
                const Array& global) {
  const auto& ws = weight.shape();
  const auto& ss = scales.shape();
  bool ok = weight.dtype() == tensor::uint8 && scales.dtype() == tensor::uint8 &&
            (weight.ndim() == 2 || weight.ndim() == 3) && scales.ndim() == weight.ndim() &&
            std::equal(ws.begin(), ws.end() - 1, ss.begin()) &&
            static_cast<int64_t>(ws.back()) == 8ll * ss.back() && ws.back() % 4 == 0 &&
            isFloating(global.dtype()) &&
            (global.size() == 1 || (weight.ndim() == 3 && global.size() == ws[0]));
  if (!ok) throw ModelOptError("Invalid ModelOpt NVFP4 tensors for " + prefix);
}

}  // namespace

Array decodeFP8(const Array& weight, const Array& scale) {
  if (weight.dtype() != tensor::uint8 || (weight.ndim() != 2 && weight.ndim() != 3) ||
      !isFloating(scale.dtype()))
    throw ModelOptError("Expected FP8 byte matrices and floating-point scales");
  tensor::Dtype resultType = scale.dtype() == tensor::float32 ? tensor::bfloat16 : scale.dtype();

  Array s = tensor::astype(scale, tensor::float32);
  tensor::Shape rows(weight.shape().begin(), weight.shape().end() - 1);
  tensor::Shape lastOne = weight.shape();
  lastOne.back() = 1;
  if (s.size() == 1) {
    s = tensor::reshape(s, {});
  } else if (s.shape() == rows) {
    s = tensor::expand_dims(s, -1);
  } else if (weight.ndim() == 3 && s.shape() == tensor::Shape{weight.shape(0)}) {
    s = tensor::reshape(s, {-1, 1, 1});
  } else if (s.shape() != lastOne) {
    throw ModelOptError("Invalid ModelOpt FP8 scale shape for " + shapeText(weight.shape()));
  }
  static const Array table = fp8Table();
  Array decoded = tensor::take(table, tensor::astype(weight, tensor::uint32), 0);
  return tensor::astype(decoded * s, resultType);
}

void prepare(std::map<std::string, Array>& weights, json& configuration,
             const std::optional<std::filesystem::path>& directory) {
  if (const json* q = objectAt(configuration, "quantization"); q && q->contains("bits")) return;

  std::optional<json> settings = findSettings(weights, configuration, directory);
  if (!settings) return;
  const std::string method = stringValue(*settings, "quant_method");
  if (method != "modelopt" && method != "modelopt_mixed") return;
  const std::string algorithm = stringValue(*settings, "quant_algo");
  static const std::set<std::string> algorithms = {"FP8", "NVFP4", "NVFP4_AWQ", "W4A16_NVFP4",
                                                   "MIXED_PRECISION"};
  if (!algorithms.count(algorithm))
    throw ModelOptError("Unsupported ModelOpt quantization algorithm: " + algorithm);

  static constexpr std::string_view kScaleSuffix = ".weight_scale";
  std::set<std::string> prefixes;  // ascending order
  for (const auto& [name, array] : weights)
    if (endsWith(name, kScaleSuffix))
      prefixes.insert(name.substr(0, name.size() - kScaleSuffix.size()));
  if (prefixes.empty()) throw ModelOptError("ModelOpt checkpoint has no weight scales");

  std::vector<Array> pending;
  size_t pendingBytes = 0;
  bool sawNVFP4 = false;
  for (const std::string& prefix : prefixes) {
    auto weightIt = weights.find(prefix + ".weight");
    auto scaleIt = weights.find(prefix + ".weight_scale");
    if (weightIt == weights.end() || scaleIt == weights.end())
      throw ModelOptError("Missing ModelOpt tensors for " + prefix);
    auto globalIt = weights.find(prefix + ".weight_scale_2");
    if (globalIt == weights.end()) {
      Array decoded = decodeFP8(weightIt->second, scaleIt->second);
      weightIt->second = decoded;
      pending.push_back(decoded);
      pendingBytes += decoded.nbytes();
      if (pendingBytes >= kEvaluationThreshold) {
        tensor::eval(pending);
        pending.clear();
        tensor::clear_cache();
        pendingBytes = 0;
      }
      continue;
    }
    checkNVFP4(prefix, weightIt->second, scaleIt->second, globalIt->second);
    Array scales = scaleIt->second;
    if (algorithm == "NVFP4_AWQ") {
      // 0x7F and 0xFF are the E4M3 NaN codes; such blocks carry no scale.
      Array nan = tensor::bitwise_and(scales, Array(0x7F)) == Array(0x7F);
      scales = tensor::where(nan, Array(0, tensor::uint8), scales);
    }
    weightIt->second = tensor::view(weightIt->second, tensor::uint32);
    weights.insert_or_assign(prefix + ".scales", scales);
    globalIt->second = tensor::squeeze(tensor::astype(globalIt->second, tensor::float32));
    sawNVFP4 = true;
  }
  tensor::eval(pending);
  tensor::clear_cache();

  for (auto it = weights.begin(); it != weights.end();) {
    const std::string& name = it->first;
    bool drop = endsWith(name, ".input_scale") || endsWith(name, ".input_scale_2") ||
                endsWith(name, ".k_scale") || endsWith(name, ".v_scale");
    it = drop ? weights.erase(it) : std::next(it);
  }

  if (!configuration.is_object()) configuration = json::object();
  configuration.erase("quantization_config");
  for (const char* inner : {"text_config", "llm_config"}) {
    auto it = configuration.find(inner);
    if (it != configuration.end() && it->is_object()) it->erase("quantization_config");
  }
  if (sawNVFP4)
    configuration["quantization"] = {{"group_size", 16}, {"bits", 4}, {"mode", "nvfp4"}};
  else
    configuration.erase("quantization");
}

}  // namespace corvane::ModelOpt
