#include <array>

#include "CorvaneTTS/Misaki/Lexicon.h"
#include "CorvaneTTS/Misaki/TextChars.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

template <std::size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set)
    if (s == w) return true;
  return false;
}

constexpr std::array<std::string_view, 3> kDeterminerWh{"which", "whatever", "whichever"};
constexpr std::array<std::string_view, 9> kPronounWh{"who",      "whom",  "whose",  "whoever", "whomever",
                                                     "what",     "whatever", "which", "whichever"};
constexpr std::array<std::string_view, 4> kAdverbWh{"when", "where", "why", "how"};
constexpr std::array<std::string_view, 7> kPossessive{"my", "your", "his", "her", "its", "our", "their"};
constexpr std::array<std::string_view, 15> kSubordinating{
    "because", "although", "though", "if",    "while", "when",    "whenever", "before",
    "after",   "since",    "unless", "until", "that",  "whether", "as"};
constexpr std::array<std::string_view, 31> kPersonal{
    "i",     "me",   "my",      "mine", "myself", "you",     "your", "yours",      "yourself",
    "yourselves", "he", "him",  "his",  "himself", "she",    "her",  "hers",       "herself",
    "it",    "its",  "itself",  "we",   "us",     "our",     "ours", "ourselves",  "they",
    "them",  "their", "theirs", "themselves"};

std::string_view trimmedWhitespace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kOpenQuoteTag = "``";
constexpr std::string_view kCloseQuoteTag = "''";

}  // namespace

bool Lexicon::isPluralNoun(std::string_view word) {
  const std::string l = kestro::lowercased(word);
  if (misaki::characterCount(l) < 3 || l.ends_with("ss") || l.ends_with("'s") || l.ends_with("\u2019s"))
    return false;
  return l.ends_with("s");
}

bool Lexicon::startsUppercase(std::string_view word) {
  const auto chars = misaki::characters(word);
  return !chars.empty() && kestro::uppercased(chars[0]) == chars[0];
}

bool Lexicon::isProperNameTag(std::string_view tag) {
  return tag == NLTagPersonalName || tag == NLTagOrganizationName || tag == NLTagPlaceName;
}

bool Lexicon::isPersonalPronoun(std::string_view tag, std::string_view word) {
  return tag == NLTagPronoun && oneOf(kestro::lowercased(word), kPersonal);
}

std::string Lexicon::treebankTag(std::string_view tag, std::string_view word) {
  const std::string_view w = trimmedWhitespace(word);
  const std::string l = kestro::lowercased(w);
  if (tag == NLTagPunctuation || tag == NLTagSentenceTerminator || tag == NLTagOtherPunctuation) {
    if (w == ",") return ",";
    if (w == "." || w == "!" || w == "?") return ".";
    if (w == ":" || w == ";") return ":";
    if (w == "``" || w == "\u201c" || w == "\u201e" || w == "\"") return std::string(kOpenQuoteTag);
    if (w == "''" || w == "\u201d") return std::string(kCloseQuoteTag);
    if (w == "(" || w == "[" || w == "{") return "(";
    if (w == ")" || w == "]" || w == "}") return ")";
    if (w == "$") return "$";
    if (w == "#") return "#";
    if (w == "-" || w == "\u2013" || w == "\u2014") return ":";
  }
  if (tag == NLTagOpenQuote) return std::string(kOpenQuoteTag);
  if (tag == NLTagCloseQuote) return std::string(kCloseQuoteTag);
  if (tag == NLTagOpenParenthesis) return "(";
  if (tag == NLTagCloseParenthesis) return ")";
  if (tag == NLTagNoun) {
    if (w.empty()) return "NN";
    const bool upper = startsUppercase(w), plural = isPluralNoun(w);
    if (upper) return plural ? "NNPS" : "NNP";
    return plural ? "NNS" : "NN";
  }
  if (tag == NLTagVerb) {
    if (l == "being") return "VBG";
    if (l == "been") return "VBN";
    if (l == "am" || l == "is" || l == "are" || l == "was" || l == "were" || l == "be") return "VB";
    if (l == "does" || l == "has") return "VBZ";
    if (l == "did" || l == "had") return "VBD";
    if (l == "do" || l == "have") return "VB";
    if (l.ends_with("ing")) return "VBG";
    if (l.ends_with("ed")) return "VBD";
    if (l.ends_with("en")) return "VBN";
    if (l.ends_with("s")) return "VBZ";
    return "VB";
  }
  if (tag == NLTagAdjective) return l.ends_with("er") ? "JJR" : l.ends_with("est") ? "JJS" : "JJ";
  if (tag == NLTagAdverb) {
    if (oneOf(l, kAdverbWh)) return "WRB";
    return l.ends_with("er") ? "RBR" : l.ends_with("est") ? "RBS" : "RB";
  }
  if (tag == NLTagPronoun) {
    if (l == "'s" || l == "\u2019s") return "POS";
    if (l == "whose") return "WP$";
    if (oneOf(l, kPronounWh)) return "WP";
    if (oneOf(l, kPossessive)) return "PRP$";
    return "PRP";
  }
  if (tag == NLTagDeterminer) return oneOf(l, kDeterminerWh) ? "WDT" : "DT";
  if (tag == NLTagPreposition) return l == "to" ? "TO" : "IN";
  if (tag == NLTagConjunction) return oneOf(l, kSubordinating) ? "IN" : "CC";
  if (tag == NLTagNumber) return "CD";
  if (tag == NLTagInterjection) return "UH";
  if (tag == NLTagParticle) return l == "to" ? "TO" : "RP";
  if (tag == NLTagWord || tag == NLTagOtherWord) return "FW";
  if (tag == NLTagPunctuation || tag == NLTagSentenceTerminator || tag == NLTagOtherPunctuation) return ".";
  if (tag == NLTagWhitespace || tag == NLTagParagraphBreak || tag == NLTagWordJoiner) return "XX";
  if (isProperNameTag(tag)) return "NNP";
  if (tag == NLTagClassifier || tag == NLTagIdiom || tag == NLTagDash) return "FW";
  return "XX";
}

std::string Lexicon::parentTag(const std::optional<NLTag>& tag, std::string_view word) {
  if (!tag) return "XX";
  const std::string t = treebankTag(*tag, word);
  if (t.starts_with("VB")) return "VERB";
  if (t.starts_with("NN")) return "NOUN";
  if (t.starts_with("ADV") || t.starts_with("RB")) return "ADV";
  if (t.starts_with("ADJ") || t.starts_with("JJ")) return "ADJ";
  return "XX";
}

}  // namespace corvane
