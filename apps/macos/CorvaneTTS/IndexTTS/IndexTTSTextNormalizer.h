#pragma once

// The text IndexTTS speaks, made ready for its SentencePiece tokenizer: English numbers, dollar
// amounts and contractions spelled out, Chinese pinyin tones and full-width punctuation mapped,
// and every CJK character set apart as a word of its own.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

class IndexTTSTextNormalizer {
 public:
  IndexTTSTextNormalizer() = delete;

  using Table = std::vector<std::pair<std::string, std::string>>;
  using Transform =
      std::function<std::string(const std::string& match, const std::vector<std::string>& groups)>;

  /// The English path, or the Chinese one for text with a Chinese character, with no ASCII
  /// letter, shaped as one e-mail address or holding a pinyin syllable with its tone.
  static std::string normalize(const std::string& text);
  /// Each CJK scalar between spaces, everything else uppercased (full mapping) when asked, and
  /// the whitespace runs collapsed to single spaces.
  static std::string tokenizeByCJKChar(const std::string& text, bool uppercaseASCII);

  static const Table& englishReplacements();
  /// "$" to "." first, then the English table.
  static const Table& chineseReplacements();

  static bool containsChineseCharacter(const std::string& text);
  static bool containsASCIILetter(const std::string& text);
  static std::string trimTrailingWhitespace(const std::string& text);
  /// Every match replaced, last first; an expression that does not compile changes nothing.
  static std::string replaceMatches(const std::string& text, const std::string& pattern,
                                    unsigned options, const Transform& transform);
  static std::string expandContractions(const std::string& text);
  static std::string correctPinyin(const std::string& syllable);
  /// One left-to-right pass over grapheme clusters; the first row starting at a position wins.
  static std::string replaceSymbols(const std::string& text, const Table& table);
  static std::string numberCharacters(const std::string& text);
  static std::string dollarsToWords(const std::string& match);
  static std::string spacedDigitsToWords(const std::string& match);
  static std::string integerToWords(const std::string& match);
  /// Up to five groups of three digits (below 10^15); negative numbers give nothing.
  static std::string numberToWords(std::int64_t n);
  static std::string threeDigitsToWords(int n);

  static const char* const kEmailPattern;
  static const char* const kPinyinPattern;
  static const char* const kContractionPattern;
  static const char* const kDollarPattern;
  static const char* const kSpacedDigitsPattern;
  static const char* const kIntegerPattern;
};

}  // namespace corvane
