#pragma once

// The configuration of a converted Sonark-2 checkpoint (a Parakeet TDT configuration plus the
// encoder projections stored as packed weights) and the error of the Sonark-2 readers.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneSTT/Parakeet/ParakeetConfig.h"

namespace corvane {

class Sonark2Error : public std::runtime_error {
 public:
  enum class Kind { invalidCheckpoint, invalidConfiguration, invalidPackedWeight };

  static Sonark2Error invalidCheckpoint(std::string text) { return {Kind::invalidCheckpoint, std::move(text)}; }
  static Sonark2Error invalidConfiguration(std::string text) {
    return {Kind::invalidConfiguration, std::move(text)};
  }
  static Sonark2Error invalidPackedWeight(std::string text) {
    return {Kind::invalidPackedWeight, std::move(text)};
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string errorDescription() const { return what(); }

 private:
  Sonark2Error(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

struct Sonark2Config {
  struct PackedModule {
    std::string name;
    std::vector<int64_t> shape;  // [output features, input features]

    static PackedModule decode(const nlohmann::json& object, const std::string& path = "");
    nlohmann::ordered_json encode() const;
    bool operator==(const PackedModule&) const = default;
  };

  std::string modelType;
  std::vector<PackedModule> modules;
  std::vector<std::string> languages;
  ParakeetTDTConfig parakeet;

  /// Decodes and validates: a configuration that decodes is one the packed recogniser can run.
  /// Throws Sonark2Error (invalidConfiguration), DecodingError or ParakeetConfigError.
  static Sonark2Config decode(const nlohmann::json& object);

  /// The eleven projections of every encoder layer with their shapes, layer by layer.
  static std::vector<PackedModule> expectedProjections(const ParakeetConformerConfig& encoder);
};

}  // namespace corvane
