#pragma once

// Motion as closed-form functions of the clock: breathing, bob, blinks, glances, shake, rock,
// the hover reaction, pose transitions and the gaze spring, evaluated afresh for every frame.

#include <optional>
#include <vector>

#include "MorphletCore/MorphletMotionParameters.h"

namespace morphlet {

struct MorphletModel;

struct MorphletBodyMotionState {
  double hoverScale = 1, hoverOffsetY = 0, breatheScaleX = 1, breatheScaleY = 1, bobOffsetY = 0,
         expressionOffsetY = 0;
  MorphletPoint shakeOffset;

  bool operator==(const MorphletBodyMotionState&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletBodyMotionState decode(const Json& v);
};

struct MorphletEyeMotionState {
  MorphletPoint poseOffset;
  double poseScaleX = 1, poseScaleY = 1, poseRotationDegrees = 0, blinkScaleY = 1,
         wrapScaleX = 1, wrapScaleY = 1, wrapRotationDegrees = 0;

  bool operator==(const MorphletEyeMotionState&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletEyeMotionState decode(const Json& v);
};

struct MorphletMotionState {
  double amplitude = 0;
  MorphletPose pose;
  MorphletBodyMotionState body;
  std::vector<MorphletEyeMotionState> eyes;  // always two
  MorphletPoint saccadeOffset;
  MorphletPoint gazeOffset;
  double rockPhase = 1;

  MorphletPoint combinedEyeGroupOffset() const {
    return {saccadeOffset.x + gazeOffset.x, saccadeOffset.y + gazeOffset.y};
  }
  bool operator==(const MorphletMotionState&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletMotionState decode(const Json& v);
};

struct MorphletMotion {
  MorphletMotion() = delete;

  // t in seconds on the clock of every startedAt of the input. A time that is not finite gives
  // the still state of the input's expression.
  static MorphletMotionState sample(double t, const MorphletMotionParameters& parameters,
                                    const MorphletMotionInput& input);
  // For a whole model: its animation, expression (idle when none) and base-layout eye leans.
  static MorphletMotionState sample(double t, const MorphletModel& model, bool isHovered,
                                    bool supportsHover, bool reduceMotion,
                                    const std::optional<MorphletGaze>& gaze, double playbackRate);
  static MorphletMotionState staticState(MorphletExpression expression,
                                         const std::vector<double>& eyeLeans);

  // The timing curve through (x1, y1) and (x2, y2), solved by at most 16 bisection steps.
  static double timingCurve(double x1, double y1, double x2, double y2, double progress);
};

}  // namespace morphlet
