#pragma once

// What a voice can read of a tutor answer: plain sentences, formulas said in words, cut into
// chunks a voice can synthesize quickly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

struct SpeechScript {
  enum class Language { english, french, german, spanish, portuguese, italian, other };

  // Chunks to speak, in order, and the language they are in.
  std::vector<std::string> chunks;
  Language language = Language::english;

  // Builds the script of an answer; without a language the plain text's language is detected.
  explicit SpeechScript(std::string_view text, std::optional<Language> language = std::nullopt);

  // "en", "fr", "de", "es", "pt", "it", "other": the keys of the per-language voice choice.
  static std::string_view code(Language language);
  static std::optional<Language> fromCode(std::string_view code);
  // Markdown and display math to one line of plain text; fenced code is dropped, each line ends
  // as a sentence, formulas stay inline LaTeX.
  static std::string plainText(std::string_view text);
  // One line to its plain form (may be empty).
  static std::string plainLine(std::string_view line);
  // The language of a text; with none recognised, French under a French interface, else English.
  static Language detectLanguage(std::string_view text);
  // Formulas to words of `language` and all remaining LaTeX syntax removed.
  static std::string speakable(std::string_view plain, Language language);
  // Sentences grouped into chunks: the first up to 120 characters, later ones up to 280.
  static std::vector<std::string> chunked(std::string_view text);
  // One sentence cut into pieces of at most 280 characters, at a comma or a space when it can.
  static std::vector<std::string> splitLongSentence(std::string_view sentence);
  // The plain text of an answer, as the cursor companion's bubble shows it (formulas whole).
  static std::string speakableText(std::string_view text);

  static constexpr std::size_t firstChunkLength = 120;
  static constexpr std::size_t chunkLength = 280;
};

// Words for mathematical notation in one language.
struct MathWords {
  std::string_view over, squareRoot, squared, power, times, dividedBy, plusOrMinus, atMost,
      atLeast, notEqual, about, infinity, gives, equals;

  // The table of a language; none for `other`.
  static std::optional<MathWords> forLanguage(SpeechScript::Language language);
};

}  // namespace kestro
