#include <algorithm>

#include "CorvaneTTS/Misaki/Lexicon.h"
#include "CorvaneTTS/Misaki/TextChars.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

using misaki::characterCount;
using misaki::characters;
using misaki::contains;
using misaki::isNumberCharacter;
using misaki::replacingAll;

namespace {

constexpr std::string_view kOrdinalSuffixes[] = {"st", "nd", "rd", "th"};
constexpr std::string_view kNumberEndings[] = {"ing", "'d", "ed", "'s", "st", "nd", "rd", "th", "s"};

bool isOrdinalSuffix(const std::optional<std::string>& e) {
  if (!e) return false;
  for (std::string_view s : kOrdinalSuffixes)
    if (*e == s) return true;
  return false;
}

std::vector<std::string> piecesAtPoints(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t dot = s.find('.', start);
    const std::size_t stop = dot == std::string_view::npos ? s.size() : dot;
    if (stop > start) out.emplace_back(s.substr(start, stop - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// One reading: its results and the flags that shape how "and" and a leading "one" are said.
struct Reading {
  const Lexicon& lexicon;
  std::string_view flags;
  std::vector<std::pair<std::string, int>> results;

  void lookUp(const std::string& word, std::optional<double> stress = std::nullopt) {
    LexiconAnswer a = lexicon.lookup(word, std::nullopt, stress, std::nullopt);
    if (a.phonemes && a.rating) results.emplace_back(*a.phonemes, *a.rating);
  }

  enum class Mode { Digits, Words };

  void numberWords(const std::string& given, bool first, Mode mode) {
    std::string text = given;
    if (mode == Mode::Digits) {
      if (auto d = ExactDecimal::parse(given)) text = lexicon.num2Words.decimalWords(*d);
    }
    std::vector<std::string> words;
    std::string run;
    for (std::string_view c : characters(text)) {
      if (kestro::isLetter(c)) {
        run.append(c);
      } else if (!run.empty()) {
        words.push_back(std::move(run));
        run.clear();
      }
    }
    if (!run.empty()) words.push_back(std::move(run));
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "and" && !contains(flags, "&")) {
        if (contains(flags, "n") && !results.empty()) results.back().first += "ən";
      } else if (first && i == 0 && words.size() > 1 && w == "one" && contains(flags, "a")) {
        results.emplace_back("ə", 4);
      } else {
        lookUp(w, w == "point" ? std::optional<double>(-2.0) : std::nullopt);
      }
    }
  }

  void eachCharacter(std::string_view s) {
    for (std::string_view c : characters(s)) numberWords(std::string(c), false, Mode::Digits);
  }
};

}  // namespace

bool Lexicon::allDigits(std::string_view word) {
  const auto chars = characters(word);
  if (chars.empty()) return false;
  return std::all_of(chars.begin(), chars.end(), isNumberCharacter);
}

bool Lexicon::looksLikeNumber(std::string_view word, bool isHead) const {
  const auto chars = characters(word);
  if (std::none_of(chars.begin(), chars.end(), isNumberCharacter)) return false;
  std::string_view rest = word;
  for (std::string_view e : kNumberEndings) {
    if (rest.ends_with(e)) {
      rest.remove_suffix(e.size());
      break;
    }
  }
  const auto restChars = characters(rest);
  for (std::size_t i = 0; i < restChars.size(); ++i) {
    const std::string_view c = restChars[i];
    if (isNumberCharacter(c) || c == "," || c == ".") continue;
    if (i == 0 && isHead && c == "-") continue;
    return false;
  }
  return true;
}

bool Lexicon::isCurrencyAmount(std::string_view word) {
  const auto dots = std::count(word.begin(), word.end(), '.');
  if (dots == 0) return true;
  if (dots > 1) return false;
  const auto pieces = piecesAtPoints(word);
  if (pieces.empty()) return false;
  const std::string& last = pieces.back();
  if (characterCount(last) <= 2) return true;
  return last.find_first_not_of('0') == std::string::npos;
}

std::optional<std::string> Lexicon::withCurrency(const std::optional<std::string>& phonemes,
                                                 const std::optional<std::string>& currency) const {
  if (!phonemes || !currency) return phonemes;
  const auto* units = currencyUnits(*currency);
  if (!units) return phonemes;
  LexiconAnswer plural = stemmedS(units->first + "s", std::nullopt, std::nullopt, std::nullopt);
  if (!plural.phonemes) return phonemes;
  return *phonemes + " " + *plural.phonemes;
}

LexiconAnswer Lexicon::numberPhonemes(std::string_view input, const std::optional<std::string>& currency,
                                      bool isHead, std::string_view numFlags) const {
  using Mode = Reading::Mode;
  Reading r{*this, numFlags, {}};
  std::string word(input);

  std::optional<std::string> ending;
  std::size_t cut = word.size();
  while (cut > 0 && ((word[cut - 1] >= 'a' && word[cut - 1] <= 'z') || word[cut - 1] == '\'')) --cut;
  if (cut < word.size()) {
    ending = word.substr(cut);
    word.resize(cut);
  }
  if (word.starts_with("-")) {
    r.lookUp("minus");
    word.erase(0, 1);
  }

  auto finish = [&]() -> LexiconAnswer {
    if (r.results.empty()) return {};
    std::string ps;
    int rating = r.results.front().second;
    for (std::size_t i = 0; i < r.results.size(); ++i) {
      ps += (i ? " " : "") + r.results[i].first;
      rating = std::min(rating, r.results[i].second);
    }
    std::optional<std::string> ended;
    if (ending == "s" || ending == "'s") {
      ended = addS(ps);
    } else if (ending == "ed" || ending == "'d") {
      ended = addEd(ps);
    } else if (ending == "ing") {
      ended = addIng(ps);
    }
    return {ended ? *ended : ps, rating};
  };

  if (allDigits(word) && isOrdinalSuffix(ending)) {
    if (auto n = parseInteger(word))
      r.numberWords(num2Words.ordinalWords(ExactDecimal::fromInteger(*n)), true, Mode::Words);
    return finish();
  }
  if (r.results.empty() && characterCount(word) == 4 && (!currency || !currencyUnits(*currency)) &&
      allDigits(word)) {
    if (auto n = parseInteger(word))
      r.numberWords(num2Words.yearWords(ExactDecimal::fromInteger(*n)), true, Mode::Words);
    return finish();
  }
  const bool dotted = contains(word, ".");
  if (!isHead && !dotted) {
    const std::string num = replacingAll(word, ",", "");
    const auto chars = characters(num);
    if (num.starts_with("0") || chars.size() > 3) {
      r.eachCharacter(num);
    } else if (chars.size() == 3 && !num.ends_with("00")) {
      r.numberWords(std::string(chars[0]), true, Mode::Digits);
      if (chars[1] == "0") {
        r.lookUp("O", -2.0);
        r.numberWords(std::string(chars[2]), false, Mode::Digits);
      } else {
        r.numberWords(std::string(chars[1]) + std::string(chars[2]), false, Mode::Digits);
      }
    } else {
      r.numberWords(num, true, Mode::Digits);
    }
    return finish();
  }
  if (std::count(word.begin(), word.end(), '.') > 1 || !isHead) {
    const auto pieces = piecesAtPoints(replacingAll(word, ",", ""));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::string& piece = pieces[i];
      const auto chars = characters(piece);
      bool otherThanZero = false;
      for (std::size_t k = 1; k < chars.size(); ++k) otherThanZero |= chars[k] != "0";
      if (piece.starts_with("0") || (chars.size() != 2 && otherThanZero)) {
        r.eachCharacter(piece);
      } else {
        r.numberWords(piece, i == 0, Mode::Digits);
      }
    }
    return finish();
  }
  if (currency && isCurrencyAmount(word)) {
    if (const auto* units = currencyUnits(*currency)) {
      const auto pieces = piecesAtPoints(replacingAll(word, ",", ""));
      const std::int64_t whole = pieces.size() > 0 ? parseInteger(pieces[0]).value_or(0) : 0;
      const std::int64_t hundredths = pieces.size() > 1 ? parseInteger(pieces[1]).value_or(0) : 0;
      std::vector<std::pair<std::int64_t, std::string>> amounts{{whole, units->first},
                                                                {hundredths, units->second}};
      if (hundredths == 0) {
        amounts.resize(1);
      } else if (whole == 0) {
        amounts.erase(amounts.begin());
      }
      for (std::size_t i = 0; i < amounts.size(); ++i) {
        const auto& [amount, unit] = amounts[i];
        if (i > 0) r.lookUp("and");
        r.numberWords(std::to_string(amount), i == 0, Mode::Digits);
        if (amount == 1 || amount == -1 || unit == "pence") {
          r.lookUp(unit);
        } else if (LexiconAnswer plural = stemmedS(unit + "s", std::nullopt, std::nullopt, std::nullopt);
                   plural.phonemes) {
          r.results.emplace_back(*plural.phonemes, 4);
        }
      }
      return finish();
    }
  }
  std::string text;
  if (allDigits(word)) {
    const auto n = parseInteger(word);
    text = n ? num2Words.cardinalWords(*n) : word;
  } else if (dotted) {
    const std::string plain = replacingAll(word, ",", "");
    if (plain.starts_with(".")) {
      text = "point";
      for (std::string_view c : characters(std::string_view(plain).substr(1)))
        if (c.size() == 1 && c[0] >= '0' && c[0] <= '9') text += " " + num2Words.cardinalWords(c[0] - '0');
    } else if (auto d = ExactDecimal::parse(plain)) {
      text = num2Words.decimalWords(*d);
    } else {
      text = word;
    }
  } else {
    const std::string plain = replacingAll(word, ",", "");
    if (auto n = parseInteger(plain)) {
      text = isOrdinalSuffix(ending) ? num2Words.ordinalWords(ExactDecimal::fromInteger(*n))
                                     : num2Words.cardinalWords(*n);
    } else {
      text = word;
    }
  }
  r.numberWords(text, true, Mode::Words);
  return finish();
}

}  // namespace corvane
