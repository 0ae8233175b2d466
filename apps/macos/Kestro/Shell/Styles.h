#pragma once

// The small visual kit of the notch and the paper screens: two button styles and two
// decorations. Each converts to a view (or a button style) where it is used.

#include <vector>

#include "Platform/UI/View.h"

namespace kestro {

// A control on the dark notch: semibold 12 pt white label on a capsule that brightens under the
// pointer. Every use states its insets.
struct ChipButtonStyle {
  ui::EdgeInsets padding;
  ui::View operator()(ui::View label, bool pressed) const;
};

// A control on the light paper surfaces: charcoal label on a white or periwinkle capsule.
struct PaperButtonStyle {
  bool prominent = false;
  ui::View operator()(ui::View label, bool pressed) const;
};

// Small dots every 9 pt, starting 4.5 pt in from the top and left edges; pointer events pass
// through it.
struct DotGrid {
  ui::Color color;
  // The 1.2 pt squares the dots are inscribed in, rows top to bottom, dots left to right.
  static std::vector<ui::Rect> dotRects(ui::Size size);
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a decoration is a view
};

// A 28 pt black fade from the top edge, laid over scrolling content; pointer events pass
// through it.
struct HeaderFade {
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a decoration is a view
};

}  // namespace kestro
