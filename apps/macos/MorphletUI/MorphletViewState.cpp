#include "MorphletUI/MorphletViewState.h"

#include <algorithm>

#include "Platform/Foundation/Dispatch.h"

namespace morphlet {
namespace {

MorphletExpression shownExpression(const MorphletModel& m) {
  return m.configuration.expression.value_or(MorphletExpression::idle);
}

std::vector<double> eyeLeans(const MorphletModel& m) {
  std::vector<double> out;
  for (const auto& e : m.layout.eyes) out.push_back(e.rotation);
  return out;
}

}  // namespace

bool MorphletViewState::expressionKeepsMoving(const Context& c) const {
  const MorphletPose& p = pose(shownExpression(*c.model));
  if (c.model->configuration.animation == MorphletAnimation::always ||
      pointerInteraction.supportsHover)
    return p.shake != 0 || p.rock != 0;
  return p.rock != 0;
}

bool MorphletViewState::isPaused(const Context& c) const {
  if (c.reduceMotion) return true;
  switch (c.model->configuration.animation) {
    case MorphletAnimation::none:
      return true;
    case MorphletAnimation::always:
      return false;
    case MorphletAnimation::hover:
      break;
  }
  if (pointerInteraction.isHovered || hoverTransition || poseTransition || pointerInteraction.gaze)
    return false;
  return !expressionKeepsMoving(c);
}

MorphletMotionInput MorphletViewState::input(const Context& c) const {
  MorphletMotionInput in;
  in.animation = c.model->configuration.animation;
  in.isHovered = pointerInteraction.isHovered;
  in.supportsHover = pointerInteraction.supportsHover;
  in.reduceMotion = c.reduceMotion;
  in.expression = shownExpression(*c.model);
  in.poseTransition = poseTransition;
  in.hoverTransition = hoverTransition;
  in.gaze = pointerInteraction.gaze;
  in.eyeLeans = eyeLeans(*c.model);
  in.poseIsBaked = false;
  in.playbackRate = 1;
  return in;
}

MorphletMotionState MorphletViewState::motionState(const Context& c, double t) const {
  return MorphletMotion::sample(t, c.model->motion, input(c));
}

MorphletPalette MorphletViewState::displayedPalette(const Context& c, double t) const {
  return paletteTransition ? paletteTransition->palette(t) : c.model->palette;
}

MorphletViewState::Frame MorphletViewState::frame(const Context& c, double t, bool animating) const {
  const MorphletModel& m = *c.model;
  if (!animating) {
    return {m.displayLayout,
            MorphletAffineTransform::translation(0, m.displayLayout.expressionBodyOffsetY),
            {},
            m.palette};
  }
  MorphletFrameTransforms transforms = motionTransforms(motionState(c, t), m.layout);
  return {m.layout, transforms.body, std::move(transforms.eyes), displayedPalette(c, t)};
}

void MorphletViewState::handleHover(const Context& c, std::optional<MorphletPoint> location,
                                    double now) {
  const MorphletMotionState state = motionState(c, now);
  const bool wasHovered = pointerInteraction.isHovered;
  const MorphletAnimation animation = c.model->configuration.animation;
  const bool tracking = c.tracksPointerGaze && animation != MorphletAnimation::none;
  MorphletPointerInteraction next = pointerInteraction;
  MorphletPoint target = MorphletPoint::zero;
  if (location) {
    next.supportsHover = true;
    next.isHovered = true;
    const double size = c.model->configuration.size;
    target = gazeTarget(*location, size, size, 1.2);
  } else {
    next.isHovered = false;
  }
  next.gaze = tracking ? std::optional(MorphletGaze{target, state.gazeOffset, MorphletPoint::zero,
                                                    now, 1.2, 120, 14})
                       : std::nullopt;
  pointerInteraction = next;

  if (animation != MorphletAnimation::none && next.isHovered != wasHovered) {
    hoverTransition = MorphletHoverTransition{
        now, state.amplitude, std::clamp((state.body.hoverScale - 1) / 0.04, 0.0, 1.0)};
    cleanUpAfter(0.42, [now](MorphletViewState& s) {
      if (s.hoverTransition && s.hoverTransition->startedAt == now) s.hoverTransition.reset();
    });
  }
  if (!location && pointerInteraction.gaze) {
    const double started = pointerInteraction.gaze->startedAt;
    cleanUpAfter(1.0, [started](MorphletViewState& s) {
      if (!s.pointerInteraction.isHovered && s.pointerInteraction.gaze &&
          s.pointerInteraction.gaze->startedAt == started)
        s.pointerInteraction.gaze.reset();
    });
  }
  if (changed) changed();
}

void MorphletViewState::expressionChanged(const Context& c, MorphletExpression old,
                                          MorphletExpression now_, double now) {
  const MorphletModel& m = *c.model;
  if (m.configuration.animation == MorphletAnimation::none || old == now_) return;
  MorphletPose from = pose(old);
  if (poseTransition) {
    MorphletMotionInput in;
    in.animation = MorphletAnimation::none;
    in.supportsHover = true;
    in.expression = old;
    in.poseTransition = poseTransition;
    in.eyeLeans = eyeLeans(m);
    in.playbackRate = 1;
    from = MorphletMotion::sample(now, m.motion, in).pose;
  }
  poseTransition = MorphletPoseTransition(from, pose(now_), now);
  const MorphletPalette fromPalette =
      paletteTransition ? paletteTransition->palette(now) : applyingTint(old, m.basePalette);
  paletteTransition = MorphletPaletteTransition{fromPalette, applyingTint(now_, m.basePalette), now,
                                                now_ == MorphletExpression::idle ? 0.4 : 0.3};
  cleanUpAfter(0.42, [now](MorphletViewState& s) {
    if (s.poseTransition && s.poseTransition->startedAt == now) {
      s.poseTransition.reset();
      s.paletteTransition.reset();
    }
  });
  if (changed) changed();
}

void MorphletViewState::cleanUpAfter(double delay, std::function<void(MorphletViewState&)> check) {
  // A weak handle: the view may be gone when the task runs, and then there is nothing to clear.
  std::weak_ptr<MorphletViewState> weak = weak_from_this();
  kestro::mainQueue().asyncAfter(kestro::seconds(delay), [weak, check = std::move(check)] {
    auto self = weak.lock();
    if (!self) return;
    check(*self);
    if (self->changed) self->changed();
  });
}

}  // namespace morphlet
