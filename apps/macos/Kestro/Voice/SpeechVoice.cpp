#include "Kestro/Voice/SpeechVoice.h"

#include <array>
#include <optional>

#include "Platform/UI/Localization.h"

namespace kestro {

namespace {

struct Persona {
  const char* trait;
  const char* symbol;
  int r, g, b;
  const char* cloud;
};

// Four female personas, the British one, then five male personas.
constexpr Persona kFemale[] = {
    {"Warm", "heart.fill", 244, 114, 182, "coral"},
    {"Lively", "sparkles", 192, 132, 252, "shimmer"},
    {"Soft", "leaf.fill", 74, 222, 128, "sage"},
    {"Breezy", "wind", 103, 232, 249, "nova"},
};
constexpr Persona kBritish = {"British", "crown.fill", 250, 204, 21, "alloy"};
constexpr Persona kMale[] = {
    {"Steady", "mountain.2.fill", 148, 163, 184, "onyx"},
    {"Bold", "bolt.fill", 251, 146, 60, "ash"},
    {"Upbeat", "face.smiling", 253, 224, 71, "verse"},
    {"Relaxed", "cup.and.saucer.fill", 214, 167, 122, "echo"},
    {"Storyteller", "book.fill", 96, 165, 250, "fable"},
};

SpeechVoice make(const char* name, const Persona& p, bool female, SpeechScript::Language l) {
  return SpeechVoice{
      name, ui::localized(p.trait), p.symbol, ui::Color::rgb8(p.r, p.g, p.b), p.cloud, female, l};
}

std::vector<SpeechVoice> build(SpeechScript::Language language,
                               const std::array<const char*, 9>& names, const char* british) {
  std::vector<SpeechVoice> list;
  for (int i = 0; i < 4; ++i) list.push_back(make(names[i], kFemale[i], true, language));
  if (british) list.push_back(make(british, kBritish, true, language));
  for (int i = 0; i < 5; ++i) list.push_back(make(names[4 + i], kMale[i], false, language));
  return list;
}

using L = SpeechScript::Language;

}  // namespace

const std::vector<SpeechVoice>& SpeechVoice::english() {
  static const auto list =
      build(L::english,
            {"Harper", "Zoey", "Everly", "Juniper", "Preston", "Easton", "Micah", "Trevor", "Hugh"},
            "Maeve");
  return list;
}

const std::vector<SpeechVoice>& SpeechVoice::french() {
  static const auto list = build(
      L::french,
      {"Noémie", "Maëlys", "Lilou", "Coralie", "Arnaud", "Marius", "Jules", "Lucien", "Augustin"},
      nullptr);
  return list;
}

const std::vector<SpeechVoice>& SpeechVoice::german() {
  static const auto list = build(
      L::german, {"Jette", "Annika", "Nele", "Jule", "Mika", "Mirko", "Leon", "Henrik", "Anton"},
      nullptr);
  return list;
}

const std::vector<SpeechVoice>& SpeechVoice::spanish() {
  static const auto list =
      build(L::spanish,
            {"Noa", "Candela", "Alba", "Lucía-Sol", "Guillermo", "Borja", "Marcos", "Iker", "Nuno"},
            nullptr);
  return list;
}

const std::vector<SpeechVoice>& SpeechVoice::portuguese() {
  static const auto list = build(
      L::portuguese,
      {"Manuela-Lu", "Rafaela", "Clarice", "Isadora", "Marcelo", "Kauã", "Davi", "Vitor", "Otávio"},
      nullptr);
  return list;
}

const SpeechVoice& SpeechVoice::defaultVoice() {
  return english().front();
}

const SpeechVoice& SpeechVoice::named(std::string_view id) {
  for (const auto& v : english())
    if (v.id == id) return v;
  return defaultVoice();
}

const std::vector<SpeechVoice>& SpeechVoice::voices(SpeechScript::Language language) {
  switch (language) {
    case L::french:
      return french();
    case L::german:
      return german();
    case L::spanish:
      return spanish();
    case L::portuguese:
      return portuguese();
    case L::english:
    case L::italian:
    case L::other:
      return english();
  }
  return english();
}

}  // namespace kestro
