#include "CorvaneCore/Configuration/Decoding.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace corvane {
namespace {

std::string shownPath(const std::string& path) {
  return path.empty() ? "the top level" : path;
}

std::string typeName(const nlohmann::json& value) {
  return value.type_name();
}

[[noreturn]] void mismatch(const nlohmann::json& value, const std::string& path,
                           const char* expected) {
  throw DecodingError(DecodingError::Kind::typeMismatch, path,
                      std::string("expected ") + expected + ", found " + typeName(value));
}

template <class Int>
Int decodeInteger(const nlohmann::json& value, const std::string& path) {
  using Limits = std::numeric_limits<Int>;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(Limits::max())) return static_cast<Int>(u);
  } else if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= static_cast<std::int64_t>(Limits::min()) &&
        i <= static_cast<std::int64_t>(Limits::max())) {
      return static_cast<Int>(i);
    }
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::trunc(d) != d) mismatch(value, path, "an integer");
    if (d >= static_cast<double>(Limits::min()) && d < -static_cast<double>(Limits::min())) {
      return static_cast<Int>(d);
    }
  } else {
    mismatch(value, path, "an integer");
  }
  throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                      "number " + value.dump() + " does not fit the integer type");
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
  switch (kind_) {
    case Kind::keyNotFound:
      message_ = "Missing " + description_ + " at " + shownPath(codingPath_);
      break;
    case Kind::valueNotFound:
      message_ = "Missing value at " + shownPath(codingPath_) + ": " + description_;
      break;
    case Kind::typeMismatch:
      message_ = "Type mismatch at " + shownPath(codingPath_) + ": " + description_;
      break;
    case Kind::dataCorrupted:
      message_ = "Invalid value at " + shownPath(codingPath_) + ": " + description_;
      break;
  }
}

namespace decoding {

std::string childPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string childPath(const std::string& path, std::size_t index) {
  return childPath(path, std::to_string(index));
}

void expectObject(const nlohmann::json& value, const std::string& path) {
  if (!value.is_object()) mismatch(value, path, "an object");
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key,
                             const std::string& path) {
  expectObject(object, path);
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json& requiredObject(const nlohmann::json& parent, std::string_view key,
                                     const std::string& path) {
  const nlohmann::json* value = member(parent, key, path);
  if (!value) {
    if (parent.contains(key))
      throw DecodingError(DecodingError::Kind::valueNotFound, childPath(path, key), "found null");
    throw DecodingError(DecodingError::Kind::keyNotFound, path, "key \"" + std::string(key) + "\"");
  }
  expectObject(*value, childPath(path, key));
  return *value;
}

void decode(const nlohmann::json& value, const std::string& path, int& out) {
  out = decodeInteger<int>(value, path);
}

void decode(const nlohmann::json& value, const std::string& path, std::int64_t& out) {
  out = decodeInteger<std::int64_t>(value, path);
}

void decode(const nlohmann::json& value, const std::string& path, double& out) {
  if (!value.is_number()) mismatch(value, path, "a number");
  out = value.get<double>();
}

void decode(const nlohmann::json& value, const std::string& path, float& out) {
  double d = 0;
  decode(value, path, d);
  out = static_cast<float>(d);
}

void decode(const nlohmann::json& value, const std::string& path, bool& out) {
  if (!value.is_boolean()) mismatch(value, path, "a boolean");
  out = value.get<bool>();
}

void decode(const nlohmann::json& value, const std::string& path, std::string& out) {
  if (!value.is_string()) mismatch(value, path, "a string");
  out = value.get<std::string>();
}

template <class T>
static void decodeList(const nlohmann::json& value, const std::string& path, std::vector<T>& out) {
  if (!value.is_array()) mismatch(value, path, "a list");
  std::vector<T> result;
  result.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    T element{};
    decode(value[i], childPath(path, i), element);
    result.push_back(std::move(element));
  }
  out = std::move(result);
}

void decode(const nlohmann::json& value, const std::string& path, std::vector<int>& out) {
  decodeList(value, path, out);
}

void decode(const nlohmann::json& value, const std::string& path, std::vector<float>& out) {
  decodeList(value, path, out);
}

void decode(const nlohmann::json& value, const std::string& path, std::vector<std::string>& out) {
  decodeList(value, path, out);
}

template <class T>
T required(const nlohmann::json& object, std::string_view key, const std::string& path) {
  expectObject(object, path);
  auto it = object.find(key);
  if (it == object.end()) {
    throw DecodingError(DecodingError::Kind::keyNotFound, path, "key \"" + std::string(key) + "\"");
  }
  const std::string at = childPath(path, key);
  if (it->is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, at, "found null");
  T out{};
  decode(*it, at, out);
  return out;
}

template <class T>
std::optional<T> optional(const nlohmann::json& object, std::string_view key,
                          const std::string& path) {
  const nlohmann::json* value = member(object, key, path);
  if (!value) return std::nullopt;
  T out{};
  decode(*value, childPath(path, key), out);
  return out;
}

#define CORVANE_DECODING_INSTANTIATE(T)                                                \
  template T required<T>(const nlohmann::json&, std::string_view, const std::string&); \
  template std::optional<T> optional<T>(const nlohmann::json&, std::string_view,       \
                                        const std::string&);

CORVANE_DECODING_INSTANTIATE(int)
CORVANE_DECODING_INSTANTIATE(std::int64_t)
CORVANE_DECODING_INSTANTIATE(float)
CORVANE_DECODING_INSTANTIATE(double)
CORVANE_DECODING_INSTANTIATE(bool)
CORVANE_DECODING_INSTANTIATE(std::string)
CORVANE_DECODING_INSTANTIATE(std::vector<int>)
CORVANE_DECODING_INSTANTIATE(std::vector<float>)
CORVANE_DECODING_INSTANTIATE(std::vector<std::string>)

#undef CORVANE_DECODING_INSTANTIATE

}  // namespace decoding
}  // namespace corvane
