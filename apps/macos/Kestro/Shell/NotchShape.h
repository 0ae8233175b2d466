#pragma once

// The outline of the black notch in all its forms: hanging from the top edge with flared top
// corners like the camera housing, or a floating rounded island on screens without one.

#include "Platform/UI/Graphics.h"

namespace kestro {

struct NotchShape {
  double topRadius = 0;
  double bottomRadius = 0;
  // Closes the notch form along its top edge; the island form is always closed.
  bool closed = true;
  bool isIsland = false;

  // The outline for `r` (y grows downward), with the radii clamped to what the rectangle allows.
  ui::Path path(ui::Rect r) const { return path(r, topRadius, bottomRadius); }
  ui::Path path(ui::Rect r, double top, double bottom) const;
  // As a view-layer shape whose animatable data is (topRadius, bottomRadius), so radius changes
  // animate while the two flags switch at once.
  ui::Shape shape() const;
};

}  // namespace kestro
