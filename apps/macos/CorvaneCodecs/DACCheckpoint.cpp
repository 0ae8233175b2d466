#include "CorvaneCodecs/DACCheckpoint.h"

#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane::dac {

namespace fs = std::filesystem;

std::int64_t checkedMul(std::int64_t a, std::int64_t b, const std::string& what) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw std::overflow_error(what + " overflows 64-bit integers");
  return out;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b, const std::string& what) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw std::overflow_error(what + " overflows 64-bit integers");
  return out;
}

int dimension(std::int64_t v, const std::string& field) {
  if (v < 1 || v > INT_MAX) {
    throw std::invalid_argument(field + " must be between 1 and " + std::to_string(INT_MAX) + ", got " +
                                std::to_string(v));
  }
  return static_cast<int>(v);
}

void requirePositive(std::int64_t v, const std::string& field) {
  if (v < 1) throw std::invalid_argument(field + " must be at least 1, got " + std::to_string(v));
}

std::string shapeText(const tensor::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

void requireRank(const tensor::Array& x, int rank, const std::string& what) {
  if (x.ndim() != rank) {
    throw std::invalid_argument(what + " must have " + std::to_string(rank) + " axes, got " +
                                shapeText(x.shape()));
  }
}

void decodeJSONFile(const fs::path& file, const std::function<void(const nlohmann::json&)>& decode) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Cannot read the configuration", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string name = file.filename().string();
  const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  if (document.is_discarded()) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", name + " is not valid JSON");
  }
  try {
    decode(document);
  } catch (const DecodingError& error) {
    throw DecodingError(error.kind(), error.codingPath(), name + ": " + error.description());
  }
}

std::optional<std::vector<std::int64_t>> optionalInt64List(const nlohmann::json& object,
                                                           const std::string& key,
                                                           const std::string& path) {
  const nlohmann::json* value = decoding::member(object, key, path);
  if (!value) return std::nullopt;
  const std::string here = decoding::childPath(path, key);
  if (!value->is_array()) {
    throw DecodingError(DecodingError::Kind::typeMismatch, here,
                        "Type mismatch at " + here + ": Expected [Int]");
  }
  std::vector<std::int64_t> out;
  for (size_t i = 0; i < value->size(); ++i) {
    std::int64_t v = 0;
    decoding::decode((*value)[i], decoding::childPath(here, i), v);
    out.push_back(v);
  }
  return out;
}

namespace {
std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& item : items) s += (s.empty() ? "" : ", ") + item;
  return s;
}
}  // namespace

std::vector<std::string> applyWeightsStrictly(tensor::nn::Module& module, const Weights& weights,
                                              const std::function<bool(const std::string&)>& mayLack) {
  using tensor::nn::UpdateError;
  const auto parameters = module.parameters();
  std::set<std::string> known;
  std::vector<std::string> missing, lacking, mismatched, unknown;
  for (const auto& [key, array] : parameters) {
    known.insert(key);
    auto it = weights.find(key);
    if (it == weights.end()) {
      (mayLack && mayLack(key) ? lacking : missing).push_back(key);
    } else if (it->second.shape() != array.shape()) {
      mismatched.push_back(key + " " + shapeText(it->second.shape()) + " where " +
                           shapeText(array.shape()) + " is expected");
    }
  }
  for (const auto& [key, array] : weights) {
    if (!known.count(key)) unknown.push_back(key);
  }
  const std::string name = module.type_name();
  if (!unknown.empty()) {
    throw UpdateError(UpdateError::Kind::UnhandledKeys, "Keys that name no parameter of " + name + ": " + joined(unknown));
  }
  if (!missing.empty()) {
    throw UpdateError(UpdateError::Kind::KeyNotFound,
                      "Parameters missing from the checkpoint of " + name + ": " + joined(missing));
  }
  if (!mismatched.empty()) {
    throw UpdateError(UpdateError::Kind::MismatchedShape, "Shape mismatch in the checkpoint of " + name + ": " + joined(mismatched));
  }
  // Evaluation is eager, so the arrays are in memory once the update returns.
  module.update(weights, tensor::nn::Verify::NoUnusedKeys);
  return lacking;
}

}  // namespace corvane::dac
