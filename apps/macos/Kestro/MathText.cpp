#include "Kestro/MathText.h"

#include <cstdio>

#include "Kestro/UnicodeRegex.h"

namespace kestro::MathText {

namespace {

const UnicodeRegex& inlineMathPattern() {
  static const UnicodeRegex r("\\\\\\((.+?)\\\\\\)|\\$([^\\s$](?:[^$\\n]*[^\\s$])?)\\$(?!\\d)");
  return r;
}

}  // namespace

std::vector<Span> mathSpans(std::string_view text) {
  std::vector<Span> spans;
  for (auto& m : inlineMathPattern().allMatches(text)) {
    std::string latex;
    if (m.groups[1].matched)
      latex = m.groups[1].text;
    else if (m.groups[2].matched)
      latex = m.groups[2].text;
    spans.push_back(Span{m.begin, m.end, std::move(latex)});
  }
  return spans;
}

std::vector<Piece> pieces(std::string_view text) {
  std::vector<Piece> out;
  std::size_t cursor = 0;
  for (auto& span : mathSpans(text)) {
    if (cursor < span.begin) out.push_back(Piece::text(std::string(text.substr(cursor, span.begin - cursor))));
    out.push_back(Piece::math(span.latex));
    cursor = span.end;
  }
  if (cursor < text.size()) out.push_back(Piece::text(std::string(text.substr(cursor))));
  return out;
}

std::string renderKey(std::string_view latex, std::string_view colorDescription, bool display, double size) {
  // A double written the way the platform prints one: 15 as "15.0", 12.5 as "12.5".
  char number[64];
  std::snprintf(number, sizeof number, "%.15g", size);
  std::string sizeText = number;
  if (sizeText.find_first_of(".eEn") == std::string::npos) sizeText += ".0";
  std::string key = display ? "true" : "false";
  key += "|" + sizeText + "|";
  key += colorDescription;
  key += "|";
  key += latex;
  return key;
}

}  // namespace kestro::MathText
