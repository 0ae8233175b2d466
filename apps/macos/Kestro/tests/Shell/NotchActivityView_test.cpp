// The closed notch's activity row, its dots and glow, and the percentage pill.

#include <cmath>

#include "Kestro/Shell/NotchActivityView.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/UI/Localization.h"

namespace kestro {
namespace {

using namespace ui;
using Activity = ClosedActivityView::Activity;

class ActivityViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
  testing::ManualClock clock;
  ViewHost::Options options() { return {clock.fn(), nullptr}; }
};

TEST_F(ActivityViewTest, RowLeavesTheHousingFreeAndIs198PointsWiderThanIt) {
  for (Activity a : {Activity::listening, Activity::thinking}) {
    ViewHost host(
        [a] {
          return hstack({View(ClosedActivityView{a, {200, 32}}).fixedSize(true, false)},
                        VAlign::Top, 0)
              .frame(600, 32, Alignment::top());
        },
        options());
    host.setSize({600, 32});
    host.update();
    Rect row = host.findByIdentifier("activity")->frame;
    EXPECT_NEAR(row.width(), 398, 0.01);
    EXPECT_NEAR(row.height(), 32, 0.01);
    double housingMin = row.midX() - 100, housingMax = row.midX() + 100;
    Rect label = host.findByIdentifier("activity.label")->frame;
    Rect dots = host.findByIdentifier("activity.dots")->frame;
    EXPECT_NEAR(label.minX(), row.minX() + 12, 0.01);
    EXPECT_LE(label.maxX(), housingMin);
    EXPECT_GE(dots.minX(), housingMax);
    EXPECT_NEAR(dots.maxX(), row.maxX() - 14, 0.01) << "dots hug the trailing edge of their frame";
    EXPECT_TRUE(host.findByText(a == Activity::listening ? "Listening" : "Thinking"));
  }
}

TEST_F(ActivityViewTest, LongLabelKeepsItsWidthAndRunsTowardTheHousing) {
  StringTable::shared().set("fr", "Listening", "En train d'\u00e9couter attentivement");
  StringTable::shared().setLanguage("fr");
  ViewHost host(
      [] {
        return hstack(
            {View(ClosedActivityView{Activity::listening, {200, 32}}).fixedSize(true, false)});
      },
      options());
  host.setSize({600, 32});
  host.update();
  StringTable::shared().setLanguage("en");
  auto label = *host.findByIdentifier("activity.label");
  Rect row = host.findByIdentifier("activity")->frame;
  EXPECT_TRUE(host.findByText("En train d'\u00e9couter attentivement"));
  EXPECT_GT(label.frame.width(), 86) << "not truncated";
  EXPECT_NEAR(label.frame.minX(), row.minX() + 12, 0.01) << "starts at the frame's leading edge";
}

TEST(PulsingDots, EachDotPulsesEvery1Point1SecondsAThirdOfACycleApart) {
  struct Case {
    int i;
    double t;
    double a;  // expected max(0, sin(2 pi f)), by hand
  } cases[] = {
      {0, 0.275, 1},            // a quarter cycle in: the peak
      {0, 0.0, 0},              // cycle start
      {0, 0.825, 0},            // three quarters: sin < 0, resting
      {1, 0.275 + 1.1 / 3, 1},  // dot 1 peaks a third of a cycle later
      {2, 0.275 + 2 * 1.1 / 3, 1},
      {1, 0.1, 0},                      // phase below zero, past its pulse
      {0, 0.1375, std::sin(M_PI / 4)},  // an eighth of a cycle
  };
  for (const auto& c : cases) {
    auto d = PulsingDots::dot(c.i, c.t);
    EXPECT_NEAR(d.scale, 0.75 + 0.35 * c.a, 1e-9) << c.i << " @ " << c.t;
    EXPECT_NEAR(d.opacity, 0.35 + 0.65 * c.a, 1e-9) << c.i << " @ " << c.t;
    EXPECT_NEAR(d.shadowOpacity, 0.8 * c.a, 1e-9) << c.i << " @ " << c.t;
  }
}

TEST_F(ActivityViewTest, DotsAndGlowFollowTheClockAndRender) {
  ViewHost host(
      [] {
        return View(ClosedActivityView{Activity::listening, {200, 32}})
            .frame(420, 40)
            .background(color(Color::black()));
      },
      options());
  host.setSize({420, 40});
  clock.t = 0.275;  // dot 0 at its peak
  QImage peak = testing::paintHost(host, 2);
  clock.t = 0.825;
  QImage rest = testing::paintHost(host, 2);
  EXPECT_NE(peak, rest) << "the dots and the glow move with the clock";
  // Green glow lies only in the trailing 126 points.
  auto green = [](QRgb p) { return qGreen(p) > qRed(p) + 20 && qGreen(p) > 30; };
  QRect box = testing::inkBounds(peak, green);
  ASSERT_FALSE(box.isEmpty());
  EXPECT_GE(box.left(), 2 * (420 - 11 - 126) - 2) << "the row is centred: 11 pt each side";
  testing::savePNG(host, "activity-listening", Color::rgb8(40, 40, 48));
}

}  // namespace
}  // namespace kestro
