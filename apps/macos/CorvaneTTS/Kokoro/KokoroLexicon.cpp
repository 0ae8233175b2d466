#include "CorvaneTTS/Kokoro/KokoroLexicon.h"

#include <cstdint>

#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

using kestro::NormalizationForm;

std::string nfc(std::string_view s) {
  return kestro::normalized(s, NormalizationForm::NFC);
}

bool isKeptPunctuation(std::string_view c) {
  return c == "," || c == "." || c == "!" || c == "?" || c == ":" || c == ";";
}

bool isPunctuation(std::string_view c) {
  return kestro::generalCategory(c)[0] == 'P';
}

// Calls `each` with every user-perceived character of the text.
template <class F>
void forEachCharacter(std::string_view text, F each) {
  for (const auto& r : kestro::graphemeClusterRanges(text)) each(text.substr(r.begin, r.size()));
}

void joinTo(std::string& out, std::string_view token) {
  if (!out.empty()) out += ' ';
  out += token;
}

}  // namespace

KokoroLexicon parseKokoroLexicon(std::string_view text) {
  KokoroLexicon lexicon;
  lexicon.reserve(100000);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Files written on Windows end their lines with CR LF; the CR is no phoneme.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    std::string phonemes;
    for (const char c : line.substr(tab + 1))
      if (c != ' ') phonemes += c;
    lexicon.insert_or_assign(nfc(kestro::lowercased(line.substr(0, tab))), std::move(phonemes));
  }
  return lexicon;
}

std::string stripCombiningMarks(std::string_view word) {
  const std::string decomposed = kestro::normalized(word, NormalizationForm::NFD);
  std::string out;
  out.reserve(decomposed.size());
  for (std::size_t i = 0; i < decomposed.size(); ++i) {
    // U+0300 to U+036F are the two bytes CC 80 .. CD AF.
    const auto b = static_cast<std::uint8_t>(decomposed[i]);
    if (i + 1 < decomposed.size()) {
      const auto n = static_cast<std::uint8_t>(decomposed[i + 1]);
      if ((b == 0xCC && n >= 0x80 && n <= 0xBF) || (b == 0xCD && n >= 0x80 && n <= 0xAF)) {
        ++i;
        continue;
      }
    }
    out += decomposed[i];
  }
  return out;
}

std::string lookupWord(const std::string& word, const KokoroLexicon& lexicon) {
  const std::string key = nfc(word);
  if (const auto it = lexicon.find(key); it != lexicon.end()) return it->second;
  const std::string stripped = nfc(stripCombiningMarks(word));
  if (stripped != key) {
    if (const auto it = lexicon.find(stripped); it != lexicon.end()) return it->second;
  }
  return word;
}

std::string processWithLexicon(std::string_view text, const KokoroLexicon& lexicon) {
  const std::string lower = kestro::lowercased(text);
  std::string out, word;
  const auto endWord = [&] {
    if (!word.empty()) joinTo(out, lookupWord(word, lexicon));
    word.clear();
  };
  forEachCharacter(lower, [&](std::string_view c) {
    if (kestro::isAlphabetic(c) || c == "'" || c == "-" || c == "\u0301") {
      word += c;
      return;
    }
    endWord();
    if (isKeptPunctuation(c)) joinTo(out, c);
  });
  endWord();
  return out;
}

std::vector<std::string> splitForNeuralG2P(std::string_view text, bool characterLevel) {
  std::vector<std::string> tokens;
  if (characterLevel) {
    forEachCharacter(text, [&](std::string_view c) {
      if (!kestro::isWhiteSpace(c)) tokens.emplace_back(c);
    });
    return tokens;
  }
  std::string word;
  forEachCharacter(text, [&](std::string_view c) {
    if (kestro::isLetter(c) || c == "'" || c == "-") {
      word += c;
      return;
    }
    if (!word.empty()) tokens.push_back(std::move(word));
    word.clear();
    if (isPunctuation(c)) tokens.emplace_back(c);
  });
  if (!word.empty()) tokens.push_back(std::move(word));
  return tokens;
}

bool hasSpokenCharacter(std::string_view token) {
  bool spoken = false;
  forEachCharacter(token, [&](std::string_view c) {
    spoken = spoken || !(isPunctuation(c) || kestro::isWhiteSpace(c));
  });
  return spoken;
}

std::string keptPunctuation(std::string_view token) {
  std::string kept;
  for (const char c : token)
    if (isKeptPunctuation(std::string_view(&c, 1))) kept += c;
  return kept;
}

}  // namespace corvane
