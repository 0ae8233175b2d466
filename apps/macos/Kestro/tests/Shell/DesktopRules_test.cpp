#include <gtest/gtest.h>

#include "Kestro/Shell/DesktopRules.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Screens.h"

namespace kestro {
namespace {

ui::Screen screen(double x, double y, double w, double h) {
  ui::Screen s;
  s.frame = ui::Rect{{x, y}, {w, h}};
  s.visibleFrame = s.frame;
  return s;
}

TEST(DesktopRules, DockBand) {
  struct Case {
    const char* name;
    std::optional<DockPreferences> prefs;
    double thickness;
    std::string orientation;
  };
  const Case cases[] = {
      {"domain missing", std::nullopt, 72, "bottom"},
      {"defaults", DockPreferences{}, 72, "bottom"},
      {"magnified", DockPreferences{48.0, 128.0, true, std::nullopt}, 152, "bottom"},
      {"large ignored without magnification", DockPreferences{48.0, 128.0, false, std::nullopt}, 72, "bottom"},
      {"small tiles, left", DockPreferences{30.0, std::nullopt, true, "left"}, 54, "left"},
  };
  for (const auto& c : cases) {
    auto band = dockBand(c.prefs);
    EXPECT_EQ(band.thickness, c.thickness) << c.name;
    EXPECT_EQ(band.orientation, c.orientation) << c.name;
  }
}

TEST(DesktopRules, PointerOverDock) {
  std::vector<ui::Screen> screens = {screen(0, 0, 1440, 900), screen(1440, 0, 1920, 1080)};
  DockPreferences bottom{48.0, std::nullopt, false, "bottom"};
  DockPreferences left{48.0, std::nullopt, false, "left"};
  DockPreferences right{48.0, std::nullopt, false, "right"};
  struct Case {
    ui::Point p;
    DockPreferences prefs;
    bool expected;
  };
  const Case cases[] = {
      {{700, 71}, bottom, true},     {{700, 73}, bottom, false},   {{700, 72}, bottom, true},
      {{1500, 300}, left, true},     {{1513, 300}, left, false},   {{1440 + 1920 - 50, 500}, right, true},
      {{1440 - 50, 500}, right, true}, {{5000, 10}, bottom, false},  // outside every screen
      {{700, 0}, bottom, false},                                     // bottom edge lies outside the frame
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPointOverDock(c.p, screens, c.prefs), c.expected) << c.p.x << "," << c.p.y << " " << *c.prefs.orientation;
}

ui::ScrollEvent scroll(double dx, double dy, ui::EventPhase phase = ui::EventPhase::Changed) {
  ui::ScrollEvent e;
  e.deltaX = dx;
  e.deltaY = dy;
  e.hasPreciseDeltas = true;
  e.phase = phase;
  return e;
}

TEST(DesktopRules, SwipeMovesOneCourseAtMostPerSwipe) {
  using ui::EventPhase;
  SwipeState state;
  struct Step {
    ui::ScrollEvent event;
    bool swallow;
    int courseStep;
  };
  const Step leftSwipe[] = {
      {scroll(-10, 0, EventPhase::Began), true, 0}, {scroll(-25, 2), true, 0}, {scroll(-20, 1), true, 1},
      {scroll(-40, 0), true, 0},  // already handled
      {scroll(-5, 0, EventPhase::Ended), true, 0},
      // a new swipe to the right
      {scroll(30, 0, EventPhase::Began), true, 0}, {scroll(11, 0), true, -1},
      {scroll(0, 0, EventPhase::Cancelled), true, 0},
      // a vertical scroll passes on
      {scroll(0, -12, EventPhase::Began), false, 0}, {scroll(3, -12), false, 0},
  };
  for (std::size_t i = 0; i < std::size(leftSwipe); ++i) {
    auto out = trackSwipe(state, leftSwipe[i].event);
    EXPECT_EQ(out.swallow, leftSwipe[i].swallow) << i;
    EXPECT_EQ(out.courseStep, leftSwipe[i].courseStep) << i;
  }
  // Once horizontal travel began, a mostly vertical event still belongs to the swipe.
  SwipeState s;
  EXPECT_TRUE(trackSwipe(s, scroll(-5, 0, EventPhase::Began)).swallow);
  EXPECT_TRUE(trackSwipe(s, scroll(-1, -9)).swallow);
}

}  // namespace
}  // namespace kestro
