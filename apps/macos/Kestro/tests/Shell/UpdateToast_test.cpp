// The update toast: its countdown arithmetic, the ring of its close button and its button.

#include <cmath>

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Shell/UpdateToast.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Workspace.h"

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

class UpdateToastViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    setURLOpener([this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
  }
  void TearDown() override { setURLOpener(nullptr); }

  void show(UpdateNotice notice) {
    host = std::make_unique<ViewHost>(
        [this, notice] {
          return View(UpdateToastView{notice, [this] { ++restarts; }, [this] { ++dismissals; }})
              .frame(520, 58)
              .background(color(Color::black()));
        },
        hostOptions(main));
    host->setSize({520, 58});
    host->update();
  }
  void wait(double s) {
    main.advance(seconds(s));
    host->update();
  }

  VirtualScheduler main;
  ScopedMainQueue scoped{main};
  std::unique_ptr<ViewHost> host;
  int restarts = 0, dismissals = 0;
  std::vector<std::string> opened;
};

TEST_F(UpdateToastViewTest, LeftAloneItClosesAfterItsDuration) {
  struct Case {
    UpdateNotice notice;
    double duration;
    const char *title, *subtitle, *action;
  } cases[] = {
      {UpdateNotice::installed("1.10"), 8, "Kestro updated", "You\u2019re on v1.10",
       "See what\u2019s new"},
      {UpdateNotice::ready("2.0.1"), 20, "Update ready", "Kestro v2.0.1 is downloaded", "Restart"},
  };
  for (const auto& c : cases) {
    dismissals = 0;
    show(c.notice);
    EXPECT_TRUE(host->findByText(c.title)) << c.title;
    EXPECT_TRUE(host->findByText(c.subtitle)) << c.subtitle;
    EXPECT_TRUE(host->findByText(c.action)) << c.action;
    testing::savePNG(*host, std::string("toast-") + (c.duration == 8 ? "installed" : "ready"),
                     Color::black());
    wait(c.duration - 0.05);
    EXPECT_EQ(dismissals, 0) << c.title;
    wait(0.1);
    EXPECT_EQ(dismissals, 1) << c.title;
  }
}

TEST_F(UpdateToastViewTest, HoveringFreezesTheRingAndLeavingRunsOnWithTheTimeLeft) {
  show(UpdateNotice::installed("1.10"));
  Rect ring = host->findByIdentifier("toast.ring")->frame;
  wait(5);
  host->pointerMoved({300, 29});
  host->update();
  QImage frozen = testing::paintHost(*host, 2);
  wait(30);
  EXPECT_EQ(dismissals, 0) << "paused";
  EXPECT_EQ(testing::paintHost(*host, 2), frozen) << "the ring stays at 3/8";
  // 3/8 of the ring from the top: lit at 90 degrees, dark at 180.
  auto at = [&](const QImage& img, double deg) {
    double a = deg * M_PI / 180, r = 9.5;
    return qRed(img.pixel(int(2 * (ring.midX() + r * std::sin(a))),
                          int(2 * (ring.midY() - r * std::cos(a)))));
  };
  EXPECT_GT(at(frozen, 90), 150);
  EXPECT_LT(at(frozen, 180), 70);

  host->pointerExited();
  host->update();
  wait(2.9);
  EXPECT_EQ(dismissals, 0);
  EXPECT_NE(testing::paintHost(*host, 2), frozen) << "running again";
  wait(0.2);
  EXPECT_EQ(dismissals, 1);
}

TEST_F(UpdateToastViewTest, ActionsOfEachKindAndTheCloseButton) {
  show(UpdateNotice::ready("9.9.9"));
  host->click(*host->findByText("Restart"));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(dismissals, 0) << "restarting does not close the toast";
  host->click(*host->findByIdentifier("toast.ring"));
  EXPECT_EQ(dismissals, 1);

  show(UpdateNotice::installed("1.10"));
  host->click(*host->findByText("See what\u2019s new"));
  EXPECT_EQ(opened, std::vector<std::string>{changelogURL().text});
  EXPECT_EQ(dismissals, 2);
}

}  // namespace
}  // namespace kestro
