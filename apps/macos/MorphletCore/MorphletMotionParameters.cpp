#include "MorphletCore/MorphletMotionParameters.h"

#include <cmath>

namespace morphlet {

using kestro::json::optional;
using kestro::json::required;

namespace {

std::int64_t halfUp(double x) {
  return std::int64_t(std::floor(x + 0.5));
}
double hundredths(double x) {
  return std::floor(100 * x + 0.5) / 100;
}

template <typename T>
void hashOptional(Hasher& h, const std::optional<T>& v) {
  h.add(v.has_value());
  if (v) {
    if constexpr (std::is_same_v<T, double>) h.add(*v);
    else v->hash(h);
  }
}

template <typename T>
void putRecord(Json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = v->toJson();
}

}  // namespace

MorphletMotionParameters MorphletMotionParameters::resolve(const MorphletTraits& t) {
  MorphletMotionParameters p;
  p.blinkDurationMilliseconds = halfUp(3500 + 3000 * t.value("motion.blink"));
  p.saccadeDurationMilliseconds = halfUp(4200 + 3400 * t.value("motion.saccade"));
  p.breathingPhaseMilliseconds = -halfUp(2800 * t.value("motion.phase"));
  p.bobPhaseMilliseconds = -halfUp(3400 * t.value("motion.bob"));
  p.blinkPhaseMilliseconds =
      -halfUp(t.value("motion.blinkPhase") * double(p.blinkDurationMilliseconds));
  p.saccadePhaseMilliseconds =
      -halfUp(t.value("motion.saccadePhase") * double(p.saccadeDurationMilliseconds));
  const double vx = 1.0 + t.value("motion.lookX") * (2.2 - 1.0);
  p.lookXMagnitude = hundredths(vx);
  p.lookX = hundredths(t.value("motion.lookXFlip") < 0.5 ? -vx : vx);
  const double vy = 0.8 + t.value("motion.lookY") * (1.7 - 0.8);
  p.lookYMagnitude = hundredths(vy);
  p.lookY = hundredths(t.value("motion.lookYFlip") < 0.5 ? -vy : vy);
  return p;
}

void MorphletMotionParameters::hash(Hasher& h) const {
  h.add(breathingPhaseMilliseconds);
  h.add(bobPhaseMilliseconds);
  h.add(blinkDurationMilliseconds);
  h.add(blinkPhaseMilliseconds);
  for (double v : {lookX, lookXMagnitude, lookY, lookYMagnitude}) h.add(v);
  h.add(saccadeDurationMilliseconds);
  h.add(saccadePhaseMilliseconds);
}

Json MorphletMotionParameters::toJson() const {
  return Json{{"breathingPhaseMilliseconds", breathingPhaseMilliseconds},
              {"bobPhaseMilliseconds", bobPhaseMilliseconds},
              {"blinkDurationMilliseconds", blinkDurationMilliseconds},
              {"blinkPhaseMilliseconds", blinkPhaseMilliseconds},
              {"lookX", lookX},
              {"lookXMagnitude", lookXMagnitude},
              {"lookY", lookY},
              {"lookYMagnitude", lookYMagnitude},
              {"saccadeDurationMilliseconds", saccadeDurationMilliseconds},
              {"saccadePhaseMilliseconds", saccadePhaseMilliseconds}};
}

MorphletMotionParameters MorphletMotionParameters::decode(const Json& v) {
  return {required<std::int64_t>(v, "breathingPhaseMilliseconds"),
          required<std::int64_t>(v, "bobPhaseMilliseconds"),
          required<std::int64_t>(v, "blinkDurationMilliseconds"),
          required<std::int64_t>(v, "blinkPhaseMilliseconds"),
          required<double>(v, "lookX"),
          required<double>(v, "lookXMagnitude"),
          required<double>(v, "lookY"),
          required<double>(v, "lookYMagnitude"),
          required<std::int64_t>(v, "saccadeDurationMilliseconds"),
          required<std::int64_t>(v, "saccadePhaseMilliseconds")};
}

void MorphletPoseTransition::hash(Hasher& h) const {
  from.hash(h);
  to.hash(h);
  h.add(startedAt);
}
Json MorphletPoseTransition::toJson() const {
  return Json{{"from", from.toJson()}, {"to", to.toJson()}, {"startedAt", startedAt}};
}
MorphletPoseTransition MorphletPoseTransition::decode(const Json& v) {
  return {required<MorphletPose>(v, "from"), required<MorphletPose>(v, "to"),
          required<double>(v, "startedAt")};
}

void MorphletHoverTransition::hash(Hasher& h) const {
  for (double x : {startedAt, amplitudeAtStart, reactionAtStart}) h.add(x);
}
Json MorphletHoverTransition::toJson() const {
  return Json{{"startedAt", startedAt},
              {"amplitudeAtStart", amplitudeAtStart},
              {"reactionAtStart", reactionAtStart}};
}
MorphletHoverTransition MorphletHoverTransition::decode(const Json& v) {
  return {required<double>(v, "startedAt"), required<double>(v, "amplitudeAtStart"),
          required<double>(v, "reactionAtStart")};
}

void MorphletGaze::hash(Hasher& h) const {
  target.hash(h);
  initial.hash(h);
  initialVelocity.hash(h);
  for (double x : {startedAt, maximumOffset, stiffness, damping}) h.add(x);
}
Json MorphletGaze::toJson() const {
  return Json{{"target", target.toJson()},
              {"initial", initial.toJson()},
              {"initialVelocity", initialVelocity.toJson()},
              {"startedAt", startedAt},
              {"maximumOffset", maximumOffset},
              {"stiffness", stiffness},
              {"damping", damping}};
}
MorphletGaze MorphletGaze::decode(const Json& v) {
  return {required<MorphletPoint>(v, "target"),
          required<MorphletPoint>(v, "initial"),
          required<MorphletPoint>(v, "initialVelocity"),
          required<double>(v, "startedAt"),
          required<double>(v, "maximumOffset"),
          required<double>(v, "stiffness"),
          required<double>(v, "damping")};
}

void MorphletMotionInput::hash(Hasher& h) const {
  h.add(std::int64_t(animation));
  h.add(isHovered);
  h.add(supportsHover);
  h.add(reduceMotion);
  h.add(std::int64_t(expression));
  hashOptional(h, poseTransition);
  hashOptional(h, hoverTransition);
  hashOptional(h, amplitudeOverride);
  hashOptional(h, gaze);
  h.add(std::int64_t(eyeLeans.size()));
  for (double x : eyeLeans) h.add(x);
  h.add(poseIsBaked);
  h.add(playbackRate);
}

Json MorphletMotionInput::toJson() const {
  Json o{{"animation", std::string(rawValue(animation))},
         {"isHovered", isHovered},
         {"supportsHover", supportsHover},
         {"reduceMotion", reduceMotion},
         {"expression", std::string(rawValue(expression))},
         {"eyeLeans", eyeLeans},
         {"poseIsBaked", poseIsBaked},
         {"playbackRate", playbackRate}};
  putRecord(o, "poseTransition", poseTransition);
  putRecord(o, "hoverTransition", hoverTransition);
  putOptional(o, "amplitudeOverride", amplitudeOverride);
  putRecord(o, "gaze", gaze);
  return o;
}

MorphletMotionInput MorphletMotionInput::decode(const Json& v) {
  return {rawMember<MorphletAnimation>(v, "animation", animationFromRaw),
          required<bool>(v, "isHovered"),
          required<bool>(v, "supportsHover"),
          required<bool>(v, "reduceMotion"),
          rawMember<MorphletExpression>(v, "expression", expressionFromRaw),
          optional<MorphletPoseTransition>(v, "poseTransition"),
          optional<MorphletHoverTransition>(v, "hoverTransition"),
          optional<double>(v, "amplitudeOverride"),
          optional<MorphletGaze>(v, "gaze"),
          required<std::vector<double>>(v, "eyeLeans"),
          required<bool>(v, "poseIsBaked"),
          required<double>(v, "playbackRate")};
}

}  // namespace morphlet
