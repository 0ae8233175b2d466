#include "MorphletCore/MorphletMotion.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "MorphletCore/MorphletRender.h"

namespace morphlet {

using kestro::json::required;

namespace {

double easeInOut(double p) {
  return MorphletMotion::timingCurve(0.42, 0, 0.58, 1, p);
}
double easeOut(double p) {
  return MorphletMotion::timingCurve(0, 0, 0.58, 1, p);
}
double easeIn(double p) {
  return MorphletMotion::timingCurve(0.42, 0, 1, 1, p);
}
double reactionCurve(double p) {
  return MorphletMotion::timingCurve(0.23, 1, 0.32, 1, p);
}
double poseCurve(double p) {
  return MorphletMotion::timingCurve(0.45, 0.05, 0.5, 1, p);
}

// x - floor(x), in floating point so that no huge time overflows an integer.
double fraction(double x) {
  return x - std::floor(x);
}

// Rises 0 to 1 over `half` ms, falls back over the next `half`. The parity of the cycle count
// comes from fmod, never from a 64-bit conversion.
double wave(double tauMs, double phase, double half) {
  const double x = (tauMs - phase) / half;
  const double k = std::floor(x);
  const double f = x - k;
  const bool odd = std::fmod(std::abs(k), 2.0) == 1.0;
  return easeInOut(odd ? 1 - f : f);
}

struct Keyframe {
  double fraction;
  int look;
};
constexpr std::array<Keyframe, 13> kGlances = {{{0, 0},
                                                {0.15, 0},
                                                {0.165, 1},
                                                {0.31, 1},
                                                {0.325, 2},
                                                {0.47, 2},
                                                {0.485, 3},
                                                {0.63, 3},
                                                {0.645, 4},
                                                {0.79, 4},
                                                {0.805, 5},
                                                {0.985, 5},
                                                {1.0, 0}}};

struct Look {
  double dx, dy, cx, ca, cy, cr;
};
constexpr std::array<Look, 6> kLooks = {{{0, 0, 0, 0, 0, 0},
                                         {-0.8, -0.9, 0.0176, 0.008, 0.027, 0.648},
                                         {1.0, 0.1, 0.022, -0.01, 0.003, 0.09},
                                         {-0.15, 0.85, 0.0033, 0.0015, 0.0255, -0.115},
                                         {0.75, -0.8, 0.0165, -0.0075, 0.024, -0.54},
                                         {-1.0, -0.15, 0.022, 0.01, 0.0045, 0.135}}};

struct ShakeKey {
  double fraction, x, y;
};
constexpr std::array<ShakeKey, 5> kShake = {{{0, 0.62, -0.34},
                                             {0.25, -0.7, 0.22},
                                             {0.5, 0.38, 0.66},
                                             {0.75, -0.44, -0.6},
                                             {1.0, 0.62, -0.34}}};

// The values a look gives: offset, then per eye (wrapScaleX, wrapScaleY, wrapRotation).
struct Glance {
  MorphletPoint offset;
  double wrapX[2] = {1, 1}, wrapY[2] = {1, 1}, wrapR[2] = {0, 0};
};

Glance lookValues(int look, double A, const MorphletMotionParameters& m) {
  const Look& L = kLooks[std::size_t(look)];
  Glance g;
  g.offset = {A * L.dx * m.lookX, A * L.dy * m.lookY};
  g.wrapX[0] = 1 - A * L.cx * m.lookXMagnitude - A * L.ca * m.lookX;
  g.wrapX[1] = 1 - A * L.cx * m.lookXMagnitude + A * L.ca * m.lookX;
  g.wrapY[0] = g.wrapY[1] = 1 - A * L.cy * m.lookYMagnitude;
  g.wrapR[0] = -A * L.cr * m.lookX * m.lookY;
  g.wrapR[1] = A * L.cr * m.lookX * m.lookY;
  return g;
}

double lerp(double a, double b, double k) {
  return a + (b - a) * k;
}

Glance glance(double tauMs, double A, const MorphletMotionParameters& m) {
  const double L = std::max(double(m.saccadeDurationMilliseconds), 1.0);
  const double f = fraction((tauMs - double(m.saccadePhaseMilliseconds)) / L);
  std::size_t i = 1;
  while (i < kGlances.size() - 1 && kGlances[i].fraction < f) ++i;
  const Keyframe &a = kGlances[i - 1], &b = kGlances[i];
  if (a.look == b.look) return lookValues(a.look, A, m);
  const double k = b.fraction == a.fraction ? 0 : (f - a.fraction) / (b.fraction - a.fraction);
  const Glance ga = lookValues(a.look, A, m), gb = lookValues(b.look, A, m);
  Glance g;
  g.offset = {lerp(ga.offset.x, gb.offset.x, k), lerp(ga.offset.y, gb.offset.y, k)};
  for (int e = 0; e < 2; ++e) {
    g.wrapX[e] = lerp(ga.wrapX[e], gb.wrapX[e], k);
    g.wrapY[e] = lerp(ga.wrapY[e], gb.wrapY[e], k);
    g.wrapR[e] = lerp(ga.wrapR[e], gb.wrapR[e], k);
  }
  return g;
}

MorphletPoint shake(double tauMs, double amount) {
  const double f = fraction(tauMs / 112);
  std::size_t i = 1;
  while (i < kShake.size() - 1 && kShake[i].fraction < f) ++i;
  const ShakeKey &a = kShake[i - 1], &b = kShake[i];
  const double k = (f - a.fraction) / (b.fraction - a.fraction);
  return {lerp(a.x, b.x, k) * amount, lerp(a.y, b.y, k) * amount};
}

double blink(double tauMs, double A, const MorphletMotionParameters& m) {
  const double B = std::max(double(m.blinkDurationMilliseconds), 1.0);
  const double f = fraction((tauMs - double(m.blinkPhaseMilliseconds)) / B);
  const double closed = 1 - 0.92 * A;
  if (f <= 0.972) return 1;
  if (f <= 0.986) return 1 + (closed - 1) * easeIn((f - 0.972) / 0.014);
  return closed + (1 - closed) * easeOut((f - 0.986) / 0.014);
}

double rock(double tauMs) {
  const double f = fraction(tauMs / 900);
  return f <= 0.5 ? 1 - 2 * easeInOut(2 * f) : 2 * easeInOut(2 * f - 1) - 1;
}

double springAxis(double target, double initial, double v, double k, double c, double dt) {
  const double w = std::sqrt(k), g = c / 2, D = initial - target;
  if (std::abs(g - w) < 1e-12) return target + std::exp(-w * dt) * (D + (v + w * D) * dt);
  if (g < w) {
    const double wd = std::sqrt(k - g * g);
    return target + std::exp(-g * dt) * (D * std::cos(wd * dt) + ((v + g * D) / wd) * std::sin(wd * dt));
  }
  const double q = std::sqrt(g * g - k), r1 = -g + q, r2 = -g - q;
  const double C1 = (v - r2 * D) / (r1 - r2), C2 = D - C1;
  return target + C1 * std::exp(r1 * dt) + C2 * std::exp(r2 * dt);
}

MorphletPoint gazeOffset(double t, const MorphletGaze& gz) {
  MorphletPoint target = gz.target;
  const double len = std::hypot(target.x, target.y);
  if (gz.maximumOffset <= 0) {
    target = MorphletPoint::zero;
  } else if (len > gz.maximumOffset) {
    target = {target.x / len * gz.maximumOffset, target.y / len * gz.maximumOffset};
  }
  const double k = gz.stiffness, c = std::max(gz.damping, 0.0);
  if (k <= 0) return target;
  const double dt = std::max(0.0, t - gz.startedAt);
  return {springAxis(target.x, gz.initial.x, gz.initialVelocity.x, k, c, dt),
          springAxis(target.y, gz.initial.y, gz.initialVelocity.y, k, c, dt)};
}

double clampedProgress(double elapsed, double duration) {
  return std::clamp(elapsed / duration, 0.0, 1.0);
}

}  // namespace

double MorphletMotion::timingCurve(double x1, double y1, double x2, double y2, double progress) {
  const double p = std::clamp(progress, 0.0, 1.0);
  if (p == 0 || p == 1) return p;
  auto bez = [](double a, double b, double s) {
    const double u = 1 - s;
    return 3 * s * u * u * a + 3 * s * s * u * b + s * s * s;
  };
  double s = p, lo = 0, hi = 1;
  for (int i = 0; i < 16; ++i) {
    const double x = bez(x1, x2, s);
    if (std::abs(x - p) < 1e-12) break;
    (x < p ? lo : hi) = s;
    s = (lo + hi) / 2;
  }
  return bez(y1, y2, s);
}

MorphletMotionState MorphletMotion::sample(double t, const MorphletMotionParameters& m,
                                           const MorphletMotionInput& in) {
  if (!std::isfinite(t)) {
    MorphletMotionInput still = in;
    still.reduceMotion = true;
    return sample(0, m, still);
  }
  const double r = in.playbackRate > 0.000001 ? in.playbackRate : 0.000001;
  const double tauMs = 1000 * (t / r);
  const bool hoverCapable = in.animation == MorphletAnimation::hover && in.supportsHover;
  const double T = in.isHovered ? 1 : 0;

  // Amplitude.
  double A = 0;
  if (in.reduceMotion || in.animation == MorphletAnimation::none) {
    A = 0;
  } else if (in.animation == MorphletAnimation::always) {
    A = 1;
  } else if (!in.supportsHover) {
    A = 0;
  } else if (in.amplitudeOverride) {
    A = std::clamp(*in.amplitudeOverride, 0.0, 1.0);
    if (!(A > 0)) A = 0;
  } else if (!in.hoverTransition) {
    A = T;
  } else {
    const double a0 = in.hoverTransition->amplitudeAtStart;
    A = a0 + (T - a0) * easeOut(clampedProgress(t - in.hoverTransition->startedAt, 0.4 * r));
  }

  // Hover reaction.
  double R = 0;
  if (!(in.reduceMotion || in.animation == MorphletAnimation::none || !in.supportsHover)) {
    if (!in.hoverTransition) {
      R = T;
    } else {
      const double d = in.isHovered ? 0.22 : 0.16;
      const double p = (t - in.hoverTransition->startedAt) / (d * r);
      const double e = p <= 0 ? 0 : p >= 1 ? 1 : reactionCurve(p);
      const double r0 = in.hoverTransition->reactionAtStart;
      R = r0 + (T - r0) * e;
    }
  }

  // Pose.
  MorphletPose P = pose(in.expression);
  if (!in.reduceMotion && in.poseTransition) {
    const auto& tr = *in.poseTransition;
    const bool toIdentity = tr.to == MorphletPose::identity;
    const double p = clampedProgress(t - tr.startedAt, (toIdentity ? 0.4 : 0.3) * r);
    P = tr.from.interpolated(tr.to, toIdentity ? easeInOut(p) : poseCurve(p));
  }

  const bool animated =
      !in.reduceMotion && (in.animation == MorphletAnimation::always || hoverCapable);
  const bool rocking = P.rock != 0 && !in.reduceMotion && in.animation != MorphletAnimation::none;

  double breath = 0, bob = 0, blinkY = 1;
  MorphletPoint shakeOffset, gaze;
  Glance g;
  if (animated) {
    breath = wave(tauMs, double(m.breathingPhaseMilliseconds), 2800);
    bob = wave(tauMs, double(m.bobPhaseMilliseconds), 3400);
    if (P.shake != 0) shakeOffset = shake(tauMs, P.shake);
    g = glance(tauMs, A, m);
    blinkY = blink(tauMs, A, m);
    if (in.gaze) gaze = gazeOffset(t, *in.gaze);
  }
  const double rho = rocking ? rock(tauMs) : 1;

  MorphletMotionState s;
  s.amplitude = A;
  s.pose = P;
  s.body.hoverScale = 1 + 0.04 * R;
  s.body.hoverOffsetY = -1.5 * R;
  s.body.breatheScaleX = 1 + 0.022 * A * breath;
  s.body.breatheScaleY = 1 - 0.018 * A * breath;
  s.body.bobOffsetY = -1.1 * A * bob;
  s.body.expressionOffsetY = in.poseIsBaked ? 0 : P.bdy;
  s.body.shakeOffset = shakeOffset;
  s.saccadeOffset = g.offset;
  s.gazeOffset = gaze;
  s.rockPhase = rho;

  const double lean0 = in.eyeLeans.size() > 0 ? in.eyeLeans[0] : 0;
  const double lean1 = in.eyeLeans.size() > 1 ? in.eyeLeans[1] : 0;
  const double w0 = ((1 - rho) / 2) * P.rock, w1 = (1 - P.rock) + ((1 + rho) / 2) * P.rock;
  s.eyes.resize(2);
  for (int e = 0; e < 2; ++e) {
    MorphletEyeMotionState& x = s.eyes[std::size_t(e)];
    x.blinkScaleY = blinkY;
    x.wrapScaleX = g.wrapX[e];
    x.wrapScaleY = g.wrapY[e];
    x.wrapRotationDegrees = g.wrapR[e];
  }
  MorphletEyeMotionState &e0 = s.eyes[0], &e1 = s.eyes[1];
  if (in.poseIsBaked) {
    e0.poseOffset = {0, P.edy2 * w0};
    e1.poseOffset = {0, P.edy2 * (w1 - 1)};
  } else {
    e0.poseOffset = {-P.edx, P.edy + P.edy2 * w0};
    e1.poseOffset = {P.edx, P.edy + P.edy2 * w1};
    e0.poseScaleX = P.esx;
    e0.poseScaleY = P.esy;
    e1.poseScaleX = P.esx + P.esx2;
    e1.poseScaleY = P.esy + P.esy2;
    e0.poseRotationDegrees = -P.tilt - lean0 * P.lock;
    e1.poseRotationDegrees = P.tilt + P.tilt2 - lean1 * P.lock;
  }
  return s;
}

MorphletMotionState MorphletMotion::sample(double t, const MorphletModel& model, bool isHovered,
                                           bool supportsHover, bool reduceMotion,
                                           const std::optional<MorphletGaze>& gaze,
                                           double playbackRate) {
  MorphletMotionInput in;
  in.animation = model.configuration.animation;
  in.isHovered = isHovered;
  in.supportsHover = supportsHover;
  in.reduceMotion = reduceMotion;
  in.expression = model.configuration.expression.value_or(MorphletExpression::idle);
  in.gaze = gaze;
  for (const auto& e : model.layout.eyes) in.eyeLeans.push_back(e.rotation);
  in.poseIsBaked = false;
  in.playbackRate = playbackRate;
  return sample(t, model.motion, in);
}

MorphletMotionState MorphletMotion::staticState(MorphletExpression expression,
                                                const std::vector<double>& eyeLeans) {
  MorphletMotionInput in;
  in.animation = MorphletAnimation::none;
  in.supportsHover = true;
  in.reduceMotion = true;
  in.expression = expression;
  in.eyeLeans = eyeLeans;
  in.playbackRate = 1;
  return sample(0, MorphletMotionParameters{}, in);
}

// Records ------------------------------------------------------------------------------------

void MorphletBodyMotionState::hash(Hasher& h) const {
  for (double v : {hoverScale, hoverOffsetY, breatheScaleX, breatheScaleY, bobOffsetY,
                   expressionOffsetY})
    h.add(v);
  shakeOffset.hash(h);
}
Json MorphletBodyMotionState::toJson() const {
  return Json{{"hoverScale", hoverScale},       {"hoverOffsetY", hoverOffsetY},
              {"breatheScaleX", breatheScaleX}, {"breatheScaleY", breatheScaleY},
              {"bobOffsetY", bobOffsetY},       {"expressionOffsetY", expressionOffsetY},
              {"shakeOffset", shakeOffset.toJson()}};
}
MorphletBodyMotionState MorphletBodyMotionState::decode(const Json& v) {
  return {required<double>(v, "hoverScale"),    required<double>(v, "hoverOffsetY"),
          required<double>(v, "breatheScaleX"), required<double>(v, "breatheScaleY"),
          required<double>(v, "bobOffsetY"),    required<double>(v, "expressionOffsetY"),
          required<MorphletPoint>(v, "shakeOffset")};
}

void MorphletEyeMotionState::hash(Hasher& h) const {
  poseOffset.hash(h);
  for (double v : {poseScaleX, poseScaleY, poseRotationDegrees, blinkScaleY, wrapScaleX,
                   wrapScaleY, wrapRotationDegrees})
    h.add(v);
}
Json MorphletEyeMotionState::toJson() const {
  return Json{{"poseOffset", poseOffset.toJson()},
              {"poseScaleX", poseScaleX},
              {"poseScaleY", poseScaleY},
              {"poseRotationDegrees", poseRotationDegrees},
              {"blinkScaleY", blinkScaleY},
              {"wrapScaleX", wrapScaleX},
              {"wrapScaleY", wrapScaleY},
              {"wrapRotationDegrees", wrapRotationDegrees}};
}
MorphletEyeMotionState MorphletEyeMotionState::decode(const Json& v) {
  return {required<MorphletPoint>(v, "poseOffset"), required<double>(v, "poseScaleX"),
          required<double>(v, "poseScaleY"),        required<double>(v, "poseRotationDegrees"),
          required<double>(v, "blinkScaleY"),       required<double>(v, "wrapScaleX"),
          required<double>(v, "wrapScaleY"),       required<double>(v, "wrapRotationDegrees")};
}

void MorphletMotionState::hash(Hasher& h) const {
  h.add(amplitude);
  pose.hash(h);
  body.hash(h);
  hashAll(h, eyes);
  saccadeOffset.hash(h);
  gazeOffset.hash(h);
  h.add(rockPhase);
}
Json MorphletMotionState::toJson() const {
  return Json{{"amplitude", amplitude},
              {"pose", pose.toJson()},
              {"body", body.toJson()},
              {"eyes", jsonArray(eyes)},
              {"saccadeOffset", saccadeOffset.toJson()},
              {"gazeOffset", gazeOffset.toJson()},
              {"rockPhase", rockPhase}};
}
MorphletMotionState MorphletMotionState::decode(const Json& v) {
  return {required<double>(v, "amplitude"),
          required<MorphletPose>(v, "pose"),
          required<MorphletBodyMotionState>(v, "body"),
          required<std::vector<MorphletEyeMotionState>>(v, "eyes"),
          required<MorphletPoint>(v, "saccadeOffset"),
          required<MorphletPoint>(v, "gazeOffset"),
          required<double>(v, "rockPhase")};
}

}  // namespace morphlet
