#pragma once

// The cursor companion's look: its observable state, the drop outline and the drop panel's view.

#include <memory>

#include "Platform/Foundation/Publisher.h"
#include "Platform/UI/Graphics.h"
#include "Platform/UI/View.h"

namespace kestro {

// #FC4D71.
inline constexpr ui::Color kCompanionColor = ui::Color::rgb8(252, 77, 113);

class CompanionModel : public ObservableObject, public std::enable_shared_from_this<CompanionModel> {
 public:
  Published<double> lean{this, 0};      // degrees, clockwise on screen
  Published<double> stretch{this, 1};   // vertical scale while moving
  Published<bool> squished{this, false};
  Published<bool> isHidden{this, false};

  // Tilts with the horizontal speed and stretches with the speed; changes below 0.2 degree or
  // 0.004 are not published, so a drop at rest is not redrawn.
  void apply(double vx, double vy);
  // The click squash: on at once, released 0.09 s later.
  void squish();
};

// The drop outline, pointing up and to the left, in its design box (12.66, 8.43, 22.54, 30.86)
// mapped into the rectangle.
struct Teardrop {
  static constexpr double kMinX = 12.66, kMinY = 8.43, kWidth = 22.54, kHeight = 30.86;
  static ui::Path path(ui::Rect r);
};

// The drop of the 40-point panel, centred, tilted, stretched or squashed, with its glow.
ui::View CompanionDropView(std::shared_ptr<CompanionModel> model);

}  // namespace kestro
