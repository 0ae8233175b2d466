#pragma once

// The token records of the English phonemizer: the tagger's units, what markup and the engine
// learn about them, and what follows the token being looked up.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Text.h"

namespace corvane {

/// A part-of-speech or unit tag, compared by its string value.
using NLTag = std::string;

inline constexpr std::string_view NLTagWord = "Word";
inline constexpr std::string_view NLTagPunctuation = "Punctuation";
inline constexpr std::string_view NLTagWhitespace = "Whitespace";
inline constexpr std::string_view NLTagOther = "Other";
inline constexpr std::string_view NLTagNoun = "Noun";
inline constexpr std::string_view NLTagVerb = "Verb";
inline constexpr std::string_view NLTagAdjective = "Adjective";
inline constexpr std::string_view NLTagAdverb = "Adverb";
inline constexpr std::string_view NLTagPronoun = "Pronoun";
inline constexpr std::string_view NLTagDeterminer = "Determiner";
inline constexpr std::string_view NLTagParticle = "Particle";
inline constexpr std::string_view NLTagPreposition = "Preposition";
inline constexpr std::string_view NLTagNumber = "Number";
inline constexpr std::string_view NLTagConjunction = "Conjunction";
inline constexpr std::string_view NLTagInterjection = "Interjection";
inline constexpr std::string_view NLTagClassifier = "Classifier";
inline constexpr std::string_view NLTagIdiom = "Idiom";
inline constexpr std::string_view NLTagOtherWord = "OtherWord";
inline constexpr std::string_view NLTagSentenceTerminator = "SentenceTerminator";
inline constexpr std::string_view NLTagOpenQuote = "OpenQuote";
inline constexpr std::string_view NLTagCloseQuote = "CloseQuote";
inline constexpr std::string_view NLTagOpenParenthesis = "OpenParenthesis";
inline constexpr std::string_view NLTagCloseParenthesis = "CloseParenthesis";
inline constexpr std::string_view NLTagWordJoiner = "WordJoiner";
inline constexpr std::string_view NLTagDash = "Dash";
inline constexpr std::string_view NLTagOtherPunctuation = "OtherPunctuation";
inline constexpr std::string_view NLTagParagraphBreak = "ParagraphBreak";
inline constexpr std::string_view NLTagPersonalName = "PersonalName";
inline constexpr std::string_view NLTagPlaceName = "PlaceName";
inline constexpr std::string_view NLTagOrganizationName = "OrganizationName";

/// What the phonemizer learns about a token beyond its text.
class Underscore {
 public:
  bool is_head = true;          // the token begins a word
  std::optional<std::string> alias;  // looked up instead of the text ("to" for a "2")
  std::optional<double> stress;      // stress override from markup
  std::optional<std::string> currency;  // "$", "£" or "€" of an amount
  std::string num_flags;        // "a", "n", "&": how numbers are read
  bool prespace = false;        // a space goes before the phonemes unless one is there
  std::optional<int> rating;    // confidence of the phonemes, 1 to 5
};

/// One token; shared by reference between the token list, merged words and the lexicon.
class MToken {
 public:
  MToken(std::string text, kestro::TextRange tokenRange, std::optional<NLTag> tag)
      : text(std::move(text)), tokenRange(tokenRange), tag(std::move(tag)) {}

  std::string text;
  kestro::TextRange tokenRange;  // bytes of the preprocessed input
  std::optional<NLTag> tag;
  std::string whitespace;
  std::optional<std::string> phonemes;
  std::optional<double> start_ts;
  std::optional<double> end_ts;
  Underscore _;
};

using MTokenRef = std::shared_ptr<MToken>;

/// What follows the token being resolved.
struct TokenContext {
  std::optional<bool> futureVowel;  // next phonemes begin with a vowel; none after punctuation
  bool futureTo = false;            // the next token is the word "to"
};

}  // namespace corvane
