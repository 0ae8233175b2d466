#include "CorvaneG2P/CMUDict.h"

#include <charconv>

#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

// Horizontal white space: ASCII space and tab, and the Unicode space separators that lines may
// carry (no-break space, the en/em spaces, ideographic space ...), never line breaks.
std::size_t horizontalSpaceLength(std::string_view s, std::size_t i, bool backwards) {
  static constexpr std::string_view kMulti[] = {
      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
  if (backwards) {
    if (i == 0) return 0;
    const char c = s[i - 1];
    if (c == ' ' || c == '\t') return 1;
    for (std::string_view m : kMulti)
      if (i >= m.size() && s.substr(i - m.size(), m.size()) == m) return m.size();
    return 0;
  }
  if (i >= s.size()) return 0;
  if (s[i] == ' ' || s[i] == '\t') return 1;
  for (std::string_view m : kMulti)
    if (s.substr(i, m.size()) == m) return m.size();
  return 0;
}

std::string_view trimHorizontal(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (std::size_t n = horizontalSpaceLength(s, b, false)) b += n;
  while (e > b) {
    const std::size_t n = horizontalSpaceLength(s, e, true);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::size_t combine(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

std::optional<CMUDictRawEntry> CMUDictParser::parseLine(std::string_view raw) {
  const std::string_view line = trimHorizontal(raw);
  if (line.empty() || line.starts_with(";;;")) return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view head = line.substr(0, space);
  const std::string_view rest = trimHorizontal(line.substr(space + 1));
  if (head.empty() || rest.empty()) return std::nullopt;

  std::string_view word = head;
  std::optional<int> variant;
  const std::size_t open = head.find('('), close = head.find(')');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    word = head.substr(0, open);
    const std::string_view digits = head.substr(open + 1, close - open - 1);
    int v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) variant = v;
  }

  std::vector<std::string> phones;
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t next = rest.find(' ', i);
    const std::size_t stop = next == std::string_view::npos ? rest.size() : next;
    if (stop > i) phones.emplace_back(rest.substr(i, stop - i));
    i = stop + 1;
  }
  if (phones.empty()) return std::nullopt;
  return CMUDictRawEntry(kestro::lowercased(word), std::move(phones), variant);
}

std::vector<CMUDictRawEntry> CMUDictParser::parse(std::string_view text, bool primaryOnly) {
  std::vector<CMUDictRawEntry> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, stop - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = parseLine(line); entry && (!primaryOnly || !entry->variant))
      out.push_back(std::move(*entry));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace corvane

std::size_t std::hash<corvane::CMUDictRawEntry>::operator()(
    const corvane::CMUDictRawEntry& e) const noexcept {
  std::size_t h = std::hash<std::string>{}(e.word);
  for (const auto& p : e.arpabet) h = corvane::combine(h, std::hash<std::string>{}(p));
  return corvane::combine(h, e.variant ? std::hash<int>{}(*e.variant) + 1 : 0);
}

std::size_t std::hash<corvane::LexiconEntry>::operator()(
    const corvane::LexiconEntry& e) const noexcept {
  std::size_t h = std::hash<std::string>{}(e.grapheme);
  for (const auto& p : e.phonemes) h = corvane::combine(h, std::hash<std::string>{}(p));
  return h;
}
