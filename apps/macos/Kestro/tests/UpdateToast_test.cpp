// The update toast: its countdown arithmetic, the ring of its close button and its button.

#include <cmath>

#include "Kestro/UpdateToast.h"
#include "ViewTestSupport.h"

namespace kestro {
namespace {

using namespace ui;

TEST(UpdateToastCountdown, PausesFreezeTheTimeLeftAndResumesRunOnFromIt) {
  const double t0 = 500;
  UpdateToastCountdown c{8, std::nullopt, t0};
  EXPECT_DOUBLE_EQ(c.remaining(t0), 8);
  EXPECT_DOUBLE_EQ(c.remaining(t0 + 5), 3);
  EXPECT_DOUBLE_EQ(c.remaining(t0 + 9), 0) << "never below zero";

  c.pause(t0 + 5);  // hovering after 5 s of an installed toast
  EXPECT_EQ(c.paused, 3);
  EXPECT_FALSE(c.resumedAt);
  EXPECT_DOUBLE_EQ(c.remaining(t0 + 50) / 8, 3.0 / 8) << "frozen at 3/8";
  c.pause(t0 + 6);
  EXPECT_EQ(c.paused, 3) << "a second enter changes nothing";

  c.resume(t0 + 10);
  EXPECT_EQ(c.resumedAt, t0 + 10);
  EXPECT_DOUBLE_EQ(c.remaining(t0 + 11), 2);
  c.resume(t0 + 12);
  EXPECT_EQ(c.resumedAt, t0 + 10) << "a second leave changes nothing";
  EXPECT_DOUBLE_EQ(c.remaining(t0 + 13), 0);
}

TEST(UpdateToastCountdown, RepeatedHoversSubtractOnlyTheTimeRunAndEmptyPausesStoreZero) {
  UpdateToastCountdown c{20, std::nullopt, 0};
  double t = 0;
  for (int i = 0; i < 4; ++i) {  // run 1 s, hover 0.5 s, four times
    t += 1;
    c.pause(t);
    t += 0.5;
    c.resume(t);
  }
  EXPECT_NEAR(c.remaining(t), 16, 1e-9);

  UpdateToastCountdown late{8, std::nullopt, 0};
  late.pause(9);
  EXPECT_EQ(late.paused, 0);
  late.resume(30);
  EXPECT_DOUBLE_EQ(late.remaining(30), 0);
}

class ToastPartsTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
  testing::ManualClock clock;
};

// Brightness of the ring at an angle measured clockwise from the top.
int ringAt(const QImage& img, double degrees) {
  double a = degrees * M_PI / 180, r = 9.5 * 4;  // the inner half of the line, 4 px per point
  double cx = 10 * 4, cy = 10 * 4;
  return qRed(img.pixel(int(cx + r * std::sin(a)), int(cy - r * std::cos(a))));
}

TEST_F(ToastPartsTest, CloseRingShowsTheFractionLeftFromTheTopClockwise) {
  int dismissals = 0;
  struct Case {
    double progress;
    std::vector<double> bright, faint;  // angles
  } cases[] = {
      {0.25, {20, 70}, {120, 200, 300}},
      {0.75, {20, 120, 250}, {290, 340}},
      {1.7, {20, 120, 250, 340}, {}},  // clamped to a full ring
      {-1, {}, {20, 120, 250, 340}},
  };
  for (const auto& c : cases) {
    ViewHost host(
        [&] {
          return View(TimerCloseButton{c.progress, [&] { ++dismissals; }})
              .background(color(Color::black()));
        },
        {clock.fn(), nullptr});
    host.setSize({20, 20});
    QImage img = testing::paintHost(host, 4);
    for (double a : c.bright) EXPECT_GT(ringAt(img, a), 150) << c.progress << " at " << a;
    for (double a : c.faint) EXPECT_LT(ringAt(img, a), 70) << c.progress << " at " << a;
    EXPECT_EQ(host.tooltipAt({10, 10}), "Dismiss");
    host.mouseDown({10, 10});
    host.mouseUp({10, 10});
  }
  EXPECT_EQ(dismissals, 4);
}

TEST_F(ToastPartsTest, ToastButtonIsA28PointCapsuleAtItsIdealWidth) {
  int taps = 0;
  ViewHost host(
      [&] {
        return hstack(
            {View(ToastButton{"Restart", "arrow.clockwise", [&] { ++taps; }}).id("button"),
             spacer()});
      },
      {clock.fn(), nullptr});
  host.setSize({300, 40});
  host.update();
  Rect b = host.findByIdentifier("button")->frame;
  Rect title = host.findByText("Restart")->frame;
  Rect sym = host.findByIdentifier("toastButton.symbol")->frame;
  EXPECT_NEAR(b.height(), 28, 0.01);
  EXPECT_NEAR(title.minX() - b.minX(), 12, 0.01);
  EXPECT_NEAR(b.maxX() - sym.maxX(), 12, 0.01);
  EXPECT_NEAR(sym.minX() - title.maxX(), 4, 0.01);
  host.click(*host.findByText("Restart"));
  EXPECT_EQ(taps, 1);
}

}  // namespace
}  // namespace kestro
