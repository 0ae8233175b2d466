#include "CorvaneTTS/Misaki/Lexicon.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "CorvaneTTS/Misaki/TextChars.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

using misaki::characterCount;
using misaki::characters;
using misaki::contains;
using misaki::isLowercase;
using misaki::isUppercase;
using misaki::replacingAll;

namespace {

constexpr std::string_view kPrimary = "ˈ";
constexpr std::string_view kSecondary = "ˌ";

std::set<std::string> symbolSet(std::string_view s) {
  std::set<std::string> out;
  for (std::string_view c : characters(s)) out.emplace(c);
  return out;
}

const std::set<std::string>& lexiconVowels() {
  static const std::set<std::string> s = symbolSet("AIOQWYaiuæɑɒɔəɛɜɪʊʌᵻ");
  return s;
}
const std::set<std::string>& flapVowels() {
  static const std::set<std::string> s = symbolSet("AIOWYiuæɑəɛɪɹʊʌ");
  return s;
}
const std::set<std::string>& usVocabulary() {
  static const std::set<std::string> s = symbolSet("AIOWYbdfhijklmnpstuvwzæðŋɑɔəɛɜɡɪɹɾʃʊʌʒʤʧˈˌθᵊᵻʔ");
  return s;
}
const std::set<std::string>& gbVocabulary() {
  static const std::set<std::string> s = symbolSet("AIQWYabdfhijklmnpstuvwzðŋɑɒɔəɛɜɡɪɹʃʊʌʒʤʧˈˌːθᵊ");
  return s;
}

bool isStressMark(std::string_view c) { return c == kPrimary || c == kSecondary; }

bool hasVowel(std::string_view s) {
  for (std::string_view c : characters(s))
    if (lexiconVowels().count(std::string(c))) return true;
  return false;
}

bool isLexiconScalar(char32_t c) {
  return c == U'\'' || c == U'-' || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// First code point of a character, for the scalar test.
char32_t firstScalar(std::string_view c) {
  const auto b = static_cast<unsigned char>(c[0]);
  if (b < 0x80) return b;
  return 0x80;  // any non-ASCII scalar lies outside the allowed set
}

bool endsWith(std::string_view s, std::string_view e) { return s.ends_with(e); }

std::string dropLast(std::string_view s, std::size_t bytes) {
  return std::string(s.substr(0, s.size() - std::min(bytes, s.size())));
}


const kestro::Logger& log() {
  static const kestro::Logger logger("english-lexicon");
  return logger;
}

}  // namespace

// MARK: tables

const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& Lexicon::currencyWords() {
  static const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> t{
      {"$", {"dollar", "cent"}}, {"£", {"pound", "pence"}}, {"€", {"euro", "cent"}}};
  return t;
}

const std::pair<std::string, std::string>* Lexicon::currencyUnits(std::string_view symbol) {
  for (const auto& [k, v] : currencyWords())
    if (k == symbol) return &v;
  return nullptr;
}

const std::vector<std::pair<std::string, std::string>>& Lexicon::symbolWords() {
  static const std::vector<std::pair<std::string, std::string>> t{
      {"%", "percent"}, {"&", "and"}, {"+", "plus"}, {"@", "at"}};
  return t;
}

const std::string* Lexicon::symbolWord(std::string_view symbol) {
  for (const auto& [k, v] : symbolWords())
    if (k == symbol) return &v;
  return nullptr;
}

// MARK: loading

PronunciationDictionary DataResourcesUtil::loadJSON(std::string_view name,
                                                    const std::filesystem::path& folder,
                                                    bool british) {
  std::filesystem::path path = folder / (std::string(name) + ".json");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && british)
    path = folder / (replacingAll(name, "gb_", "us_") + ".json");
  if (const auto text = misaki::readFileBytes(path)) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      PronunciationDictionary d;
      d.reserve(parsed.size());
      for (auto& [k, v] : parsed.items()) d.emplace(k, std::move(v));
      return d;
    }
  }
  // Every word would go to the fallback network; say so once for the file.
  log().error("Pronunciation dictionary {} is missing or unreadable; using none", kestro::Public(path.string()));
  return {};
}

