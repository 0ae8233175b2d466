#pragma once

// The English lexicon: gold and silver pronunciation dictionaries of one variant, fixed rules
// for symbols and function words, stems with endings, letter-by-letter reading and numbers.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneTTS/Misaki/EnglishNum2Word.h"
#include "CorvaneTTS/Misaki/Tokens.h"

namespace corvane {

/// Word (as looked up, case matters) to a phoneme string or an object of tag keys.
using PronunciationDictionary = std::unordered_map<std::string, nlohmann::json>;

/// Phonemes and their rating; both absent when there is no answer.
struct LexiconAnswer {
  std::optional<std::string> phonemes;
  std::optional<int> rating;
  bool operator==(const LexiconAnswer&) const = default;
};

namespace DataResourcesUtil {
/// The JSON object of folder/name.json (a British name falls back to its "us_" file when
/// absent); an empty dictionary on any failure, logged once per call.
PronunciationDictionary loadJSON(std::string_view name, const std::filesystem::path& folder,
                                 bool british);
}  // namespace DataResourcesUtil

class Lexicon {
 public:
  /// Never fails: a missing or broken dictionary is empty (and logged).
  Lexicon(bool british, const std::filesystem::path& directory);

  /// The phonemes of a token in the context of what follows it.
  LexiconAnswer phonemes(const MToken& token, const TokenContext& context) const;

  /// Shifts or places the stress marks of a phoneme string; absent stays absent.
  static std::optional<std::string> applyStress(const std::optional<std::string>& phonemes,
                                                std::optional<double> stress);
  /// Moves each stress mark to just before the next vowel.
  static std::string placeStressMarks(std::string_view phonemes);
  /// The dictionary with capitalised and lower-case variants of its keys added.
  static PronunciationDictionary addCaseVariants(PronunciationDictionary d);

  // Steps of a lookup.
  LexiconAnswer wordPhonemes(std::string word, const std::optional<NLTag>& tag,
                             std::optional<double> stress, const std::optional<TokenContext>& context) const;
  LexiconAnswer specialCase(const std::string& word, const std::optional<NLTag>& tag,
                            std::optional<double> stress, const std::optional<TokenContext>& context) const;
  bool isKnown(std::string_view word) const;
  LexiconAnswer lookup(std::string word, const std::optional<NLTag>& tag,
                       std::optional<double> stress, const std::optional<TokenContext>& context) const;
  LexiconAnswer spelledOut(std::string_view word) const;
  LexiconAnswer stemmedS(std::string_view word, const std::optional<NLTag>& tag,
                         std::optional<double> stress, const std::optional<TokenContext>& context) const;
  LexiconAnswer stemmedEd(std::string_view word, const std::optional<NLTag>& tag,
                          std::optional<double> stress, const std::optional<TokenContext>& context) const;
  LexiconAnswer stemmedIng(std::string_view word, const std::optional<NLTag>& tag,
                           std::optional<double> stress, const std::optional<TokenContext>& context) const;
  std::optional<std::string> addS(const std::optional<std::string>& stem) const;
  std::optional<std::string> addEd(const std::optional<std::string>& stem) const;
  std::optional<std::string> addIng(const std::optional<std::string>& stem) const;

  // Numbers.
  bool looksLikeNumber(std::string_view word, bool isHead) const;
  LexiconAnswer numberPhonemes(std::string_view word, const std::optional<std::string>& currency,
                               bool isHead, std::string_view numFlags) const;
  std::optional<std::string> withCurrency(const std::optional<std::string>& phonemes,
                                          const std::optional<std::string>& currency) const;
  static bool allDigits(std::string_view word);
  static bool isCurrencyAmount(std::string_view word);

  // Treebank tags approximated from the tagger's classes.
  static std::string treebankTag(std::string_view tag, std::string_view word);
  static std::string parentTag(const std::optional<NLTag>& tag, std::string_view word);
  static bool isPersonalPronoun(std::string_view tag, std::string_view word);
  static bool isProperNameTag(std::string_view tag);
  static bool isPluralNoun(std::string_view word);
  static bool startsUppercase(std::string_view word);

  /// "$" to (dollar, cent), "£" to (pound, pence), "€" to (euro, cent).
  static const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& currencyWords();
  static const std::pair<std::string, std::string>* currencyUnits(std::string_view symbol);
  /// "%", "&", "+", "@" and their words.
  static const std::vector<std::pair<std::string, std::string>>& symbolWords();
  static const std::string* symbolWord(std::string_view symbol);

  bool british;
  std::pair<double, double> capStresses;
  EnglishNum2Word num2Words;
  PronunciationDictionary golds;
  PronunciationDictionary silvers;
  std::set<std::string> vocab;

 private:
  std::optional<std::string> goldString(const std::string& key) const;
  LexiconAnswer stemAnswer(const std::string& stem, const std::optional<NLTag>& tag,
                           std::optional<double> stress, const std::optional<TokenContext>& context,
                           std::optional<std::string> (Lexicon::*ending)(const std::optional<std::string>&) const) const;
};

}  // namespace corvane
