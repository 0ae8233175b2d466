#pragma once

// The avatar view: a small creature generated from a seed string, always the same for the same
// seed, that breathes, bobs, blinks, glances, follows the pointer, reacts when the pointer rests
// on it and changes smoothly between expressions.

#include <optional>
#include <string>

#include "MorphletCore/MorphletConfiguration.h"
#include "MorphletCore/MorphletRender.h"
#include "Platform/UI/View.h"

namespace morphlet {

struct MorphletView {
  // The caller's options, as the application sets them; the configuration is built from them
  // when the view is shown.
  std::string seed;
  std::optional<double> hue;  // degrees; from the seed when absent
  double size = 32;           // points, the side of the square it fills
  bool background = false;    // the squircle backdrop (or the shape given to the initialiser)
  MorphletAnimation animation = MorphletAnimation::none;
  std::optional<MorphletExpression> expression;
  bool pointerGaze = false;
  std::optional<std::string> accessibilityLabel;

  MorphletView() = default;
  MorphletView(std::string seed, std::optional<double> hue, double size = 32,
               bool background = false, MorphletAnimation animation = MorphletAnimation::none,
               std::optional<MorphletExpression> expression = std::nullopt,
               bool pointerGaze = false, std::optional<std::string> accessibilityLabel = std::nullopt);
  MorphletView(std::string seed, std::optional<double> hue, double size,
               std::optional<MorphletBackdropShape> backdrop, MorphletAnimation animation,
               std::optional<MorphletExpression> expression, bool pointerGaze,
               std::optional<std::string> accessibilityLabel);
  MorphletView(MorphletConfiguration configuration, bool pointerGaze,
               std::optional<std::string> accessibilityLabel);

  MorphletConfiguration configuration() const;
  // The label argument, else the configuration's title, else "Morphlet for " and the seed.
  std::string resolvedAccessibilityLabel() const;
  bool tracksPointerGaze() const { return pointerGaze; }
  MorphletModel model() const;

  kestro::ui::View body() const;
  operator kestro::ui::View() const { return body(); }  // NOLINT: a view value

 private:
  // The fields no option names: tone, traits, normalisation, contrast, palette, title, and the
  // backdrop shape that `background` switches on.
  MorphletConfiguration rest_ = defaults();
  static MorphletConfiguration defaults();
};

}  // namespace morphlet
