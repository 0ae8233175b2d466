#include "CorvaneTTS/IndexTTS/IndexTTSTextNormalizer.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "Platform/Foundation/Text.h"

namespace corvane {
namespace {

using kestro::Regex;

// The scalar at `at` and the byte after it; a malformed byte counts as itself.
std::pair<char32_t, std::size_t> scalarAt(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  const int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (at + length > s.size() || length == 1) return {b, at + 1};
  char32_t c = b & (0x7F >> length);
  for (int i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {c, at + length};
}

template <class F>
void forEachScalar(std::string_view s, F f) {
  for (std::size_t at = 0; at < s.size();) {
    const auto [c, next] = scalarAt(s, at);
    f(c, s.substr(at, next - at));
    at = next;
  }
}

std::vector<std::string_view> clusters(std::string_view s) {
  std::vector<std::string_view> out;
  for (const auto& r : kestro::graphemeClusterRanges(s)) out.push_back(s.substr(r.begin, r.size()));
  return out;
}

bool isSpace(std::string_view character) {
  return !character.empty() && kestro::isWhiteSpace(character);
}

// Split at whitespace characters, empty pieces dropped, joined with one space.
std::string collapseWhitespace(std::string_view s) {
  std::string out, piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (const auto c : clusters(s)) {
    if (isSpace(c)) {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

std::vector<std::string> splitWhitespace(std::string_view s) {
  std::vector<std::string> out;
  std::string piece;
  for (const auto c : clusters(s)) {
    if (isSpace(c)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// An optional sign, then ASCII digits only, within 64 bits.
std::optional<std::int64_t> parseInteger(const std::string& s) {
  std::string_view v(s);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || (v.size() == 1 && v.front() == '-')) return std::nullopt;
  for (std::size_t i = v.front() == '-' ? 1 : 0; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (error != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

bool isCJK(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xA840 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF65 && c <= 0xFFDC) ||
         (c >= 0x20000 && c <= 0x2FFFF);
}

bool hasMatch(const std::string& text, const char* pattern, unsigned options) {
  auto regex = Regex::create(pattern, options);
  return regex.ok() && regex->firstMatch(text).has_value();
}

const char* const kOnes[] = {"",     "one", "two",   "three", "four",
                             "five", "six", "seven", "eight", "nine"};
const char* const kTeens[] = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                              "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                             "fifty", "sixty", "seventy", "eighty", "ninety"};
const char* const kScales[] = {"", "thousand", "million", "billion", "trillion"};

}  // namespace

const char* const IndexTTSTextNormalizer::kEmailPattern = "^[a-zA-Z0-9]+@[a-zA-Z0-9]+\\.[a-zA-Z]+$";
const char* const IndexTTSTextNormalizer::kPinyinPattern =
    "(?<![a-z])((?:[bpmfdtnlgkhjqxzcsryw]|[zcs]h)?(?:[aeiouüv]|[ae]i|u[aio]|ao|ou|i[aue]|[uüv]e|"
    "[uvü]ang?|uai|[aeiuv]n|[aeio]ng|ia[no]|i[ao]ng)|ng|er)([1-5])";
const char* const IndexTTSTextNormalizer::kContractionPattern =
    "(what|where|who|which|how|t?here|it|s?he|that|this)'s";
const char* const IndexTTSTextNormalizer::kDollarPattern = "\\$\\s*[0-9,.\\s]+";
const char* const IndexTTSTextNormalizer::kSpacedDigitsPattern = "\\b\\d(\\s+\\d)+\\b";
const char* const IndexTTSTextNormalizer::kIntegerPattern = "\\b\\d+(?:,\\d+)*\\b";

const IndexTTSTextNormalizer::Table& IndexTTSTextNormalizer::englishReplacements() {
  static const Table table = {
      {"\xEF\xBC\x9A", ","},
      {"\xEF\xBC\x9B", ","},
      {";", ","},
      {"\xEF\xBC\x8C", ","},
      {"\xE3\x80\x82", "."},
      {"\xEF\xBC\x81", "!"},
      {"\xEF\xBC\x9F", "?"},
      {"\n", " "},
      {"\xC2\xB7", "-"},
      {"\xE3\x80\x81", ","},
      {"...", "\xE2\x80\xA6"},
      {",,,", "\xE2\x80\xA6"},
      {"\xEF\xBC\x8C\xEF\xBC\x8C\xEF\xBC\x8C", "\xE2\x80\xA6"},
      {"\xE2\x80\xA6\xE2\x80\xA6", "\xE2\x80\xA6"},
      {"\xE2\x80\x9C", "'"},
      {"\xE2\x80\x9D", "'"},
      {"\"", "'"},
      {"'", "'"},
      {"\xEF\xBC\x88", "'"},
      {"\xEF\xBC\x89", "'"},
      {"(", "'"},
      {")", "'"},
      {"\xE3\x80\x8A", "'"},
      {"\xE3\x80\x8B", "'"},
      {"\xE3\x80\x90", "'"},
      {"\xE3\x80\x91", "'"},
      {"[", "'"},
      {"]", "'"},
      {"\xE2\x80\x94", "-"},
      {"\xEF\xBD\x9E", "-"},
      {"~", "-"},
      {"\xE3\x80\x8C", "'"},
      {"\xE3\x80\x8D", "'"},
      {":", ","},
  };
  return table;
}

const IndexTTSTextNormalizer::Table& IndexTTSTextNormalizer::chineseReplacements() {
  static const Table table = [] {
    Table t{{"$", "."}};
    for (const auto& row : englishReplacements()) t.push_back(row);
    return t;
  }();
  return table;
}

bool IndexTTSTextNormalizer::containsChineseCharacter(const std::string& text) {
  bool found = false;
  forEachScalar(text, [&](char32_t c, std::string_view) { found |= c >= 0x4E00 && c <= 0x9FFF; });
  return found;
}

bool IndexTTSTextNormalizer::containsASCIILetter(const std::string& text) {
  for (const char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return false;
}

std::string IndexTTSTextNormalizer::trimTrailingWhitespace(const std::string& text) {
  const auto parts = clusters(text);
  std::size_t end = parts.size();
  while (end > 0 && isSpace(parts[end - 1])) --end;
  if (end == parts.size()) return text;
  return end == 0 ? std::string()
                  : text.substr(0, parts[end - 1].data() + parts[end - 1].size() - text.data());
}

std::string IndexTTSTextNormalizer::replaceMatches(const std::string& text,
                                                   const std::string& pattern, unsigned options,
                                                   const Transform& transform) {
  auto regex = Regex::create(pattern, options);
  if (!regex.ok()) return text;
  std::string out = text;
  const auto matches = regex->allMatches(text);
  for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
    const auto& whole = m->groups[0].bytes;
    if (whole.end > out.size() || whole.begin > whole.end) continue;
    std::vector<std::string> groups;
    for (std::size_t g = 1; g < m->groups.size(); ++g)
      groups.push_back(m->groups[g].matched ? std::string(m->text(text, g)) : std::string());
    out.replace(whole.begin, whole.size(), transform(std::string(m->text(text)), groups));
  }
  return out;
}

std::string IndexTTSTextNormalizer::expandContractions(const std::string& text) {
  return replaceMatches(text, kContractionPattern, Regex::kCaseInsensitive,
                        [](const std::string&, const std::vector<std::string>& g) {
                          return (g.empty() ? std::string() : g[0]) + " is";
                        });
}

std::string IndexTTSTextNormalizer::correctPinyin(const std::string& syllable) {
  std::vector<std::pair<char32_t, std::string_view>> scalars;
  forEachScalar(syllable,
                [&](char32_t c, std::string_view bytes) { scalars.emplace_back(c, bytes); });
  if (scalars.empty()) return syllable;
  const char32_t first = scalars[0].first;
  if (first != 'J' && first != 'Q' && first != 'X' && first != 'j' && first != 'q' && first != 'x')
    return syllable;
  std::string s;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const char32_t c = scalars[i].first;
    if (i == 1 && (c == 'U' || c == 'u' || c == 0xDC || c == 0xFC)) {
      s += 'v';
    } else {
      s += scalars[i].second;
    }
  }
  return kestro::uppercased(s);
}

std::string IndexTTSTextNormalizer::replaceSymbols(const std::string& text, const Table& table) {
  const auto chars = clusters(text);
  std::vector<std::vector<std::string_view>> froms;
  for (const auto& row : table) froms.push_back(clusters(row.first));
  std::string out;
  for (std::size_t at = 0; at < chars.size();) {
    bool replaced = false;
    for (std::size_t r = 0; r < table.size() && !replaced; ++r) {
      const auto& from = froms[r];
      if (from.empty() || at + from.size() > chars.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < from.size() && same; ++k) same = chars[at + k] == from[k];
      if (!same) continue;
      out += table[r].second;
      at += from.size();
      replaced = true;
    }
    if (!replaced) out += chars[at++];
  }
  return out;
}

std::string IndexTTSTextNormalizer::numberCharacters(const std::string& text) {
  std::string out;
  for (const auto c : clusters(text))
    if (kestro::numericValue(c)) out += c;
  return out;
}

std::string IndexTTSTextNormalizer::dollarsToWords(const std::string& match) {
  const auto n = parseInteger(numberCharacters(match));
  if (!n) return match;
  return numberToWords(*n) + " dollar" + (*n == 1 ? "" : "s") + " ";
}

std::string IndexTTSTextNormalizer::spacedDigitsToWords(const std::string& match) {
  const auto pieces = splitWhitespace(match);
  bool single = !pieces.empty();
  for (const auto& p : pieces) {
    const auto chars = clusters(p);
    single = single && chars.size() == 1 && kestro::numericValue(chars[0]).has_value();
  }
  if (single) {
    std::string out;
    for (const auto& p : pieces) {
      const auto n = parseInteger(p);
      if (!n) continue;
      if (!out.empty()) out += ' ';
      out += numberToWords(*n);
    }
    return out;
  }
  const auto n = parseInteger(numberCharacters(match));
  return n ? numberToWords(*n) : match;
}

std::string IndexTTSTextNormalizer::integerToWords(const std::string& match) {
  const auto n = parseInteger(numberCharacters(match));
  return n ? numberToWords(*n) : match;
}

std::string IndexTTSTextNormalizer::numberToWords(std::int64_t n) {
  if (n == 0) return "zero";
  if (n < 0) return "";
  std::vector<std::string> groups;
  for (int i = 0; i < 5; ++i) {
    const int g = static_cast<int>(n % 1000);
    if (g != 0) {
      std::string words = threeDigitsToWords(g);
      if (*kScales[i]) words += std::string(" ") + kScales[i];
      groups.push_back(std::move(words));
    }
    if (n <= 999) break;
    n /= 1000;
  }
  std::string out;
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) out += (out.empty() ? "" : " ") + *g;
  return out;
}

std::string IndexTTSTextNormalizer::threeDigitsToWords(int g) {
  if (g <= 0 || g > 999) return "";
  if (g < 10) return kOnes[g];
  if (g < 20) return kTeens[g - 10];
  if (g < 100) return std::string(kTens[g / 10]) + (g % 10 ? std::string(" ") + kOnes[g % 10] : "");
  return std::string(kOnes[g / 100]) + " hundred" +
         (g % 100 ? " " + threeDigitsToWords(g % 100) : "");
}

std::string IndexTTSTextNormalizer::normalize(const std::string& text) {
  const bool chinese = containsChineseCharacter(text) || !containsASCIILetter(text) ||
                       hasMatch(text, kEmailPattern, Regex::kNone) ||
                       hasMatch(text, kPinyinPattern, Regex::kCaseInsensitive);
  if (chinese) {
    std::string s = expandContractions(trimTrailingWhitespace(text));
    s = replaceMatches(
        s, kPinyinPattern, Regex::kCaseInsensitive,
        [](const std::string& m, const std::vector<std::string>&) { return correctPinyin(m); });
    return replaceSymbols(s, chineseReplacements());
  }
  const auto by = [](std::string (*f)(const std::string&)) {
    return [f](const std::string& m, const std::vector<std::string>&) { return f(m); };
  };
  std::string s = expandContractions(text);
  s = replaceMatches(s, kDollarPattern, Regex::kNone, by(dollarsToWords));
  s = trimTrailingWhitespace(s);
  s = replaceMatches(s, kSpacedDigitsPattern, Regex::kNone, by(spacedDigitsToWords));
  s = replaceMatches(s, kIntegerPattern, Regex::kNone, by(integerToWords));
  return replaceSymbols(collapseWhitespace(s), englishReplacements());
}

std::string IndexTTSTextNormalizer::tokenizeByCJKChar(const std::string& text,
                                                      bool uppercaseASCII) {
  std::string joined;
  forEachScalar(text, [&](char32_t c, std::string_view bytes) {
    if (isCJK(c)) {
      joined += ' ';
      joined += bytes;
      joined += ' ';
    } else if (uppercaseASCII) {
      joined += kestro::uppercased(bytes);
    } else {
      joined += bytes;
    }
  });
  return collapseWhitespace(joined);
}

}  // namespace corvane
