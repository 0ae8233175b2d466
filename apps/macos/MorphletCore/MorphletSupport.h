#pragma once

// Helpers shared by the avatar records: hashing that treats both zeros alike, and the JSON
// conventions (one member per enumeration case, raw-value enumerations).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Json.h"

namespace morphlet {

using Json = kestro::json::Value;

// FNV-1a over the fed values; a negative zero is fed as zero so that equal values hash alike.
class Hasher {
 public:
  void add(double v);
  void add(std::int64_t v);
  void add(int v) { add(std::int64_t(v)); }
  void add(bool v) { add(std::int64_t(v)); }
  void add(std::string_view s);
  std::uint64_t value() const { return h_; }

 private:
  void bytes(const void* p, std::size_t n);
  std::uint64_t h_ = 0xcbf29ce484222325ull;
};

// Enumerations whose cases carry data are one-member objects; decoding finds that member among
// `cases` (other members are ignored) and fails when there is not exactly one.
std::string_view singleCase(const Json& object, std::initializer_list<std::string_view> cases);
// The object held by the case member, which must be an object.
const Json& caseValue(const Json& object, std::string_view name);

// A raw-value enumeration member: text that names no case fails as corrupted data.
template <typename E, typename FromRaw>
E rawMember(const Json& object, std::string_view key, FromRaw fromRaw) {
  auto text = kestro::json::required<std::string>(object, key);
  if (auto e = fromRaw(text)) return *e;
  throw kestro::json::DecodeError(std::string(key), "corrupted data: no case \"" + text + "\"",
                                  false);
}

// A visitor built from lambdas, one per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// 0-15 for a hexadecimal digit of either case, else -1.
int hexDigitValue(char ch);

// Records with `toJson` as a JSON array, and hashed with the count first.
template <typename T>
Json jsonArray(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& x : items) list.push_back(x.toJson());
  return list;
}
template <typename T>
void hashAll(Hasher& h, const std::vector<T>& items) {
  h.add(std::int64_t(items.size()));
  for (const auto& x : items) x.hash(h);
}

// Writes an optional member only when present.
template <typename T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Decodes an array member whose elements are records with `decode`.
template <typename T>
std::vector<T> recordArray(const Json& object, std::string_view key) {
  return kestro::json::required<std::vector<T>>(object, key);
}

}  // namespace morphlet