PronunciationDictionary Lexicon::addCaseVariants(PronunciationDictionary d) {
  PronunciationDictionary extra;
  for (const auto& [key, value] : d) {
    if (characterCount(key) < 2) continue;
    const std::string lower = kestro::lowercased(key);
    const std::string capital = kestro::capitalized(key);
    if (key == lower) {
      if (key != capital) extra.emplace(capital, value);
    } else if (key == kestro::capitalized(lower)) {
      extra.emplace(lower, value);
    }
  }
  for (auto& [key, value] : d) extra.insert_or_assign(key, std::move(value));
  return extra;
}

Lexicon::Lexicon(bool british, const std::filesystem::path& directory)
    : british(british), capStresses(0.5, 2.0) {
  golds = addCaseVariants(DataResourcesUtil::loadJSON(british ? "gb_gold" : "us_gold", directory, british));
  silvers = addCaseVariants(DataResourcesUtil::loadJSON(british ? "gb_silver" : "us_silver", directory, british));
  vocab = british ? gbVocabulary() : usVocabulary();
}

// MARK: stress

std::string Lexicon::placeStressMarks(std::string_view phonemes) {
  const auto chars = characters(phonemes);
  std::vector<std::pair<double, std::string_view>> placed;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    double position = static_cast<double>(i);
    if (isStressMark(chars[i])) {
      for (std::size_t j = i + 1; j < chars.size(); ++j) {
        if (lexiconVowels().count(std::string(chars[j]))) {
          position = static_cast<double>(j) - 0.5;
          break;
        }
      }
    }
    placed.emplace_back(position, chars[i]);
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [p, c] : placed) out.append(c);
  return out;
}

std::optional<std::string> Lexicon::applyStress(const std::optional<std::string>& phonemes,
                                                std::optional<double> stress) {
  if (!phonemes || !stress) return phonemes;
  const std::string& ps = *phonemes;
  const double s = *stress;
  const bool primary = contains(ps, kPrimary);
  const bool anyMark = primary || contains(ps, kSecondary);
  if (s < -1) return replacingAll(replacingAll(ps, kPrimary, ""), kSecondary, "");
  if (s == -1 || ((s == 0 || s == -0.5) && primary))
    return replacingAll(replacingAll(ps, kSecondary, ""), kPrimary, kSecondary);
  if ((s == 0 || s == 0.5 || s == 1) && !anyMark) {
    if (!hasVowel(ps)) return ps;
    return placeStressMarks(std::string(kSecondary) + ps);
  }
  if (s >= 1 && !primary && contains(ps, kSecondary)) return replacingAll(ps, kSecondary, kPrimary);
  if (s > 1 && !anyMark) {
    if (!hasVowel(ps)) return ps;
    return placeStressMarks(std::string(kPrimary) + ps);
  }
  return ps;
}

// MARK: lookups

