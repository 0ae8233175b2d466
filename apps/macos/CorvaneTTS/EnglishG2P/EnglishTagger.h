#pragma once

// A part-of-speech tagger of our own for English: units from ICU's word rules, non-word
// units tagged by their Unicode properties, and word units by a first-order model of Penn
// Treebank statistics (word-tag counts, tag-to-tag probabilities and counts for classes of
// unknown words) read from the tables of Debian's liblingua-en-tagger-perl. Without those
// tables it tags closed-class words from a fixed list and every other word as a noun.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "CorvaneTTS/EnglishG2P/PartOfSpeechTagger.h"

namespace corvane {

class EnglishTagger : public PartOfSpeechTagger {
 public:
  /// Tag statistics: counts per word and tag, and tag-to-next-tag probabilities.
  struct Tables {
    std::unordered_map<std::string, std::map<std::string, double>> words;
    std::map<std::string, std::map<std::string, double>> transitions;
    std::map<std::string, std::map<std::string, double>> unknown;
    std::map<std::string, double> tagTotals;
    double grandTotal = 0;
  };

  /// Uses the tables of `folder` (the build's default folder when none), read once per process.
  explicit EnglishTagger(std::optional<std::filesystem::path> folder = std::nullopt);

  std::vector<TaggedUnit> tag(std::string_view text) override;

  bool hasTables() const { return tables_ != nullptr; }
  /// The three tables of a folder, or nullptr when one is missing or unreadable.
  static const Tables* load(const std::filesystem::path& folder);
  /// Parses one table file's text: lines of `key: { tag: number, ... }`.
  static std::map<std::string, std::map<std::string, double>> parseTable(std::string_view text);

 private:
  struct Unit {
    kestro::TextRange range;
    enum class Kind { word, number, whitespace, symbol } kind;
  };
  static std::vector<Unit> units(std::string_view text);
  std::vector<std::string> pennTags(std::string_view text, const std::vector<Unit>& units,
                                    std::size_t begin, std::size_t end) const;

  const Tables* tables_;
};

}  // namespace corvane
