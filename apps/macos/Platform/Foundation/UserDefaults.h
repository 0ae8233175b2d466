#pragma once

// User defaults: one key per setting, persisted in one JSON file per domain
// (~/.config/<domain>/defaults.json, or $XDG_CONFIG_HOME). Every write replaces the file
// atomically (temporary file, fsync, rename), so a crash mid-write leaves the previous file.
//
// Typed reads return the stored value only when it has the asked type (an integer reads as a
// double, a string never reads as a number); otherwise the registered default, otherwise none.
// Writes happen synchronously inside the setter. Safe to use from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Publisher.h"

namespace kestro {

class UserDefaults {
 public:
  using StringList = std::vector<std::string>;
  using StringMap = std::map<std::string, std::string>;
  using Data = std::vector<std::uint8_t>;

  // The application's domain "com.kestro.mac", created on first use, unless a test replaced it.
  static UserDefaults& standard();
  // Makes standard() return `defaults` (e.g. inMemory()) until called again; nullptr restores
  // the real domain. For tests of code that reads the standard defaults.
  static void replaceStandard(UserDefaults* defaults);
  // Defaults of `domain` persisted at userConfig()/domain/defaults.json.
  static std::unique_ptr<UserDefaults> forDomain(std::string_view domain);
  // Defaults persisted at `file` (its folder is created when first written).
  static std::unique_ptr<UserDefaults> atPath(std::filesystem::path file);
  // Defaults that live only in memory, for tests.
  static std::unique_ptr<UserDefaults> inMemory();

  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // True when a value is stored under `key` (registered defaults do not count).
  bool contains(std::string_view key) const;

  std::optional<bool> boolValue(std::string_view key) const;        // a stored number reads as != 0
  std::optional<std::int64_t> integer(std::string_view key) const;  // whole numbers only
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  // None unless every element is a string.
  std::optional<StringList> stringList(std::string_view key) const;
  // None unless every value is a string.
  std::optional<StringMap> stringMap(std::string_view key) const;
  std::optional<Data> data(std::string_view key) const;

  bool boolValue(std::string_view key, bool fallback) const {
    return boolValue(key).value_or(fallback);
  }
  std::int64_t integer(std::string_view key, std::int64_t fallback) const {
    return integer(key).value_or(fallback);
  }
  double doubleValue(std::string_view key, double fallback) const {
    return doubleValue(key).value_or(fallback);
  }
  std::string string(std::string_view key, std::string fallback) const {
    return string(key).value_or(std::move(fallback));
  }

  void setBool(std::string_view key, bool value);
  void setInteger(std::string_view key, std::int64_t value);
  void setDouble(std::string_view key, double value);
  void setString(std::string_view key, std::string_view value);
  void setStringList(std::string_view key, const StringList& value);
  void setStringMap(std::string_view key, const StringMap& value);
  void setData(std::string_view key, const Data& value);
  // Stores raw JSON text (for callers that encode their own records); false if it is not JSON.
  bool setJSON(std::string_view key, std::string_view json);
  // The stored value as JSON text.
  std::optional<std::string> json(std::string_view key) const;
  void remove(std::string_view key);

  // Values read when nothing is stored; never persisted. `json` maps keys to JSON texts, e.g.
  // {{"hoverDelay", "0.15"}, {"speechVoice", "\"Harper\""}}. Invalid JSON is ignored.
  void registerDefaults(const std::map<std::string, std::string>& json);

  // Emits the key after each change (set or remove), on the writing thread.
  Publisher<std::string> changes() const;
  // Emits after each change of `key`.
  Publisher<Unit> changes(std::string key) const;

  // Where the file lives; empty for in-memory defaults.
  const std::filesystem::path& path() const;
  // The last persistence error, empty when the last write succeeded.
  std::string lastError() const;

 private:
  struct Impl;
  explicit UserDefaults(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro
