#pragma once

// What a voice can read of a tutor answer: plain sentences, formulas said in words.

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

struct SpeechScript {
  enum class Language { english, french, german, spanish, portuguese, italian, other };

  // "en", "fr", "de", "es", "pt", "it", "other": the keys of the per-language voice choice.
  static std::string_view code(Language language);
  static std::optional<Language> fromCode(std::string_view code);

  // Markdown and display math to one line of plain text; fenced code is dropped, each line ends
  // as a sentence, formulas stay inline LaTeX.
  static std::string plainText(std::string_view text);
  // One line to its plain form (may be empty).
  static std::string plainLine(std::string_view line);
  // Formulas to words of `language` and all remaining LaTeX syntax removed.
  static std::string speakable(std::string_view plain, Language language);
  // The plain speakable text of an answer, formulas in English words.
  static std::string speakableText(std::string_view text);
};

}  // namespace kestro
