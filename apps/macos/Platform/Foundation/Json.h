#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Foundation/Result.h"

// One way to decode and encode JSON everywhere: explicit keys into plain structs, and errors that
// name the key that failed. A struct opts in with `static T decode(const kestro::json::Value&)`.
namespace kestro::json {

using Value = nlohmann::json;

class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string path, std::string reason, bool missing);

  // Dotted key path from the outermost object, e.g. "messages[2].role".
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  bool missing() const { return missing_; }

  // The same error seen from an enclosing key.
  DecodeError within(std::string_view outerKey) const;

 private:
  std::string path_;
  std::string reason_;
  bool missing_;
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
concept Decodable = requires(const Value& v) {
  { T::decode(v) } -> std::same_as<T>;
};

[[noreturn]] void typeMismatch(std::string_view expected);

template <typename T>
T as(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) typeMismatch("string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) typeMismatch("boolean");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) typeMismatch("integer");
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        typeMismatch("integer in range");
      return static_cast<T>(u);
    }
    const auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) >
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      typeMismatch("integer in range");
    }
    return static_cast<T>(s);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) typeMismatch("number");
    return v.get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) typeMismatch("array");
    T out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      try {
        out.push_back(as<typename T::value_type>(v[i]));
      } catch (const DecodeError& e) {
        throw e.within("[" + std::to_string(i) + "]");
      }
    }
    return out;
  } else if constexpr (Decodable<T>) {
    if (!v.is_object()) typeMismatch("object");
    return T::decode(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

const Value* member(const Value& object, std::string_view key);

}  // namespace detail

// The member `key` of `object` as a T. Throws DecodeError `missing key "key"` when absent or
// null, `key "key": expected string` (etc.) when of the wrong type.
template <typename T>
T required(const Value& object, std::string_view key) {
  const Value* v = detail::member(object, key);
  if (!v || v->is_null()) throw DecodeError(std::string(key), "missing", true);
  try {
    return detail::as<T>(*v);
  } catch (const DecodeError& e) {
    throw e.within(key);
  }
}

// Like required, but an absent or null member gives nullopt. A wrong type still throws.
template <typename T>
std::optional<T> optional(const Value& object, std::string_view key) {
  const Value* v = detail::member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  try {
    return detail::as<T>(*v);
  } catch (const DecodeError& e) {
    throw e.within(key);
  }
}

// Parses text without throwing; the error says where the text stopped being JSON.
Result<Value> parse(std::string_view text);

// Parses and decodes a whole document as T (a Decodable struct or a plain type).
template <typename T>
Result<T> decode(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  try {
    return detail::as<T>(*parsed);
  } catch (const DecodeError& e) {
    return Error(e.what());
  }
}

// Compact serialisation; invalid UTF-8 in strings is replaced rather than thrown on.
std::string compact(const Value& value);

}  // namespace kestro::json
