#include "CorvaneTTS/Misaki/EnglishNum2Word.h"

#include <algorithm>
#include <limits>

#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

std::uint64_t magnitudeOf(std::int64_t n) {
  // The smallest value has no negation in 64 bits; its magnitude does fit unsigned.
  return n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
}

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

EnglishNum2Word::EnglishNum2Word()
    : negWord("minus "),
      pointWord("point"),
      excludeTitle{"and", "point", "minus"},
      midNumWords{{1000, "thousand"}, {100, "hundred"}, {90, "ninety"}, {80, "eighty"},
                  {70, "seventy"},    {60, "sixty"},    {50, "fifty"},  {40, "forty"},
                  {30, "thirty"},     {20, "twenty"}},
      lowNumWords{"twenty", "nineteen", "eighteen", "seventeen", "sixteen", "fifteen", "fourteen",
                  "thirteen", "twelve", "eleven", "ten", "nine", "eight", "seven", "six", "five",
                  "four", "three", "two", "one", "zero"},
      ords{{"one", "first"},   {"two", "second"},  {"three", "third"},    {"four", "fourth"},
           {"five", "fifth"},  {"six", "sixth"},   {"seven", "seventh"},  {"eight", "eighth"},
           {"nine", "ninth"},  {"ten", "tenth"},   {"eleven", "eleventh"}, {"twelve", "twelfth"}} {
  static const char* kPrefixes[] = {"m", "b", "tr", "quadr", "quint", "sext", "sept", "oct", "non", "dec"};
  // 10^6, 10^9, ...; only powers below 2^63 fit.
  std::uint64_t power = 1000000;
  for (const char* prefix : kPrefixes) {
    cards.emplace(static_cast<std::int64_t>(power), std::string(prefix) + "illion");
    if (power > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000) break;
    power *= 1000;
  }
}

std::string EnglishNum2Word::magnitudeWords(std::uint64_t n) const {
  if (n <= 20) return lowNumWords[20 - n];
  if (n <= 99) {
    const std::uint64_t tens = n - n % 10, unit = n % 10;
    std::string word;
    for (const auto& [v, w] : midNumWords)
      if (static_cast<std::uint64_t>(v) == tens) {
        word = w;
        break;
      }
    return unit == 0 ? word : word + "-" + lowNumWords[20 - unit];
  }
  if (n <= 999) {
    std::string out = magnitudeWords(n / 100) + " hundred";
    if (n % 100) out += " and " + magnitudeWords(n % 100);
    return out;
  }
  std::vector<std::pair<std::uint64_t, std::string>> scale;
  for (const auto& [v, w] : cards) scale.emplace_back(static_cast<std::uint64_t>(v), w);
  std::sort(scale.begin(), scale.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto pick = std::find_if(scale.begin(), scale.end(), [n](const auto& e) { return e.first <= n; });
  if (pick == scale.end()) {
    scale.clear();
    for (const auto& [v, w] : midNumWords) scale.emplace_back(static_cast<std::uint64_t>(v), w);
    std::sort(scale.begin(), scale.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    pick = std::find_if(scale.begin(), scale.end(), [n](const auto& e) { return e.first <= n; });
  }
  const std::uint64_t c = pick->first;
  std::string out = magnitudeWords(n / c) + " " + pick->second;
  if (n % c) out += ", " + magnitudeWords(n % c);
  return out;
}

std::string EnglishNum2Word::cardinalWords(std::int64_t n) const {
  return n < 0 ? negWord + magnitudeWords(magnitudeOf(n)) : magnitudeWords(magnitudeOf(n));
}

std::string EnglishNum2Word::digitWords(const std::string& digits) const {
  std::vector<std::string> words;
  for (char c : digits)
    if (c >= '0' && c <= '9') words.push_back(lowNumWords[20 - (c - '0')]);
  return joined(words, " ");
}

std::string EnglishNum2Word::decimalWords(const ExactDecimal& v) const {
  const auto i = v.integerPart();
  std::string whole = i ? cardinalWords(*i) : digitWords(v.integerDigits);
  // The sign of a value above -1 lives only in its fraction; keep it.
  if (v.negative && (!i || *i == 0)) whole = negWord + whole;
  if (!v.hasFraction()) return whole;
  return whole + " " + pointWord + " " + digitWords(v.fractionDigits);
}

std::string EnglishNum2Word::ordinalOf(const std::string& cardinal) const {
  auto pieces = splitOn(cardinal, ' ');
  auto parts = splitOn(pieces.back(), '-');
  std::string last = kestro::lowercased(parts.back());
  if (auto it = ords.find(last); it != ords.end()) {
    last = it->second;
  } else {
    if (!last.empty() && last.back() == 'y') last = last.substr(0, last.size() - 1) + "ie";
    last += "th";
  }
  parts.back() = kestro::uppercased(last.substr(0, 1)) + kestro::lowercased(last.substr(1));
  pieces.back() = joined(parts, "-");
  return joined(pieces, " ");
}

std::string EnglishNum2Word::ordinalWords(const ExactDecimal& v) const {
  const auto n = v.integerPart();
  if (!n) return v.negative ? std::string() : ordinalOf(digitWords(v.integerDigits));
  if (*n < 1) return {};
  return ordinalOf(cardinalWords(*n));
}

std::string EnglishNum2Word::yearWords(const ExactDecimal& v,
                                       const std::optional<std::string>& suffix) const {
  std::optional<std::string> s = suffix;
  const auto i = v.integerPart();
  if ((i ? *i < 0 : v.negative) && !s) s = "BC";
  std::string words;
  if (!i) {
    words = digitWords(v.integerDigits);
  } else {
    const std::uint64_t y = magnitudeOf(*i);
    if (y < 100 || y >= 10000) {
      words = magnitudeWords(y);
    } else {
      const std::uint64_t high = y / 100, low = y % 100;
      if (low <= 9 && high % 10 == 0) {
        words = magnitudeWords(y);
      } else {
        words = magnitudeWords(high) + " ";
        if (low == 0) {
          words += "hundred";
        } else if (low <= 9) {
          words += "oh-" + magnitudeWords(low);
        } else {
          words += magnitudeWords(low);
        }
      }
    }
  }
  if (s) words += " " + *s;
  return words;
}

}  // namespace corvane
