#include "Kestro/Chat/ReplyLanguage.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Platform/UI/Localization.h"

namespace kestro {

namespace {

struct Info {
  std::string_view raw;
  const char* englishName;
  const char* opening;
  const char* closing;
};

constexpr Info kInfo[] = {
    {"", nullptr, "Hi, I'm ", ". Let's work through this one together."},
    {"en", "English", "Hi, I'm ", ". Let's work through this one together."},
    {"fr", "French", "Salut, moi c'est ", ". On résout cet exercice ensemble ?"},
    {"es", "Spanish", "Hola, soy ", ". Resolvamos este ejercicio juntos."},
    {"de", "German", "Hallo, ich bin ", ". Lass uns diese Aufgabe zusammen lösen."},
    {"it", "Italian", "Ciao, sono ", ". Risolviamo insieme questo esercizio."},
    {"pt", "Portuguese", "Olá, eu sou ", ". Vamos resolver este exercício juntos."},
    {"ar", "Arabic", "مرحبًا، أنا ", ". لنحلّ هذا التمرين معًا."},
    {"zh", "Chinese", "你好，我是", "。我们一起来做这道题吧。"},
    {"ja", "Japanese", "こんにちは、", "です。一緒にこの問題を解いてみましょう。"},
};

}  // namespace

std::optional<ReplyLanguage> ReplyLanguage::fromRawValue(std::string_view raw) {
  for (auto v : allCases)
    if (kInfo[v].raw == raw) return ReplyLanguage(v);
  return std::nullopt;
}

std::string_view ReplyLanguage::rawValue() const {
  return kInfo[value_].raw;
}

std::optional<std::string> ReplyLanguage::englishName() const {
  if (!kInfo[value_].englishName) return std::nullopt;
  return std::string(kInfo[value_].englishName);
}

ReplyLanguage ReplyLanguage::resolve(std::string_view raw, std::string_view preferredLocalization) {
  auto chosen = fromRawValue(raw);
  if (chosen && *chosen != automatic) return *chosen;
  return preferredLocalization == "fr" ? french : english;
}

std::string ReplyLanguage::greeting(std::string_view name) const {
  return std::string(kInfo[value_].opening) + std::string(name) + kInfo[value_].closing;
}

namespace {

// The interface language's name for `code`; none when it has no name of its own.
std::optional<icu::UnicodeString> displayName(std::string_view code) {
  icu::Locale interface(ui::StringTable::shared().language().c_str());
  icu::Locale language(std::string(code).c_str());
  icu::UnicodeString name;
  language.getDisplayLanguage(interface, name);
  if (name.isEmpty() || name == icu::UnicodeString::fromUTF8(std::string(code)))
    return std::nullopt;
  return name;
}

}  // namespace

std::string ReplyLanguage::title() const {
  if (value_ == automatic) return ui::localized("Automatic");
  auto name = displayName(rawValue());
  if (!name) return std::string(rawValue());
  std::string out;
  name->toTitle(nullptr, icu::Locale(ui::StringTable::shared().language().c_str())).toUTF8String(out);
  return out;
}

std::string ReplyLanguage::inlineName() const {
  if (value_ == automatic) return ui::localized("Automatic");
  auto name = displayName(rawValue());
  if (!name) return std::string(rawValue());
  std::string out;
  name->toUTF8String(out);
  return out;
}

}  // namespace kestro
