#pragma once

// The modifier-key vocabulary shared by the settings, the shortcuts, the shortcut recorder and
// the hint texts.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

class ModifierKey {
 public:
  // In canonical order.
  enum Value : std::uint8_t { control, option, shift, command, function };

  constexpr ModifierKey(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  static constexpr std::array<Value, 5> allCases = {control, option, shift, command, function};
  // The platform's modifier-flag bits of the five keys together; other flags (caps lock,
  // numeric pad, help) are ignored.
  static constexpr std::uint32_t mask = 0x9e0000;

  // "control", "option", "shift", "command", "function"; none for any other text.
  static std::optional<ModifierKey> fromRawValue(std::string_view raw);
  std::string_view rawValue() const;
  std::uint32_t flag() const;
  // "Control", ... "Fn" (localized, except "Fn").
  std::string sentenceName() const;
  // The word on the keycap: "control", ... "fn" (localized, except "fn").
  std::string keycapName() const;
  // The glyph, a space and the word: "⌘ command", "fn fn".
  std::string keycapLabel() const;
  std::string_view symbol() const;

  // The keys whose bits are set in `flags`, in canonical order.
  static std::vector<ModifierKey> keys(std::uint32_t flags);

 private:
  Value value_;
};

struct ModifierChord {
  std::vector<ModifierKey> keys;

  ModifierChord() = default;
  // Canonical form: each key once, in canonical order.
  ModifierChord(std::initializer_list<ModifierKey> keys);
  explicit ModifierChord(const std::vector<ModifierKey>& keys);
  // Control + option, built once.
  static const ModifierChord& defaultChord();
  // The keys exactly as given (the order a stored chord was saved in).
  static ModifierChord inOrder(std::vector<ModifierKey> keys);

  // The OR of the keys' flag bits.
  std::uint32_t flags() const;
  // The names joined by " + " in the chord's own order, e.g. "Control + Option".
  std::string sentenceName() const;

  // {"keys":["control","option"]}.
  std::string json() const;
  // None for malformed JSON, a missing "keys" array or a name that is not one of the five.
  static std::optional<ModifierChord> fromJSON(std::string_view json);

  bool operator==(const ModifierChord& other) const { return keys == other.keys; }
};

}  // namespace kestro

template <>
struct std::hash<kestro::ModifierKey> {
  std::size_t operator()(kestro::ModifierKey k) const noexcept {
    return static_cast<std::size_t>(static_cast<kestro::ModifierKey::Value>(k));
  }
};
