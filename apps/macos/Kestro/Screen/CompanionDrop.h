#pragma once

// The cursor companion's look: its observable state, the drop outline, the drop panel's view and
// the drop that melts into the bubble's pill.

#include <memory>

#include "Platform/Foundation/Publisher.h"
#include "Platform/UI/Graphics.h"
#include "Platform/UI/View.h"

namespace kestro::ui {
class GraphicsContext;
}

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

// The drop turning into the bubble's pill: at `morph` 0 only the drop at (`dropX`, mid-height),
// at 1 only the pill of `width` by `height`, extending to the right of the drop (to its left with
// `isOnLeft`). Both are drawn into one blurred layer cut at half opacity, so that where they meet
// they fuse into one smooth shape. `width`, `height` and `morph` animate; the rest switch at once.
struct MorphingDrop {
  double width = 0, height = 0, morph = 0, dropX = 0;
  bool isOnLeft = false;

  // Draws into `gc` for a canvas of `size` with the given animated values.
  static void draw(ui::GraphicsContext& gc, ui::Size size, double width, double height,
                   double morph, double dropX, bool isOnLeft);
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: used where a view is expected
};

}  // namespace kestro
