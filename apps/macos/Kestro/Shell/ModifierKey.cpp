#include "Kestro/Shell/ModifierKey.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Platform/UI/Localization.h"

namespace kestro {

namespace {

struct KeyInfo {
  std::string_view raw;
  std::uint32_t flag;
  const char* sentence;  // English source text
  const char* keycap;
  std::string_view symbol;
  bool localizable;
};

constexpr KeyInfo kKeys[] = {
    {"control", 0x40000, "Control", "control", "\u2303", true},
    {"option", 0x80000, "Option", "option", "\u2325", true},
    {"shift", 0x20000, "Shift", "shift", "\u21e7", true},
    {"command", 0x100000, "Command", "command", "\u2318", true},
    {"function", 0x800000, "Fn", "fn", "fn", false},
};

const KeyInfo& info(ModifierKey k) {
  return kKeys[static_cast<ModifierKey::Value>(k)];
}

}  // namespace

std::optional<ModifierKey> ModifierKey::fromRawValue(std::string_view raw) {
  for (auto v : allCases)
    if (kKeys[v].raw == raw) return ModifierKey(v);
  return std::nullopt;
}

std::string_view ModifierKey::rawValue() const {
  return info(*this).raw;
}
std::uint32_t ModifierKey::flag() const {
  return info(*this).flag;
}
std::string_view ModifierKey::symbol() const {
  return info(*this).symbol;
}

std::string ModifierKey::sentenceName() const {
  const KeyInfo& k = info(*this);
  return k.localizable ? ui::localized(k.sentence) : std::string(k.sentence);
}

std::string ModifierKey::keycapName() const {
  const KeyInfo& k = info(*this);
  return k.localizable ? ui::localized(k.keycap) : std::string(k.keycap);
}

std::string ModifierKey::keycapLabel() const {
  return std::string(symbol()) + " " + keycapName();
}

std::vector<ModifierKey> ModifierKey::keys(std::uint32_t flags) {
  std::vector<ModifierKey> out;
  for (auto v : allCases)
    if (flags & kKeys[v].flag) out.push_back(v);
  return out;
}

const ModifierChord& ModifierChord::defaultChord() {
  static const ModifierChord chord{ModifierKey::control, ModifierKey::option};
  return chord;
}

ModifierChord::ModifierChord(std::initializer_list<ModifierKey> keys)
    : ModifierChord(std::vector<ModifierKey>(keys)) {}

ModifierChord::ModifierChord(const std::vector<ModifierKey>& given) {
  for (auto v : ModifierKey::allCases)
    if (std::find(given.begin(), given.end(), ModifierKey(v)) != given.end()) keys.push_back(v);
}

ModifierChord ModifierChord::inOrder(std::vector<ModifierKey> keys) {
  ModifierChord c;
  c.keys = std::move(keys);
  return c;
}

std::uint32_t ModifierChord::flags() const {
  std::uint32_t f = 0;
  for (auto k : keys) f |= k.flag();
  return f;
}

std::string ModifierChord::sentenceName() const {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += " + ";
    out += keys[i].sentenceName();
  }
  return out;
}

std::string ModifierChord::json() const {
  nlohmann::json names = nlohmann::json::array();
  for (auto k : keys) names.push_back(std::string(k.rawValue()));
  return nlohmann::json{{"keys", names}}.dump();
}

std::optional<ModifierChord> ModifierChord::fromJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("keys");
  if (it == j.end() || !it->is_array()) return std::nullopt;
  std::vector<ModifierKey> keys;
  for (const auto& name : *it) {
    if (!name.is_string()) return std::nullopt;
    auto key = ModifierKey::fromRawValue(name.get<std::string>());
    if (!key) return std::nullopt;
    keys.push_back(*key);
  }
  return inOrder(std::move(keys));
}

}  // namespace kestro
