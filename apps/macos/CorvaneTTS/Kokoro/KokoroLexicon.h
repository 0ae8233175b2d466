#pragma once

// The text side of Kokoro's multilingual front end: the pronunciation lexicon format, the word
// walk over a text and the token split of the neural path. No files, no network and no model,
// so the fuzz target compiles this alone.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {

/// Word (lower-cased, in NFC) to its phoneme string.
using KokoroLexicon = std::unordered_map<std::string, std::string>;

/// Parses a lexicon file: one "word<TAB>phonemes" entry per line feed, empty lines and lines
/// without a tab skipped, the word lower-cased, spaces dropped from the phonemes, the later line
/// winning. A carriage return ending a line is dropped with it. The text must be UTF-8.
KokoroLexicon parseKokoroLexicon(std::string_view text);

/// The canonical decomposition without the combining marks U+0300 to U+036F.
std::string stripCombiningMarks(std::string_view word);

/// The word's phonemes, else those of its accent-stripped form, else the word unchanged. Words
/// and keys compare by canonical equivalence.
std::string lookupWord(const std::string& word, const KokoroLexicon& lexicon);

/// The phonemes of a text: lower-cased, walked by user-perceived characters into words (letters,
/// "'", "-" and a lone U+0301), each looked up; ",.!?:;" stay as tokens of their own and every
/// other character is dropped. Tokens are joined by single spaces.
std::string processWithLexicon(std::string_view text, const KokoroLexicon& lexicon);

/// The tokens the neural model converts: every character that is not white space when
/// `characterLevel`, otherwise words of letters, "'" and "-" with each punctuation character a
/// token of its own.
std::vector<std::string> splitForNeuralG2P(std::string_view text, bool characterLevel);

/// Whether a token holds a character that is neither punctuation nor white space.
bool hasSpokenCharacter(std::string_view token);

/// The characters of ",.!?:;" in a token, in order.
std::string keptPunctuation(std::string_view token);

}  // namespace corvane
