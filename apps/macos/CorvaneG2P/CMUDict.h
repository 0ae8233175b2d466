#pragma once

// Lines of pronunciation dictionaries in the CMU format ("WORD(n)  PH1 PH2 ...") and the plain
// entry types that dictionary-based pronunciation code shares.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

/// One parsed dictionary line.
struct CMUDictRawEntry {
  std::string word;                  // lower-cased headword without its "(n)" suffix
  std::vector<std::string> arpabet;  // phones in line order, exactly as written
  std::optional<int> variant;        // n of "WORD(n)"; none for the primary pronunciation

  CMUDictRawEntry(std::string word, std::vector<std::string> arpabet,
                  std::optional<int> variant = std::nullopt)
      : word(std::move(word)), arpabet(std::move(arpabet)), variant(variant) {}
  bool operator==(const CMUDictRawEntry&) const = default;
};

namespace CMUDictParser {

/// The entry of one line, or none for a blank, comment (";;;") or malformed line.
std::optional<CMUDictRawEntry> parseLine(std::string_view line);
/// The entries of every usable line, in text order; with primaryOnly, only those without a
/// variant. A carriage return before each line feed is dropped.
std::vector<CMUDictRawEntry> parse(std::string_view text, bool primaryOnly);

}  // namespace CMUDictParser

struct LexiconEntry {
  std::string grapheme;
  std::vector<std::string> phonemes;

  LexiconEntry(std::string grapheme, std::vector<std::string> phonemes)
      : grapheme(std::move(grapheme)), phonemes(std::move(phonemes)) {}
  bool operator==(const LexiconEntry&) const = default;
};

struct PhonemeUnit {
  std::string symbol;

  explicit PhonemeUnit(std::string symbol) : symbol(std::move(symbol)) {}
  bool operator==(const PhonemeUnit&) const = default;
};

/// Something that turns a word into phoneme units.
class Phonemizing {
 public:
  virtual ~Phonemizing() = default;
  virtual std::vector<PhonemeUnit> phonemize(std::string_view word) = 0;
};

}  // namespace corvane

template <>
struct std::hash<corvane::CMUDictRawEntry> {
  std::size_t operator()(const corvane::CMUDictRawEntry& e) const noexcept;
};
template <>
struct std::hash<corvane::LexiconEntry> {
  std::size_t operator()(const corvane::LexiconEntry& e) const noexcept;
};
template <>
struct std::hash<corvane::PhonemeUnit> {
  std::size_t operator()(const corvane::PhonemeUnit& u) const noexcept {
    return std::hash<std::string>{}(u.symbol);
  }
};
