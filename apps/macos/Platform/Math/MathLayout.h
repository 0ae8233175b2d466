#pragma once

// Internal: boxes of laid-out math and the typesetter that builds them from the reader's tree.
// Coordinates are points; a box's origin is the left end of its baseline and y grows downward.

#include <QGlyphRun>
#include <QRectF>
#include <vector>

#include "Platform/Math/MathParser.h"

class QPainter;

namespace kestro::math {

class MathFont;

struct GlyphItem {
  uint32_t glyph = 0;
  double size = 0;  // font size in points
  double x = 0, y = 0;
};

struct TextItem {
  QGlyphRun run;  // positions relative to (x, y)
  double x = 0, y = 0;
};

struct Box {
  double width = 0, height = 0, depth = 0;
  double italic = 0;   // italic correction of a single glyph
  uint32_t glyph = 0;  // the glyph when the box is one character
  std::vector<GlyphItem> glyphs;
  std::vector<QRectF> rules;
  std::vector<TextItem> texts;

  // Adds `b` with its origin at (dx, dy) of this box; sizes are not changed.
  void add(const Box& b, double dx, double dy);
  void draw(QPainter& p, double x, double baseline) const;
};

// Lays out a formula at a font size; throws nothing, reports missing glyphs as text fallbacks.
Box typeset(const MathFont& font, const MathList& list, StyleLevel style, double fontSize);
// The box grown, and moved right when needed, so that every bit of ink lies inside it: slanted
// letters and some accents reach past their advance.
Box coveringInk(const MathFont& font, const Box& box);

}  // namespace kestro::math