std::optional<std::string> Lexicon::goldString(const std::string& key) const {
  auto it = golds.find(key);
  if (it == golds.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

LexiconAnswer Lexicon::phonemes(const MToken& token, const TokenContext& context) const {
  std::string word = token._.alias ? *token._.alias : token.text;
  word = replacingAll(replacingAll(word, "\u2018", "'"), "\u2019", "'");
  word = kestro::foldingDiacritics(kestro::normalized(word, kestro::NormalizationForm::NFKC));
  std::string digits;
  for (std::string_view c : characters(word)) {
    const auto v = kestro::numericValue(c);
    if (v && *v >= 0 && *v <= 9 && *v == static_cast<int>(*v)) {
      digits.push_back(static_cast<char>('0' + static_cast<int>(*v)));
    } else {
      digits.append(c);
    }
  }
  word = std::move(digits);

  std::optional<double> stress;
  if (!isLowercase(word)) stress = isUppercase(word) ? capStresses.second : capStresses.first;

  LexiconAnswer answer = wordPhonemes(word, token.tag, stress, context);
  if (answer.phonemes) {
    return {applyStress(withCurrency(answer.phonemes, token._.currency), token._.stress), answer.rating};
  }
  if (looksLikeNumber(word, token._.is_head)) {
    LexiconAnswer n = numberPhonemes(word, token._.currency, token._.is_head, token._.num_flags);
    return {applyStress(n.phonemes, token._.stress), n.rating};
  }
  return {};
}

LexiconAnswer Lexicon::wordPhonemes(std::string word, const std::optional<NLTag>& tag,
                                    std::optional<double> stress,
                                    const std::optional<TokenContext>& context) const {
  if (LexiconAnswer special = specialCase(word, tag, stress, context); special.phonemes) return special;

  const std::string lower = kestro::lowercased(word);
  if (characterCount(word) >= 2 && misaki::allLetters(replacingAll(word, "'", "")) && word != lower &&
      (!tag || !isProperNameTag(*tag) || characterCount(word) >= 8) && !golds.count(word) &&
      !silvers.count(word)) {
    const std::string_view rest = misaki::dropFirstCharacter(word);
    if (word == kestro::uppercased(word) || rest == kestro::lowercased(rest)) {
      if (golds.count(lower) || silvers.count(lower) || stemmedS(lower, tag, stress, context).phonemes ||
          stemmedEd(lower, tag, stress, context).phonemes ||
          stemmedIng(lower, tag, stress, context).phonemes) {
        word = lower;
      }
    }
  }

  if (isKnown(word)) return lookup(word, tag, stress, context);
  if (endsWith(word, "s'") && isKnown(dropLast(word, 2) + "'s"))
    return lookup(dropLast(word, 2) + "'s", tag, stress, context);
  if (endsWith(word, "'") && isKnown(dropLast(word, 1))) return lookup(dropLast(word, 1), tag, stress, context);
  if (LexiconAnswer s = stemmedS(word, tag, stress, context); s.phonemes) return s;
  if (LexiconAnswer e = stemmedEd(word, tag, stress, context); e.phonemes) return e;
  return stemmedIng(word, tag, stress ? stress : std::optional<double>(0.5), context);
}

LexiconAnswer Lexicon::specialCase(const std::string& word, const std::optional<NLTag>& tag,
                                   std::optional<double> stress,
                                   const std::optional<TokenContext>& context) const {
  auto tagged = [&tag](std::string_view t) { return tag && *tag == t; };
  const std::optional<bool> futureVowel = context ? context->futureVowel : std::nullopt;
  const bool futureTo = context && context->futureTo;

  if (tagged(NLTagPunctuation) && (word == "." || word == "/"))
    return lookup(word == "." ? "dot" : "slash", std::nullopt, -0.5, context);
  if (const std::string* w = symbolWord(word)) return lookup(*w, std::nullopt, std::nullopt, context);

  std::string_view trimmed = word;
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  if (contains(trimmed, ".") && misaki::allLetters(replacingAll(word, ".", ""))) {
    std::size_t longest = 0;
    std::size_t start = 0;
    while (start <= word.size()) {
      const std::size_t dot = word.find('.', start);
      const std::size_t stop = dot == std::string::npos ? word.size() : dot;
      longest = std::max(longest, characterCount(std::string_view(word).substr(start, stop - start)));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (longest >= 3) return {};
    return spelledOut(word);
  }
  if (word == "a" || word == "A") return {tagged(NLTagDeterminer) ? "ɐ" : "ˈA", 4};
  if (word == "am" || word == "Am" || word == "AM") {
    if (tag && treebankTag(*tag, word).starts_with("NN")) return spelledOut(word);
    if (futureVowel && word == "am" && (!stress || *stress <= 0)) return {"ɐm", 4};
    return {goldString("am").value_or("ɐm"), 4};
  }
  if (word == "an" || word == "An" || word == "AN") {
    if (word == "AN" && tag && treebankTag(*tag, word).starts_with("NN")) return spelledOut(word);
    return {"ɐn", 4};
  }
  if (word == "I" && tag && isPersonalPronoun(*tag, word)) return {"ˌI", 4};
  if ((word == "by" || word == "By" || word == "BY") && parentTag(tag, word) == "ADV") return {"bˈI", 4};
  if (word == "to" || word == "To" || (word == "TO" && tagged(NLTagPreposition))) {
    if (!futureVowel) return {goldString("to").value_or("to"), 4};
    return {*futureVowel ? "tʊ" : "tə", 4};
  }
  if (word == "in" || word == "In" || (word == "IN" && (!tag || !isProperNameTag(*tag))))
    return {tagged(NLTagPreposition) && futureVowel ? "ɪn" : "ˈɪn", 4};
  if (word == "the" || word == "The" || (word == "THE" && tagged(NLTagDeterminer)))
    return {futureVowel == true ? "ði" : "ðə", 4};
  if (tagged(NLTagPreposition)) {
    const std::string lower = kestro::lowercased(word);
    if (lower.ends_with("vs") || lower.ends_with("vs."))
      return lookup("versus", std::nullopt, std::nullopt, context);
  }
  if (word == "used" || word == "Used" || word == "USED") {
    auto it = golds.find("used");
    if (it != golds.end() && it->second.is_object()) {
      const auto& entry = it->second;
      if ((tagged(NLTagVerb) || tagged(NLTagAdjective)) && futureTo && entry.contains("VBD") &&
          entry["VBD"].is_string())
        return {entry["VBD"].get<std::string>(), 4};
      if (entry.contains("DEFAULT") && entry["DEFAULT"].is_string())
        return {entry["DEFAULT"].get<std::string>(), 4};
    }
  }
  return {};
}

bool Lexicon::isKnown(std::string_view word) const {
  const std::string w(word);
  if (golds.count(w) || symbolWord(w) || silvers.count(w)) return true;
  if (word.empty()) return false;
  const auto chars = characters(word);
  for (std::string_view c : chars)
    if (c.size() != 1 || !isLexiconScalar(firstScalar(c))) return false;
  if (chars.size() == 1) return true;
  if (w == kestro::uppercased(w) && golds.count(kestro::lowercased(w))) return true;
  const std::string_view rest = misaki::dropFirstCharacter(word);
  return rest == kestro::uppercased(rest);
}

LexiconAnswer Lexicon::lookup(std::string word, const std::optional<NLTag>& tag,
                              std::optional<double> stress,
                              const std::optional<TokenContext>& context) const {
  const std::string given = word;
  bool properName = false;
  if (word == kestro::uppercased(word) && !golds.count(word)) {
    word = kestro::lowercased(word);
    properName = tag && isProperNameTag(*tag);
  }
  const nlohmann::json* entry = nullptr;
  int rating = 4;
  if (auto it = golds.find(word); it != golds.end()) {
    entry = &it->second;
  } else if (!properName) {
    rating = 3;
    if (auto s = silvers.find(word); s != silvers.end()) entry = &s->second;
  }
  std::optional<std::string> ps;
  if (entry && entry->is_object()) {
    std::string key = parentTag(tag, given);
    if (context && !context->futureVowel && entry->contains("None")) key = "XX";
    const nlohmann::json* value = nullptr;
    if (entry->contains(key)) {
      value = &(*entry)[key];
    } else if (entry->contains("DEFAULT")) {
      value = &(*entry)["DEFAULT"];
    }
    if (value && value->is_string()) ps = value->get<std::string>();
  } else if (entry && entry->is_string()) {
    ps = entry->get<std::string>();
  }
  if (!ps || (properName && !contains(*ps, kPrimary))) {
    if (LexiconAnswer spelled = spelledOut(word); spelled.phonemes) return spelled;
  }
  return {applyStress(ps, stress), rating};
}

LexiconAnswer Lexicon::spelledOut(std::string_view word) const {
  std::string out;
  for (std::string_view c : characters(word)) {
    if (!kestro::isLetter(c)) continue;
    auto letter = goldString(kestro::uppercased(c));
    if (!letter) return {};
    out += *letter;
  }
  std::string stressed = *applyStress(out, 0.0);
  if (const std::size_t at = stressed.rfind(kSecondary); at != std::string::npos)
    stressed.replace(at, kSecondary.size(), kPrimary);
  return {stressed, 3};
}

// MARK: stems and endings

LexiconAnswer Lexicon::stemAnswer(
    const std::string& stem, const std::optional<NLTag>& tag, std::optional<double> stress,
    const std::optional<TokenContext>& context,
    std::optional<std::string> (Lexicon::*ending)(const std::optional<std::string>&) const) const {
  LexiconAnswer base = lookup(stem, tag, stress, context);
  auto ps = (this->*ending)(base.phonemes);
  if (!ps) return {};
  return {ps, base.rating};
}

LexiconAnswer Lexicon::stemmedS(std::string_view word, const std::optional<NLTag>& tag,
                                std::optional<double> stress,
                                const std::optional<TokenContext>& context) const {
  const std::size_t n = characterCount(word);
  if (n < 3 || !endsWith(word, "s")) return {};
  std::optional<std::string> stem;
  if (!endsWith(word, "ss") && isKnown(dropLast(word, 1))) {
    stem = dropLast(word, 1);
  } else if ((endsWith(word, "'s") || (n > 4 && endsWith(word, "es") && !endsWith(word, "ies"))) &&
             isKnown(dropLast(word, 2))) {
    stem = dropLast(word, 2);
  } else if (n > 4 && endsWith(word, "ies") && isKnown(dropLast(word, 3) + "y")) {
    stem = dropLast(word, 3) + "y";
  }
  if (!stem) return {};
  return stemAnswer(*stem, tag, stress, context, &Lexicon::addS);
}

LexiconAnswer Lexicon::stemmedEd(std::string_view word, const std::optional<NLTag>& tag,
                                 std::optional<double> stress,
                                 const std::optional<TokenContext>& context) const {
  const std::size_t n = characterCount(word);
  if (n < 4 || !endsWith(word, "d")) return {};
  std::optional<std::string> stem;
  if (!endsWith(word, "dd") && isKnown(dropLast(word, 1))) {
    stem = dropLast(word, 1);
  } else if (n >= 5 && endsWith(word, "ed") && !endsWith(word, "eed") && isKnown(dropLast(word, 2))) {
    stem = dropLast(word, 2);
  }
  if (!stem) return {};
  return stemAnswer(*stem, tag, stress, context, &Lexicon::addEd);
}

LexiconAnswer Lexicon::stemmedIng(std::string_view word, const std::optional<NLTag>& tag,
                                  std::optional<double> stress,
                                  const std::optional<TokenContext>& context) const {
  const std::size_t n = characterCount(word);
  if (n < 5 || !endsWith(word, "ing")) return {};
  const std::string base = dropLast(word, 3);
  auto doubled = [&word] {
    if (word.size() < 5) return false;
    if (endsWith(word, "cking")) return true;
    const char a = word[word.size() - 5], b = word[word.size() - 4];
    return a == b && std::string_view("bcdgklmnprstvxz").find(a) != std::string_view::npos;
  };
  std::optional<std::string> stem;
  if (n > 5 && isKnown(base)) {
    stem = base;
  } else if (isKnown(base + "e")) {
    stem = base + "e";
  } else if (n >= 6 && doubled() && isKnown(dropLast(word, 4))) {
    stem = dropLast(word, 4);
  }
  if (!stem) return {};
  return stemAnswer(*stem, tag, stress, context, &Lexicon::addIng);
}

std::optional<std::string> Lexicon::addS(const std::optional<std::string>& stem) const {
  if (!stem || stem->empty()) return std::nullopt;
  const std::string last(characters(*stem).back());
  if (contains("ptkfθ", last)) return *stem + "s";
  if (contains("szʃʒʧʤ", last)) return *stem + (british ? "ɪz" : "ᵻz");
  return *stem + "z";
}

std::optional<std::string> Lexicon::addEd(const std::optional<std::string>& stem) const {
  if (!stem || stem->empty()) return std::nullopt;
  const auto chars = characters(*stem);
  const std::string last(chars.back());
  if (contains("pkfθʃsʧ", last)) return *stem + "t";
  if (last == "d") return *stem + (british ? "ɪd" : "ᵻd");
  if (last != "t") return *stem + "d";
  if (british) return *stem + "ɪd";
  if (chars.size() >= 2 && flapVowels().count(std::string(chars[chars.size() - 2])))
    return dropLast(*stem, 1) + "ɾᵻd";
  return *stem + (chars.size() == 1 ? "ɪd" : "ᵻd");
}

std::optional<std::string> Lexicon::addIng(const std::optional<std::string>& stem) const {
  if (!stem || stem->empty()) return std::nullopt;
  const auto chars = characters(*stem);
  const std::string last(chars.back());
  if (british) {
    if (last == "ə" || last == "ː") return std::nullopt;
    return *stem + "ɪŋ";
  }
  if (chars.size() > 1 && last == "t" && flapVowels().count(std::string(chars[chars.size() - 2])))
    return dropLast(*stem, 1) + "ɾɪŋ";
  return *stem + "ɪŋ";
}

}  // namespace corvane
