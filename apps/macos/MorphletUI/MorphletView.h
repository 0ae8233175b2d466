#pragma once

// The avatar view: a small round creature whose shape and colours follow from a seed string, so
// the same seed always draws the same avatar.

#include <cstdint>
#include <optional>
#include <string>

#include "MorphletCore/MorphletExpression.h"
#include "Platform/UI/View.h"

namespace morphlet {

enum class MorphletAnimation { none, hover, always };

struct MorphletView {
  std::string seed;
  std::optional<double> hue;  // degrees; from the seed when absent
  double size = 32;           // points, the side of the square it fills
  bool background = false;    // a tinted squircle behind the body
  MorphletAnimation animation = MorphletAnimation::none;
  std::optional<MorphletExpression> expression;
  bool pointerGaze = false;
  std::optional<std::string> accessibilityLabel;

  // The traits drawn, all derived from the seed (and the hue when given).
  struct Traits {
    double hue;         // 0...360
    double squash;      // body height over width, 0.78...0.98
    double eyeSpacing;  // fraction of the body width between the eye centres
    double eyeSize;     // fraction of the body width
    int antennae;       // 0, 1 or 2
  };
  static std::uint64_t seedHash(const std::string& seed);
  Traits traits() const;

  kestro::ui::View body() const;
  operator kestro::ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace morphlet
