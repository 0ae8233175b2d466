#pragma once

// What the avatar view keeps between its values: the pointer, the running transitions, and the
// handlers that change them. Plain logic on an explicit clock, so it is tested without a window.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "MorphletCore/MorphletRender.h"
#include "MorphletUI/MorphletDrawing.h"
#include "MorphletUI/MorphletPaletteTransition.h"

namespace morphlet {

class MorphletViewState : public std::enable_shared_from_this<MorphletViewState> {
 public:
  // What the view value that drives the state holds.
  struct Context {
    const MorphletModel* model;
    bool reduceMotion = false;
    bool tracksPointerGaze = false;
  };
  struct Frame {
    MorphletLayout layout;
    MorphletAffineTransform body;
    std::vector<MorphletAffineTransform> eyes;
    MorphletPalette palette;
  };

  MorphletPointerInteraction pointerInteraction;
  std::optional<MorphletHoverTransition> hoverTransition;
  std::optional<MorphletPoseTransition> poseTransition;
  std::optional<MorphletPaletteTransition> paletteTransition;
  // Called after a handler or a clean-up task changed the state.
  std::function<void()> changed;

  bool isPaused(const Context& c) const;
  bool expressionKeepsMoving(const Context& c) const;
  MorphletMotionState motionState(const Context& c, double t) const;
  MorphletPalette displayedPalette(const Context& c, double t) const;
  Frame frame(const Context& c, double t, bool animating) const;

  // A pointer at `location` (the view's own coordinates), or the end of hovering.
  void handleHover(const Context& c, std::optional<MorphletPoint> location, double now);
  void expressionChanged(const Context& c, MorphletExpression old, MorphletExpression now_, double now);

 private:
  MorphletMotionInput input(const Context& c) const;
  // Runs `check` on the main queue after `delay` seconds, while this state still exists.
  void cleanUpAfter(double delay, std::function<void(MorphletViewState&)> check);
};

}  // namespace morphlet
