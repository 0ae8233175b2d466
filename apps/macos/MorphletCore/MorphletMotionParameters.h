#pragma once

// Per-seed motion timings, and the records the per-frame evaluation takes: the running pose and
// hover transitions, the gaze spring and the input that gathers them.

#include <cstdint>
#include <optional>
#include <vector>

#include "MorphletCore/MorphletExpression.h"
#include "MorphletCore/MorphletHash.h"
#include "MorphletCore/MorphletPath.h"
#include "MorphletCore/MorphletShapes.h"

namespace morphlet {

struct MorphletMotionParameters {
  std::int64_t breathingPhaseMilliseconds = 0;
  std::int64_t bobPhaseMilliseconds = 0;
  std::int64_t blinkDurationMilliseconds = 0;
  std::int64_t blinkPhaseMilliseconds = 0;
  double lookX = 0;
  double lookXMagnitude = 0;
  double lookY = 0;
  double lookYMagnitude = 0;
  std::int64_t saccadeDurationMilliseconds = 0;
  std::int64_t saccadePhaseMilliseconds = 0;

  MorphletMotionParameters() = default;
  MorphletMotionParameters(std::int64_t breathingPhaseMilliseconds, std::int64_t bobPhaseMilliseconds,
                           std::int64_t blinkDurationMilliseconds, std::int64_t blinkPhaseMilliseconds,
                           double lookX, double lookXMagnitude, double lookY, double lookYMagnitude,
                           std::int64_t saccadeDurationMilliseconds,
                           std::int64_t saccadePhaseMilliseconds)
      : breathingPhaseMilliseconds(breathingPhaseMilliseconds),
        bobPhaseMilliseconds(bobPhaseMilliseconds),
        blinkDurationMilliseconds(blinkDurationMilliseconds),
        blinkPhaseMilliseconds(blinkPhaseMilliseconds),
        lookX(lookX),
        lookXMagnitude(lookXMagnitude),
        lookY(lookY),
        lookYMagnitude(lookYMagnitude),
        saccadeDurationMilliseconds(saccadeDurationMilliseconds),
        saccadePhaseMilliseconds(saccadePhaseMilliseconds) {}
  // The same as resolve(traits).
  explicit MorphletMotionParameters(const MorphletTraits& traits)
      : MorphletMotionParameters(resolve(traits)) {}

  static MorphletMotionParameters resolve(const MorphletTraits& traits);

  bool operator==(const MorphletMotionParameters&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletMotionParameters decode(const Json& v);
};

struct MorphletPoseTransition {
  MorphletPose from, to;
  double startedAt = 0;

  MorphletPoseTransition(MorphletPose from, MorphletPose to, double startedAt)
      : from(from), to(to), startedAt(startedAt) {}
  MorphletPoseTransition(MorphletExpression from, MorphletExpression to, double startedAt)
      : from(pose(from)), to(pose(to)), startedAt(startedAt) {}

  bool operator==(const MorphletPoseTransition&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletPoseTransition decode(const Json& v);
};

struct MorphletHoverTransition {
  double startedAt = 0, amplitudeAtStart = 0, reactionAtStart = 0;

  bool operator==(const MorphletHoverTransition&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletHoverTransition decode(const Json& v);
};

// A damped spring of unit mass that carries the eyes toward `target`.
struct MorphletGaze {
  MorphletPoint target, initial, initialVelocity;
  double startedAt = 0, maximumOffset = 0, stiffness = 0, damping = 0;

  bool operator==(const MorphletGaze&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletGaze decode(const Json& v);
};

struct MorphletMotionInput {
  MorphletAnimation animation = MorphletAnimation::none;
  bool isHovered = false;
  bool supportsHover = false;
  bool reduceMotion = false;
  MorphletExpression expression = MorphletExpression::idle;
  std::optional<MorphletPoseTransition> poseTransition;
  std::optional<MorphletHoverTransition> hoverTransition;
  std::optional<double> amplitudeOverride;
  std::optional<MorphletGaze> gaze;
  std::vector<double> eyeLeans;
  bool poseIsBaked = false;
  double playbackRate = 1;

  bool operator==(const MorphletMotionInput&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletMotionInput decode(const Json& v);
};

}  // namespace morphlet
