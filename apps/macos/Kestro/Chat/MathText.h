#pragma once

// Inline formulas in tutor texts: the one inline-math pattern of the application, the cut of a
// text into prose and formula pieces, and the typesetting of formulas into images that a styled
// text run or a display block shows. Typeset formulas stay in one process-wide cache.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/UI/StyledText.h"

namespace kestro::ui {
class View;
}  // namespace kestro::ui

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
std::string renderKey(std::string_view latex, std::string_view colorDescription, bool display,
                      double size);
// The colour's text in the cache key: its colour space and components.
std::string colorDescription(ui::Color color);

// A typeset formula: an image the formula's size, in points, and how far it reaches below its
// baseline.
struct Rendered {
  std::shared_ptr<const ui::DrawnImage> image;
  double descent = 0;
};

// The formula typeset in display or inline text style at a size and colour; absent when it cannot
// be typeset. Results, failures included, are cached under renderKey(); the cache keeps the most
// recently used ones within kCacheEntries and kCacheBytes, since a streamed formula passes
// through every prefix of its source.
std::optional<Rendered> render(std::string_view latex, ui::Color color, bool display, double size);
// How many formulas have been typeset so far (render-cache misses).
std::size_t typesetCount();

inline constexpr std::size_t kCacheEntries = 256;
inline constexpr std::size_t kCacheBytes = std::size_t(8) << 20;
// The cache's content now: entries and their estimated bytes.
struct CacheUse {
  std::size_t entries = 0;
  std::size_t bytes = 0;
};
CacheUse cacheUse();

// One styled text run: prose (inline Markdown read when `markdown` is on) with each inline
// formula as an image lowered by its descent. A formula that cannot be typeset shows as its
// source, as a code span with Markdown on. The caller sets font and colour of the prose.
ui::StyledText text(std::string_view text, ui::Color color, bool markdown, double size);
// The same for the platform's text views: every piece carries `font`, formulas are attachments
// lowered by their descent; no Markdown, no colour on the prose.
ui::StyledText attributedString(std::string_view text, ui::Font font, ui::Color color);

}  // namespace kestro::MathText

namespace kestro {

// One display formula at 15 points, scrolling sideways when wider than its column; its LaTeX
// source in monospaced text when it cannot be typeset.
struct MathBlockView {
  std::string latex;
  ui::Color color;
  ui::View body() const;
  operator ui::View() const;  // NOLINT: used where a view is expected
};

}  // namespace kestro
