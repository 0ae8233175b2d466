#include "MorphletCore/MorphletMotion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "MorphletCore/MorphletGenerator.h"

namespace morphlet {
namespace {

using M = MorphletMotion;

MorphletMotionParameters flat() {
  // Phases 0; blink every 5 s; glances every 10 s with reach (2, -1).
  return {0, 0, 5000, 0, 2, 2, -1, 1, 10000, 0};
}

MorphletMotionInput always() {
  MorphletMotionInput in;
  in.animation = MorphletAnimation::always;
  in.supportsHover = true;
  in.eyeLeans = {4, -6};
  return in;
}

MorphletMotionInput hover(bool hovered, std::optional<MorphletHoverTransition> tr = std::nullopt) {
  MorphletMotionInput in = always();
  in.animation = MorphletAnimation::hover;
  in.isHovered = hovered;
  in.hoverTransition = tr;
  return in;
}

MorphletMotionInput with(MorphletMotionInput in, const std::function<void(MorphletMotionInput&)>& f) {
  f(in);
  return in;
}

MorphletGaze gaze(double stiffness, double damping, MorphletPoint target = {6, 8}) {
  return {target, {1, -2}, {0.5, 0}, 10, 5, stiffness, damping};
}

constexpr double kEps = 1e-12;

TEST(MorphletMotion, TimingCurves) {
  EXPECT_EQ(M::timingCurve(0.42, 0, 0.58, 1, 0.5), 0.5) << "symmetric curve, exact midpoint";
  EXPECT_EQ(M::timingCurve(0.42, 0, 0.58, 1, -3), 0);
  EXPECT_EQ(M::timingCurve(0.42, 0, 0.58, 1, 7), 1);
  // ease-out at 0.5: solve 3s(1-s)^2*0 + 3s^2(1-s)*0.58 + s^3 = 0.5 by hand (s ≈ 0.5767...).
  const double s = [] {
    double lo = 0, hi = 1;
    for (int i = 0; i < 200; ++i) {
      double m = (lo + hi) / 2;
      (3 * m * m * (1 - m) * 0.58 + m * m * m < 0.5 ? lo : hi) = m;
    }
    return lo;
  }();
  EXPECT_NEAR(M::timingCurve(0, 0, 0.58, 1, 0.5), 3 * s * (1 - s) * (1 - s) * 0 + 3 * s * s * (1 - s) + s * s * s, 1e-4);
}

TEST(MorphletMotion, EdgeCases) {
  const MorphletHoverTransition in0{100, 0, 0};
  struct Case {
    const char* name;
    MorphletMotionInput input;
    double t;
    std::function<void(const MorphletMotionState&)> check;
  };
  const Case cases[] = {
      {"always without hover support", with(always(), [](auto& i) { i.supportsHover = false; i.amplitudeOverride = 0.2; }), 3,
       [](const auto& s) {
         EXPECT_EQ(s.amplitude, 1);
         EXPECT_EQ(s.body.hoverScale, 1);
       }},
      {"hover override above 1", with(hover(false), [](auto& i) { i.amplitudeOverride = 1.7; }), 3,
       [](const auto& s) { EXPECT_EQ(s.amplitude, 1); }},
      {"hover override below 0", with(hover(true), [](auto& i) { i.amplitudeOverride = -0.3; }), 3,
       [](const auto& s) { EXPECT_EQ(s.amplitude, 0); }},
      {"hover in at t0", hover(true, in0), 100,
       [](const auto& s) {
         EXPECT_EQ(s.amplitude, 0);
         EXPECT_EQ(s.body.hoverScale, 1);
       }},
      {"hover in at t0 + 0.22", hover(true, in0), 100.22,
       [](const auto& s) {
         EXPECT_NEAR(s.body.hoverScale, 1.04, kEps);
         EXPECT_NEAR(s.body.hoverOffsetY, -1.5, kEps);
         EXPECT_LT(s.amplitude, 1);
       }},
      {"hover in at t0 + 0.4", hover(true, in0), 100.4, [](const auto& s) { EXPECT_NEAR(s.amplitude, 1, kEps); }},
      {"hover out at t1 + 0.16", hover(false, MorphletHoverTransition{200, 1, 1}), 200.16,
       [](const auto& s) {
         EXPECT_NEAR(s.body.hoverScale, 1, kEps);
         EXPECT_GT(s.amplitude, 0);
       }},
      {"hover out at t1 + 0.4", hover(false, MorphletHoverTransition{200, 1, 1}), 200.4,
       [](const auto& s) { EXPECT_NEAR(s.amplitude, 0, kEps); }},
      {"playback rate 2 doubles the hover transition", with(hover(true, in0), [](auto& i) { i.playbackRate = 2; }), 100.4,
       [](const auto& s) {
         EXPECT_LT(s.amplitude, 0.99);
         EXPECT_GT(s.amplitude, 0.5);
       }},
      {"playback rate 2 at 0.8 s", with(hover(true, in0), [](auto& i) { i.playbackRate = 2; }), 100.8,
       [](const auto& s) { EXPECT_NEAR(s.amplitude, 1, kEps); }},
      {"reduced motion during a pose transition",
       with(always(), [](auto& i) {
         i.reduceMotion = true;
         i.expression = MorphletExpression::thinking;
         i.poseTransition = MorphletPoseTransition(MorphletExpression::idle, MorphletExpression::mad, 10);
         i.gaze = gaze(100, 20);
       }),
       10.1,
       [](const auto& s) {
         EXPECT_EQ(s.pose, pose(MorphletExpression::thinking));
         EXPECT_EQ(s.rockPhase, 1);
         EXPECT_EQ(s.body.breatheScaleX, 1);
         EXPECT_EQ(s.body.hoverScale, 1);
         EXPECT_EQ(s.body.expressionOffsetY, -0.4);
         EXPECT_EQ(s.eyes[0].blinkScaleY, 1);
         EXPECT_EQ(s.saccadeOffset, MorphletPoint::zero);
         EXPECT_EQ(s.gazeOffset, MorphletPoint::zero);
       }},
      {"animation none still runs a pose transition",
       with(always(), [](auto& i) {
         i.animation = MorphletAnimation::none;
         i.poseTransition = MorphletPoseTransition(MorphletExpression::happy, MorphletExpression::sad, 10);
       }),
       10.15,
       [](const auto& s) {
         EXPECT_GT(s.pose.esx, 0.6);
         EXPECT_LT(s.pose.esx, 1.72);
         EXPECT_EQ(s.amplitude, 0);
         EXPECT_EQ(s.body.bobOffsetY, 0);
       }},
      {"a pose transition ends after 0.3 s",
       with(always(), [](auto& i) { i.poseTransition = MorphletPoseTransition(MorphletExpression::happy, MorphletExpression::sad, 10); }),
       10.3, [](const auto& s) { EXPECT_NEAR(s.pose.esx, 0.6, kEps); }},
      {"toward identity it takes 0.4 s",
       with(always(), [](auto& i) { i.poseTransition = MorphletPoseTransition(MorphletExpression::happy, MorphletExpression::idle, 10); }),
       10.3, [](const auto& s) { EXPECT_GT(s.pose.esx, 1.0 + 1e-3); }},
      {"breath 0 at 0", always(), 0, [](const auto& s) { EXPECT_EQ(s.body.breatheScaleX, 1); }},
      {"breath 1 at 2.8 s", always(), 2.8, [](const auto& s) { EXPECT_NEAR(s.body.breatheScaleX, 1.022, kEps); }},
      {"breath 0 at 5.6 s", always(), 5.6, [](const auto& s) { EXPECT_NEAR(s.body.breatheScaleX, 1, kEps); }},
      {"playback rate 2: breath peaks at 5.6 s", with(always(), [](auto& i) { i.playbackRate = 2; }), 5.6,
       [](const auto& s) { EXPECT_NEAR(s.body.breatheScaleX, 1.022, kEps); }},
      {"blink open at 4.86 s", always(), 4.86, [](const auto& s) { EXPECT_EQ(s.eyes[1].blinkScaleY, 1); }},
      {"blink closed at 4.93 s", always(), 4.93, [](const auto& s) { EXPECT_NEAR(s.eyes[0].blinkScaleY, 0.08, 1e-9); }},
      {"blink open again at 5 s", always(), 5, [](const auto& s) { EXPECT_EQ(s.eyes[0].blinkScaleY, 1); }},
      {"glance on look 1", always(), 2,
       [](const auto& s) {
         EXPECT_NEAR(s.saccadeOffset.x, -1.6, kEps);
         EXPECT_NEAR(s.saccadeOffset.y, 0.9, kEps);
       }},
      {"glance halfway to look 2", always(), 3.175,
       [](const auto& s) {
         EXPECT_NEAR(s.saccadeOffset.x, 0.2, 1e-9);
         EXPECT_NEAR(s.saccadeOffset.y, 0.4, 1e-9);
       }},
      {"shake at 0", with(always(), [](auto& i) { i.expression = MorphletExpression::idle; i.poseTransition = MorphletPoseTransition(MorphletPose{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, MorphletPose{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, -5); }), 0,
       [](const auto& s) { EXPECT_EQ(s.body.shakeOffset, (MorphletPoint{0.62, -0.34})); }},
      {"shake at 28 ms", with(always(), [](auto& i) { i.poseTransition = MorphletPoseTransition(MorphletPose{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, MorphletPose{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, -5); }), 0.028,
       [](const auto& s) {
         EXPECT_NEAR(s.body.shakeOffset.x, -0.7, 1e-9);
         EXPECT_NEAR(s.body.shakeOffset.y, 0.22, 1e-9);
       }},
      {"shake at 14 ms", with(always(), [](auto& i) { i.poseTransition = MorphletPoseTransition(MorphletPose{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, MorphletPose{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, -5); }), 0.014,
       [](const auto& s) {
         EXPECT_NEAR(s.body.shakeOffset.x, -0.04, 1e-9);
         EXPECT_NEAR(s.body.shakeOffset.y, -0.06, 1e-9);
       }},
      {"rock at 0", with(always(), [](auto& i) { i.expression = MorphletExpression::thinking; }), 0,
       [](const auto& s) { EXPECT_EQ(s.rockPhase, 1); }},
      {"rock at 450 ms", with(always(), [](auto& i) { i.expression = MorphletExpression::thinking; }), 0.45,
       [](const auto& s) { EXPECT_NEAR(s.rockPhase, -1, kEps); }},
      {"no rock without it", always(), 0.45, [](const auto& s) { EXPECT_EQ(s.rockPhase, 1); }},
      {"hover mode without hover support still rocks",
       with(hover(false), [](auto& i) { i.supportsHover = false; i.expression = MorphletExpression::thinking; }), 0.45,
       [](const auto& s) {
         EXPECT_NEAR(s.rockPhase, -1, kEps);
         EXPECT_EQ(s.amplitude, 0);
       }},
      {"critical spring", with(always(), [](auto& i) { i.gaze = gaze(100, 20); }), 10.2,
       [](const auto& s) {
         // Target (6, 8) limited to length 5: (3, 4). D = initial - target, v = (0.5, 0).
         const double dt = 0.2, e = std::exp(-10 * dt);
         EXPECT_NEAR(s.gazeOffset.x, 3 + e * ((1 - 3.0) + (0.5 + 10 * (1 - 3.0)) * dt), 1e-12);
         EXPECT_NEAR(s.gazeOffset.y, 4 + e * ((-2 - 4.0) + (0 + 10 * (-2 - 4.0)) * dt), 1e-12);
       }},
      {"spring settles at (3, 4)", with(always(), [](auto& i) { i.gaze = gaze(120, 14); }), 60,
       [](const auto& s) {
         EXPECT_NEAR(s.gazeOffset.x, 3, 1e-9);
         EXPECT_NEAR(s.gazeOffset.y, 4, 1e-9);
       }},
      {"no stiffness: target at once", with(always(), [](auto& i) { i.gaze = gaze(0, 14); }), 10,
       [](const auto& s) { EXPECT_EQ(s.gazeOffset, (MorphletPoint{3, 4})); }},
      {"undamped spring keeps oscillating", with(always(), [](auto& i) { i.gaze = gaze(100, -5); }), 10 + 2 * M_PI / 10 * 50.5,
       [](const auto& s) { EXPECT_NEAR(s.gazeOffset.x, 3 + 2, 1e-9); }},
      {"before the spring starts: its initial offset", with(always(), [](auto& i) { i.gaze = gaze(120, 14); }), 9,
       [](const auto& s) { EXPECT_EQ(s.gazeOffset, (MorphletPoint{1, -2})); }},
      {"empty eye leans still give two eyes", with(always(), [](auto& i) { i.eyeLeans = {}; i.expression = MorphletExpression::happy; }), 1,
       [](const auto& s) {
         ASSERT_EQ(s.eyes.size(), 2u);
         EXPECT_EQ(s.eyes[0].poseRotationDegrees, -8);
       }},
      {"eye leans turned back by the lock", with(always(), [](auto& i) { i.expression = MorphletExpression::happy; }), 1,
       [](const auto& s) {
         EXPECT_EQ(s.eyes[0].poseRotationDegrees, -8 - 4);
         EXPECT_EQ(s.eyes[1].poseRotationDegrees, 8 - 16 + 6);
       }},
      {"baked pose", with(always(), [](auto& i) { i.poseIsBaked = true; i.expression = MorphletExpression::wink; }), 1,
       [](const auto& s) {
         EXPECT_EQ(s.eyes[0].poseOffset, MorphletPoint::zero);
         EXPECT_EQ(s.eyes[1].poseOffset, MorphletPoint::zero);
         EXPECT_EQ(s.eyes[1].poseScaleY, 1);
         EXPECT_EQ(s.eyes[1].poseRotationDegrees, 0);
         EXPECT_EQ(s.body.expressionOffsetY, 0);
       }},
      {"NaN time: still", always(), std::nan(""),
       [](const auto& s) {
         EXPECT_EQ(s.amplitude, 0);
         EXPECT_EQ(s.body.breatheScaleX, 1);
         EXPECT_EQ(s.eyes[0].blinkScaleY, 1);
       }},
      {"huge time: still finite", always(), 1e300,
       [](const auto& s) {
         EXPECT_TRUE(std::isfinite(s.body.breatheScaleX));
         EXPECT_TRUE(std::isfinite(s.eyes[0].blinkScaleY));
       }},
      {"infinite time: still", always(), std::numeric_limits<double>::infinity(),
       [](const auto& s) { EXPECT_EQ(s.body.bobOffsetY, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MorphletMotionState s = M::sample(c.t, flat(), c.input);
    ASSERT_EQ(s.eyes.size(), 2u);
    c.check(s);
  }
}

TEST(MorphletMotion, StaticStateAndModelSampling) {
  const auto s = M::staticState(MorphletExpression::wink, {3, 5});
  EXPECT_EQ(s.pose, pose(MorphletExpression::wink));
  EXPECT_EQ(s.amplitude, 0);
  EXPECT_EQ(s.rockPhase, 1);
  EXPECT_DOUBLE_EQ(s.eyes[1].poseScaleY, 0.76 - 0.56);
  EXPECT_EQ(s.eyes[1].poseRotationDegrees, 5 - 11 - 5);
  EXPECT_EQ(s.combinedEyeGroupOffset(), MorphletPoint::zero);

  const MorphletModel m = MorphletGenerator::generate(MorphletConfiguration(
      "tutor", 232, std::nullopt, 20, false, MorphletAnimation::always, MorphletExpression::sad, {},
      true, true, std::nullopt, std::nullopt));
  MorphletMotionInput in = always();
  in.expression = MorphletExpression::sad;
  in.eyeLeans = {m.layout.eyes[0].rotation, m.layout.eyes[1].rotation};
  const MorphletGaze g = gaze(120, 14);
  in.gaze = g;
  const auto direct = M::sample(7.3, m.motion, in);
  EXPECT_EQ(M::sample(7.3, m, false, true, false, g, 1), direct);
  EXPECT_EQ(direct.combinedEyeGroupOffset().x, direct.saccadeOffset.x + direct.gazeOffset.x);
}

TEST(MorphletMotion, ParametersAndRecordsJson) {
  const MorphletTraits tutor("tutor", true);
  const auto p = MorphletMotionParameters::resolve(tutor);
  EXPECT_EQ(p, (MorphletMotionParameters{-295, -2608, 4768, -4317, -2.02, 2.02, -1.32, 1.32, 7593, -7102}));
  auto over = [&](std::initializer_list<std::pair<const char*, double>> kv) {
    MorphletTraitOverrides o;
    for (auto [k, v] : kv) o.emplace(k, MorphletTraitOverride::value(v));
    return MorphletMotionParameters::resolve(MorphletTraits(tutor.state, o));
  };
  EXPECT_EQ(over({{"motion.blink", 0}, {"motion.blinkPhase", 0}}).blinkDurationMilliseconds, 3500);
  EXPECT_EQ(over({{"motion.blink", 0}, {"motion.blinkPhase", 0}}).blinkPhaseMilliseconds, 0);
  EXPECT_EQ(over({{"motion.blink", 1}}).blinkDurationMilliseconds, 6500);
  EXPECT_EQ(over({{"motion.saccade", 3}}).saccadeDurationMilliseconds, 7600);
  EXPECT_EQ(over({{"motion.lookX", 0.5}, {"motion.lookXFlip", 0.49}}).lookX, -1.6);
  EXPECT_EQ(over({{"motion.lookX", 0.5}, {"motion.lookXFlip", 0.5}}).lookX, 1.6);
  EXPECT_EQ(over({{"motion.lookX", 0.5}}).lookXMagnitude, 1.6);
  EXPECT_EQ(MorphletMotionParameters::decode(p.toJson()), p);
  EXPECT_EQ(MorphletMotionParameters(tutor), p);

  MorphletMotionInput in = always();
  const Json j = in.toJson();
  for (const char* absent : {"poseTransition", "hoverTransition", "amplitudeOverride", "gaze"})
    EXPECT_FALSE(j.contains(absent)) << absent;
  EXPECT_EQ(MorphletMotionInput::decode(j), in);
  in.poseTransition = MorphletPoseTransition(MorphletExpression::sad, MorphletExpression::love, 3);
  in.hoverTransition = MorphletHoverTransition{1, 0.5, 0.25};
  in.amplitudeOverride = 0.4;
  in.gaze = gaze(120, 14);
  EXPECT_EQ(MorphletMotionInput::decode(Json::parse(in.toJson().dump())), in);
  Json noRate = j;
  noRate.erase("playbackRate");
  EXPECT_FALSE(kestro::json::decode<MorphletMotionInput>(noRate.dump()));
  Json nullGaze = j;
  nullGaze["gaze"] = nullptr;
  EXPECT_TRUE(kestro::json::decode<MorphletMotionInput>(nullGaze.dump()));
  const auto state = M::sample(3.3, flat(), in);
  EXPECT_EQ(MorphletMotionState::decode(Json::parse(state.toJson().dump())), state);
}

}  // namespace
}  // namespace morphlet
