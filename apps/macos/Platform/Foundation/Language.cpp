#include "Platform/Foundation/Language.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>
#include <unicode/utf8.h>

namespace kestro {

namespace {

// CLD2 must only see valid UTF-8; bad sequences become U+FFFD.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace

void LanguageRecognizer::processString(std::string_view text) {
  hypotheses_.clear();
  const std::string clean = validUtf8(text);
  if (clean.empty()) return;
  CLD2::CLDHints hints = {nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::Language languages[3];
  int percents[3];
  double scores[3];
  int textBytes = 0;
  bool reliable = false;
  CLD2::ExtDetectLanguageSummary(clean.data(), static_cast<int>(clean.size()), true, &hints, 0,
                                 languages, percents, scores, nullptr, &textBytes, &reliable);
  for (int i = 0; i < 3; ++i) {
    if (languages[i] == CLD2::UNKNOWN_LANGUAGE || percents[i] <= 0) continue;
    hypotheses_.emplace_back(CLD2::LanguageCode(languages[i]), percents[i] / 100.0);
  }
}

std::optional<std::string> LanguageRecognizer::dominantLanguage() const {
  if (hypotheses_.empty()) return std::nullopt;
  return hypotheses_.front().first;
}

std::vector<std::pair<std::string, double>> LanguageRecognizer::languageHypotheses(
    std::size_t maxCount) const {
  std::vector<std::pair<std::string, double>> out(
      hypotheses_.begin(), hypotheses_.begin() + std::min(maxCount, hypotheses_.size()));
  return out;
}

void LanguageRecognizer::reset() {
  hypotheses_.clear();
}

}  // namespace kestro
