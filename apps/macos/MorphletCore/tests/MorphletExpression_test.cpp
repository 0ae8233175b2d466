#include "MorphletCore/MorphletExpression.h"

#include <gtest/gtest.h>

#include "MorphletCore/MorphletGenerator.h"

namespace morphlet {
namespace {

TEST(MorphletExpression, RawNamesRoundTripAndLetterCaseCounts) {
  ASSERT_EQ(allExpressions().size(), 14u);
  EXPECT_EQ(allExpressions().front(), MorphletExpression::idle);
  EXPECT_EQ(allExpressions().back(), MorphletExpression::thinking);
  for (auto e : allExpressions()) EXPECT_EQ(expressionFromRaw(rawValue(e)), e);
  EXPECT_EQ(expressionFromRaw("thinking"), MorphletExpression::thinking);
  EXPECT_EQ(expressionFromRaw("Thinking"), std::nullopt);
  EXPECT_EQ(expressionFromRaw(""), std::nullopt);
}

TEST(MorphletPose, InterpolationClampsProgress) {
  const MorphletPose a = pose(MorphletExpression::happy), b = pose(MorphletExpression::sad);
  auto near = [](const MorphletPose& x, const MorphletPose& y) {
    const Json jx = x.toJson(), jy = y.toJson();
    for (auto it = jx.begin(); it != jx.end(); ++it)
      if (std::abs(it.value().get<double>() - jy[it.key()].get<double>()) > 1e-12) return false;
    return true;
  };
  EXPECT_EQ(a.interpolated(b, -1), a);
  EXPECT_TRUE(near(a.interpolated(b, 2), b));
  const MorphletPose mid = a.interpolated(b, 0.5);
  EXPECT_NEAR(mid.esx, (1.72 + 0.6) / 2, 1e-15);
  EXPECT_NEAR(mid.tilt2, (-16 + -7) / 2.0, 1e-15);
  EXPECT_NEAR(mid.bdy, 0.2, 1e-15);
  EXPECT_EQ(pose(MorphletExpression::idle), MorphletPose::identity);
  EXPECT_EQ(MorphletPose::decode(a.toJson()), a);
}

TEST(MorphletPose, TableFacts) {
  for (auto e : allExpressions()) {
    const MorphletPose& p = pose(e);
    EXPECT_EQ(p.edy2 != 0 || p.rock != 0, e == MorphletExpression::thinking) << rawValue(e);
    const bool shakes = e == MorphletExpression::mad || e == MorphletExpression::scared ||
                        e == MorphletExpression::sick;
    EXPECT_EQ(p.shake != 0, shakes) << rawValue(e);
    EXPECT_EQ(p.heat != 0, tint(e).has_value()) << rawValue(e);
  }
  EXPECT_EQ(tint(MorphletExpression::love), MorphletColor::rose);
  EXPECT_EQ(tint(MorphletExpression::surprised), std::nullopt);
}

MorphletLayout threeEyes() {
  MorphletLayout l;
  l.eyes = {{40, 50, 4, 10, 4, 6}, {60, 50, 4, 10, 4, -3}, {70, 40, 2, 5, 4, 10}};
  l.expressionBodyOffsetY = 9;
  return l;
}

TEST(MorphletPose, ApplyingToALayout) {
  const MorphletLayout base = threeEyes();
  MorphletLayout idle = base.applying(MorphletExpression::idle);
  EXPECT_EQ(idle.eyes, base.eyes);
  EXPECT_EQ(idle.expressionBodyOffsetY, 0) << "the offset is replaced, not added";

  const MorphletLayout wink = base.applying(MorphletExpression::wink);
  EXPECT_DOUBLE_EQ(wink.eyes[0].ry, 10 * 0.76);
  EXPECT_DOUBLE_EQ(wink.eyes[1].ry, 10 * (0.76 - 0.56));
  const MorphletLayout happy = base.applying(MorphletExpression::happy);
  EXPECT_DOUBLE_EQ(happy.eyes[0].rotation, -8) << "lock 1 drops the layout's own rotation";
  EXPECT_DOUBLE_EQ(happy.eyes[1].rotation, 8 - 16);
  EXPECT_DOUBLE_EQ(happy.eyes[0].cx, 40 - 1.5);
  EXPECT_DOUBLE_EQ(happy.eyes[1].cx, 60 + 1.5);
  EXPECT_EQ(happy.expressionBodyOffsetY, -2.2);
  // Every eye after the first moves like the right one.
  const MorphletLayout thinking = base.applying(MorphletExpression::thinking);
  EXPECT_DOUBLE_EQ(thinking.eyes[2].cy, 40 + 4.2 - 8.4);
  EXPECT_DOUBLE_EQ(thinking.eyes[2].cx, 70 + 0.4);
  EXPECT_DOUBLE_EQ(thinking.eyes[0].cy, 50 + 4.2);
}

TEST(MorphletPose, TintingAPalette) {
  const MorphletPalette p{"#edf5f9", "#98dbff", "#061117"};
  EXPECT_EQ(applyingTint(MorphletExpression::surprised, p), p);
  const MorphletPalette mad = applyingTint(MorphletExpression::mad, p);
  EXPECT_EQ(mad.background, p.background);
  const auto [head, eye] = MorphletColor::tinted(p.head, p.eye, MorphletColor::hot);
  EXPECT_EQ(mad.head, MorphletColor::mixHex(p.head, head, 0.62));
  EXPECT_EQ(mad.eye, MorphletColor::mixHex(p.eye, eye, 0.62));
  EXPECT_NE(mad.head, p.head);
}

}  // namespace
}  // namespace morphlet
