#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

/// A configuration value that could not be decoded. The coding path names the key that failed,
/// dot-joined from the document's root (list positions as numbers).
class DecodingError : public std::exception {
 public:
  enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

  DecodingError(Kind kind, std::string codingPath, std::string description);

  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }
  /// For example "Missing key \"bits\" at quantization" or
  /// "Type mismatch at eos_token_id: Expected Int or [Int]".
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  std::string codingPath_;
  std::string description_;
  std::string message_;
};

/// Decoding helpers shared by the model configurations: snake_case keys, unknown keys ignored,
/// JSON null treated as a missing value.
namespace decoding {

std::string childPath(const std::string& path, std::string_view key);
std::string childPath(const std::string& path, std::size_t index);

/// The member under key, or null when the key is missing or holds JSON null.
/// Throws typeMismatch when `object` is not a JSON object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key,
                             const std::string& path);
/// Throws typeMismatch unless the value is a JSON object.
void expectObject(const nlohmann::json& value, const std::string& path);
/// The object under a required key: keyNotFound when it is missing, valueNotFound for null,
/// typeMismatch when it is no object.
const nlohmann::json& requiredObject(const nlohmann::json& parent, std::string_view key,
                                     const std::string& path);

// Single values. Integers accept integral numbers only (2.0 reads as 2, 2.5 does not); numbers
// never read as booleans and booleans never as numbers.
void decode(const nlohmann::json& value, const std::string& path, int& out);
void decode(const nlohmann::json& value, const std::string& path, std::int64_t& out);
void decode(const nlohmann::json& value, const std::string& path, float& out);
void decode(const nlohmann::json& value, const std::string& path, double& out);
void decode(const nlohmann::json& value, const std::string& path, bool& out);
void decode(const nlohmann::json& value, const std::string& path, std::string& out);
void decode(const nlohmann::json& value, const std::string& path, std::vector<int>& out);
void decode(const nlohmann::json& value, const std::string& path, std::vector<float>& out);
void decode(const nlohmann::json& value, const std::string& path, std::vector<std::string>& out);

/// The value under a required key; keyNotFound (or valueNotFound for null) when it is missing.
template <class T>
T required(const nlohmann::json& object, std::string_view key, const std::string& path);

/// The value under an optional key; absent when missing or null, an error when mistyped.
template <class T>
std::optional<T> optional(const nlohmann::json& object, std::string_view key,
                          const std::string& path);

}  // namespace decoding
}  // namespace corvane
