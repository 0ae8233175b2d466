#pragma once

// Seeds to units: a seed string becomes a 32-bit state, and a (state, key) pair a unit in
// [0, 1). Every free choice of an avatar is such a unit, so draws never depend on one another.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MorphletCore/MorphletSupport.h"

namespace morphlet {

struct MorphletHash {
  MorphletHash() = delete;
  // NFC, trimmed of white space and line ends, lower-cased in no particular locale.
  static std::string normalize(std::string_view seed);
  static std::uint32_t seedState(std::string_view seed, bool normalize);
  static double stream(std::uint32_t state, std::string_view key);
};

// Replaces the drawn unit of one key: by a number, or by one of a list chosen with the unit.
class MorphletTraitOverride {
 public:
  struct Value {
    double value;
    bool operator==(const Value&) const = default;
  };
  struct Choices {
    std::vector<double> choices;
    bool operator==(const Choices&) const = default;
  };

  static MorphletTraitOverride value(double v) { return MorphletTraitOverride(Value{v}); }
  static MorphletTraitOverride choices(std::vector<double> list) {
    return MorphletTraitOverride(Choices{std::move(list)});
  }
  const std::variant<Value, Choices>& payload() const { return payload_; }
  bool operator==(const MorphletTraitOverride&) const = default;
  void hash(Hasher& h) const;

 private:
  explicit MorphletTraitOverride(std::variant<Value, Choices> p) : payload_(std::move(p)) {}
  std::variant<Value, Choices> payload_;
};

using MorphletTraitOverrides = std::map<std::string, MorphletTraitOverride, std::less<>>;

struct MorphletTraits {
  std::uint32_t state = 0;
  MorphletTraitOverrides overrides;

  MorphletTraits() = default;
  MorphletTraits(std::uint32_t state, MorphletTraitOverrides overrides)
      : state(state), overrides(std::move(overrides)) {}
  MorphletTraits(std::string_view name, bool normalize, MorphletTraitOverrides overrides = {});

  double value(std::string_view key) const;
  double number(std::string_view key, double lower, double upper) const;
  // lower + floor(v * (upper - lower + 1)); throws std::invalid_argument for an empty range or
  // one whose width + 1 does not fit a signed 64-bit integer.
  std::int64_t integer(std::string_view key, std::int64_t lower, std::int64_t upper) const;
  double jitter(std::string_view key, double amount) const;
  bool boolean(std::string_view key, double probability) const;
  // The element at min(count - 1, floor(v * count)); throws std::invalid_argument when empty.
  template <typename T>
  const T& pick(std::string_view key, const std::vector<T>& list) const {
    if (list.empty()) throw std::invalid_argument("[MorphletTraits.pick] empty list");
    return list[pickIndex(key, list.size())];
  }

 private:
  std::size_t pickIndex(std::string_view key, std::size_t count) const;
};

}  // namespace morphlet
