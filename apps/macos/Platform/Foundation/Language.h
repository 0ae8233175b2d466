#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro {

// Recognises the language of a text (CLD2). Languages are ISO 639-1 codes where one exists
// ("en", "fr", "ja"), Chinese as "zh" or "zh-Hant".
class LanguageRecognizer {
 public:
  // Analyses the text; replaces what an earlier call found.
  void processString(std::string_view text);
  // The most likely language, nullopt when none is recognised (an empty text, digits only).
  std::optional<std::string> dominantLanguage() const;
  // Up to `maxCount` candidates with probabilities that sum to at most 1, most likely first.
  std::vector<std::pair<std::string, double>> languageHypotheses(std::size_t maxCount) const;
  void reset();

 private:
  std::vector<std::pair<std::string, double>> hypotheses_;
};

}  // namespace kestro
