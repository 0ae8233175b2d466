#pragma once

// The checks the recognisers run on a decoded configuration before building anything: each
// refusal is STTError::invalidInput naming the family and the key.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

/// The field under `key` when present and not null; a present value of another type throws
/// DecodingError.
template <class T>
void readOptional(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = *v;
}

class ConfigurationChecks {
 public:
  /// One weight matrix or activation block: 1 GB in float32, far beyond any published size.
  static constexpr int64_t kElementLimit = int64_t{1} << 28;
  /// A token embedding or output head, which releases do make larger than one such matrix
  /// (151,936 entries at width 2048 are 311 M): 4 GB in float32.
  static constexpr int64_t kTableLimit = int64_t{1} << 30;

  /// Messages start "Invalid <family> configuration: ".
  explicit ConfigurationChecks(std::string family) : family_(std::move(family)) {}

  [[noreturn]] void reject(const std::string& path, const char* key, const std::string& why) const;
  /// lo <= value <= hi.
  void range(const std::string& path, const char* key, int64_t value, int64_t lo, int64_t hi) const;
  /// The product of range-checked factors stays within `limit`.
  void product(const std::string& path, const char* key, std::initializer_list<int64_t> f,
               int64_t limit = kElementLimit) const;

 private:
  std::string family_;
};

}  // namespace corvane
