#pragma once

#include <algorithm>
#include <functional>
#include <optional>

namespace kestro::ui {

// A timing curve: maps seconds since the start to progress (0 at the start, 1 at rest).
struct Animation {
  enum class Kind { Linear, EaseIn, EaseOut, EaseInOut, Spring };
  Kind kind = Kind::EaseInOut;
  double duration = 0.35;  // curves
  double response = 0.5;   // springs: the period of the undamped spring, seconds
  double dampingFraction = 0.825;
  double delay = 0;
  // Springs: a spring that replaces one still in flight mixes from the old motion into its own
  // over this many seconds, so the velocity carries over instead of dropping to zero.
  double blendDuration = 0;

  static Animation linear(double d) { return {Kind::Linear, d}; }
  static Animation easeIn(double d) { return {Kind::EaseIn, d}; }
  static Animation easeOut(double d) { return {Kind::EaseOut, d}; }
  static Animation easeInOut(double d) { return {Kind::EaseInOut, d}; }
  static Animation spring(double response = 0.5, double dampingFraction = 0.825,
                          double blendDuration = 0) {
    Animation a;
    a.kind = Kind::Spring;
    a.response = response;
    a.dampingFraction = dampingFraction;
    a.blendDuration = std::max(0.0, blendDuration);
    return a;
  }

  double progress(double elapsed) const;
  // True once the curve has settled (springs: within 0.001 of rest and nearly still).
  bool isFinished(double elapsed) const;
  bool operator==(const Animation&) const = default;
};

// Runs `body`; state changes made inside it animate with `animation` on the next update of every
// host they invalidate.
void withAnimation(std::optional<Animation> animation, const std::function<void()>& body);
// The animation of the innermost withAnimation on this thread, if any.
std::optional<Animation> currentTransactionAnimation();

}  // namespace kestro::ui
