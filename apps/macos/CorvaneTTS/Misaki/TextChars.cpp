#include "CorvaneTTS/Misaki/TextChars.h"

#include <fstream>
#include <sstream>

#include "Platform/Foundation/Text.h"

namespace corvane::misaki {

std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\r') ascii = false;
  if (ascii) {
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
    return out;
  }
  for (const auto& r : kestro::graphemeClusterRanges(s)) out.push_back(s.substr(r.begin, r.size()));
  return out;
}

std::size_t characterCount(std::string_view s) { return characters(s).size(); }

std::string_view dropFirstCharacter(std::string_view s) {
  const auto chars = characters(s);
  return chars.empty() ? std::string_view() : s.substr(chars[0].size());
}

bool isLowercase(std::string_view s) { return kestro::lowercased(s) == s; }
bool isUppercase(std::string_view s) { return kestro::uppercased(s) == s; }

bool isNumberCharacter(std::string_view c) { return kestro::numericValue(c).has_value(); }

bool allLetters(std::string_view s) {
  for (std::string_view c : characters(s))
    if (!kestro::isLetter(c)) return false;
  return true;
}

std::string replacingAll(std::string_view s, std::string_view find, std::string_view with) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = find.empty() ? std::string_view::npos : s.find(find, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start)).append(with);
    start = at + find.size();
  }
  out.append(s.substr(start));
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::optional<std::string> readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace corvane::misaki
