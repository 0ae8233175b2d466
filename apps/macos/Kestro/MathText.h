#pragma once

// Inline formulas in tutor texts: the one inline-math pattern of the application, and the cut of
// a text into prose and formula pieces. Typesetting the formulas belongs to the views.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::MathText {

struct Span {
  std::size_t begin = 0, end = 0;  // byte range of the whole match, delimiters included
  std::string latex;
  bool operator==(const Span&) const = default;
};

struct Piece {
  enum class Kind { text, math };
  Kind kind = Kind::text;
  std::string content;  // prose, or LaTeX without delimiters

  static Piece text(std::string s) { return Piece{Kind::text, std::move(s)}; }
  static Piece math(std::string s) { return Piece{Kind::math, std::move(s)}; }
  bool operator==(const Piece&) const = default;
};

// "\( … \)" on one line, or "$…$" whose inner ends are not white space and whose closing dollar
// is not followed by a digit, so amounts of money stay prose.
std::vector<Span> mathSpans(std::string_view text);
// Prose and formulas in order; no prose piece is empty.
std::vector<Piece> pieces(std::string_view text);

// The render-cache key of a typeset formula: style, size, colour and source.
std::string renderKey(std::string_view latex, std::string_view colorDescription, bool display, double size);

}  // namespace kestro::MathText
