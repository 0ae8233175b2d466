#pragma once

// What the closed notch shows beside the camera housing while the student speaks or waits for
// an answer: a label on the left, pulsing dots over a soft glow on the right. Also the small
// percentage capsule of the course cards.

#include <string>

#include "Platform/UI/View.h"

namespace kestro {

struct ClosedActivityView {
  enum class Activity { listening, thinking };

  Activity activity = Activity::listening;
  ui::Size notchSize;  // the camera housing

  static std::string label(Activity a);  // localized
  static ui::Color color(Activity a);

  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

// Two blurred ellipses that sway and pulse with the clock, filling the space given, aligned to
// the trailing edge. Ignores the pointer.
struct CornerGlow {
  ui::Color color;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

// Three dots that pulse one after another, once every 1.1 s each.
struct PulsingDots {
  ui::Color color;

  struct Dot {
    double scale, opacity, shadowOpacity;
  };
  // Dot i (0, 1, 2) at time t, seconds since the reference date.
  static Dot dot(int i, double t);

  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace kestro
