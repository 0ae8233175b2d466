#pragma once

// The languages the tutor can be asked to answer in; the empty raw value is automatic.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

class ReplyLanguage {
 public:
  enum Value {
    automatic,
    english,
    french,
    spanish,
    german,
    italian,
    portuguese,
    arabic,
    chinese,
    japanese
  };
  static constexpr std::array<Value, 10> allCases = {
      automatic, english, french, spanish, german, italian, portuguese, arabic, chinese, japanese};

  constexpr ReplyLanguage(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // The case whose raw value equals `raw` exactly; none otherwise.
  static std::optional<ReplyLanguage> fromRawValue(std::string_view raw);
  // "" for automatic, else the ISO 639-1 code.
  std::string_view rawValue() const;
  // The language's name in English ("French"); none for automatic.
  std::optional<std::string> englishName() const;
  // The effective language of a stored raw value: never automatic. Anything but a language's
  // raw value follows the interface language (`preferredLocalization`, e.g. "fr").
  static ReplyLanguage resolve(std::string_view raw, std::string_view preferredLocalization);
  // The name shown as a choice, in the interface language, each word capitalized ("Automatic"
  // localized for automatic; the raw value when the language has no name there).
  std::string title() const;
  // The name used inside a sentence, as the interface language writes it ("français").
  std::string inlineName() const;
  // The self-introduction of a voice persona in this language.
  std::string greeting(std::string_view name) const;

 private:
  Value value_;
};

}  // namespace kestro
