#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>

#include "Kestro/Screen/CompanionBubble.h"
#include "Kestro/Screen/CursorCompanion.h"
#include "Kestro/Screen/PermissionGuide.h"
#include "Kestro/Screen/PermissionGuideStrip.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/XDropTarget.h"
#include "Platform/Testing/XServer.h"
#include "Platform/UI/Drag.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Screens.h"
#include "Platform/UI/Window.h"
#include "Platform/UI/tests/TestSupport.h"

namespace kestro {
namespace {

using Step = PermissionGuide::Step;
using ui::desktopwindows::ClientWindow;

const ui::Screen kMain{"main", {0, 0, 1440, 900}, {0, 40, 1440, 835}, 1};

TEST(PermissionGuideStrip, PlacedBelowTheWindowOrInsideItAndWithinTheScreen) {
  struct Case {
    const char* name;
    ui::Rect window;
    std::vector<ui::Screen> screens;
    ui::Rect strip;
  } cases[] = {
      {"below, centred", {400, 400, 640, 400}, {kMain}, {520, 294, 400, 96}},
      {"no room below: inside near the bottom", {400, 100, 640, 500}, {kMain}, {520, 114, 400, 96}},
      {"at the left edge", {-100, 400, 500, 400}, {kMain}, {8, 294, 400, 96}},
      {"at the right edge", {1200, 400, 500, 400}, {kMain}, {1032, 294, 400, 96}},
      {"narrower than 416 points", {0, 400, 320, 300}, {{"narrow", {0, 0, 400, 900}, {0, 0, 400, 900}, 1}},
       {-8, 294, 400, 96}},
      {"on the second screen", {1600, 300, 600, 400}, {kMain, {"right", {1440, 0, 1280, 800}, {1440, 0, 1280, 800}, 1}},
       {1700, 194, 400, 96}},
      {"no screen: the window itself", {100, 100, 600, 400}, {}, {200, 114, 400, 96}},
  };
  for (const Case& c : cases) EXPECT_EQ(PermissionGuide::stripFrame(c.window, c.screens), c.strip) << c.name;
}

// The guide on the virtual clock with a fake settings window, preflight and companion.
class GuideTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  ScopedMainQueue scope{main};
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  bool allowed = false;
  std::vector<std::string> opened;
  std::vector<ClientWindow> windows;
  int listed = 0;
  std::shared_ptr<PermissionGuide> guide;
  std::shared_ptr<CursorCompanion> companion;

  void SetUp() override {
    ui::ensureApplication();
    ui::screens::setTestScreens({kMain});
    ui::input::setTestState(std::nullopt, ui::Point{100, 100});
    PermissionGuide::Services s;
    s.main = &main;
    s.screenCaptureAllowed = [this] { return allowed; };
    s.openPrivacySettings = [this](const std::string& a) {
      opened.push_back(a);
      return true;
    };
    s.windows = [this] {
      ++listed;
      return windows;
    };
    s.settingsProgram = "gnome-control-center";
    guide = std::make_shared<PermissionGuide>(s);
    companion = std::make_shared<CursorCompanion>(defaults.get(), &main);
    guide->companion = companion;
  }
  void TearDown() override {
    guide.reset();
    companion.reset();
    main.runUntilIdle();
    ui::screens::clearTestScreens();
    ui::input::setTestState(std::nullopt, std::nullopt);
    ui::setFileDragger({});
  }
  void settings(ui::Rect frame) {
    windows = {{1, 10, "Xterm", "xterm", {0, 0, 1400, 800}},  // another application in front
               {2, 11, "Gnome-control-center", "gnome-control-center", {500, 500, 300, 400}},  // too narrow
               {3, 11, "Gnome-control-center", "gnome-control-center", frame}};
  }
};

TEST_F(GuideTest, CaptureAlreadyAllowedOnlyOpensTheSettings) {
  allowed = true;
  guide->step = Step::dropped;
  guide->start();
  EXPECT_EQ(opened, (std::vector<std::string>{"Privacy_ScreenCapture"}));
  EXPECT_FALSE(guide->isRunning());
  EXPECT_EQ(guide->panel(), nullptr);
  EXPECT_EQ(guide->step.get(), Step::dropped);
}

TEST_F(GuideTest, FadesInBelowTheWindowOnceItRestsAndHidesWhileItMoves) {
  guide->start();
  ASSERT_NE(guide->panel(), nullptr);
  EXPECT_FALSE(guide->panel()->isVisible()) << "follow() shows it";
  main.advance(seconds(1));
  EXPECT_EQ(guide->stripAlpha.get(), 0) << "no settings window yet";
  settings({400, 400, 640, 400});
  main.advance(seconds(0.3));
  EXPECT_EQ(guide->stripAlpha.get(), 0) << "not yet 0.3 s of stillness";
  main.advance(seconds(0.1));
  EXPECT_EQ(guide->stripAlpha.get(), 1);
  EXPECT_TRUE(guide->panel()->isVisible());
  EXPECT_EQ(guide->panel()->frame(), ui::Rect(520, 294, 400, 96));
  // Moving: hidden at the first tick; shown at the new place after it rests.
  settings({300, 400, 640, 400});
  main.advance(seconds(1.0 / 30));
  EXPECT_EQ(guide->stripAlpha.get(), 0);
  main.advance(seconds(0.4));
  EXPECT_EQ(guide->stripAlpha.get(), 1);
  EXPECT_EQ(guide->panel()->frame().x(), 420);
  // Gone: hidden at once; back at the same place: shown again after stillness.
  windows.clear();
  main.advance(seconds(1.0 / 30));
  EXPECT_EQ(guide->stripAlpha.get(), 0);
  settings({300, 400, 640, 400});
  main.advance(seconds(0.2));
  EXPECT_EQ(guide->stripAlpha.get(), 0);
  main.advance(seconds(0.2));
  EXPECT_EQ(guide->stripAlpha.get(), 1);
}

TEST_F(GuideTest, OneDemonstrationFliesTheGhostAndTheCompanion) {
  settings({400, 400, 1000, 400});
  guide->start();
  // First sighting, then more than 0.3 s still: faded in.
  for (int i = 0; i < 30 && guide->stripAlpha.get() < 1; ++i) main.advance(seconds(1.0 / 30));
  ASSERT_EQ(guide->stripAlpha.get(), 1);
  main.advance(seconds(0.59));
  EXPECT_FALSE(guide->demo());
  main.advance(seconds(0.02));
  ASSERT_TRUE(guide->demo());
  ASSERT_NE(guide->ghost(), nullptr);
  ui::Rect strip = guide->panel()->frame();
  ui::Point start{strip.minX() + 46, strip.midY()}, end{400 + 620, 600};
  EXPECT_EQ(guide->demo()->start, start);
  EXPECT_EQ(guide->demo()->end, end);
  ASSERT_TRUE(companion->guideTarget);
  TimePoint began = guide->demo()->began;
  auto at = [&](double t) {
    main.advance(began + seconds(t) - main.now());
    return guide->ghost() ? std::optional(guide->ghost()->frame().center()) : std::nullopt;
  };
  // Fading in at the icon, half way up the arc, fading out over the list, resting.
  auto p = at(0.175);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, start);
  EXPECT_NEAR(guide->ghostAlpha(), 0.85 * 0.5, 0.05);
  p = at(0.35 + 0.55);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, (start.x + end.x) / 2, 1);
  EXPECT_NEAR(p->y, (start.y + end.y) / 2 + 40, 1);
  EXPECT_NEAR(guide->ghostAlpha(), 0.85, 1e-9);
  EXPECT_EQ(companion->guideTarget(), p) << "the companion follows the ghost";
  p = at(1.6);
  EXPECT_EQ(*p, end);
  EXPECT_LT(guide->ghostAlpha(), 0.85);
  at(2.0);
  EXPECT_EQ(guide->ghostAlpha(), 0);
  p = at(2.7 + 0.175);
  EXPECT_EQ(*p, start) << "the second loop";
  at(5.45);
  EXPECT_FALSE(guide->demo());
  EXPECT_EQ(guide->ghost(), nullptr);
  EXPECT_FALSE(companion->guideTarget);
  // The window moves and rests again: no second demonstration.
  settings({300, 400, 1000, 400});
  main.advance(seconds(2));
  EXPECT_FALSE(guide->demo());
}

TEST_F(GuideTest, GrantedWithinASecondAndRestartsNeverDoubleTheTimers) {
  settings({400, 400, 640, 400});
  guide->start();
  guide->dragEnded(false);
  EXPECT_EQ(guide->step.get(), Step::drag);
  guide->dragEnded(true);
  EXPECT_EQ(guide->step.get(), Step::dropped);
  guide->start();
  EXPECT_EQ(guide->step.get(), Step::drag);
  guide->start();
  listed = 0;
  main.advance(seconds(1));
  EXPECT_EQ(listed, 30) << "one follow timer";
  allowed = true;
  main.advance(seconds(1));
  EXPECT_EQ(guide->step.get(), Step::granted);
  // Already allowed: start() opens the settings and leaves the running guide as it is.
  guide->start();
  EXPECT_EQ(guide->step.get(), Step::granted);
  EXPECT_TRUE(guide->isRunning());
  guide->stop();
  EXPECT_FALSE(guide->isRunning());
  EXPECT_EQ(guide->panel(), nullptr);
  EXPECT_EQ(opened.size(), 4u);
}

TEST_F(GuideTest, TheIconDragReportsWhetherATargetTookIt) {
  std::vector<ui::DragOperation> outcomes{ui::DragOperation::none, ui::DragOperation::copy};
  std::vector<std::string> dragged;
  ui::setFileDragger([&](const std::string& path) {
    dragged.push_back(path);
    auto o = outcomes.front();
    outcomes.erase(outcomes.begin());
    return o;
  });
  DragSourceView view;
  std::vector<bool> ended;
  view.onEnded = [&](bool accepted) { ended.push_back(accepted); };
  view.mouseDragged({10, 10});  // no press kept
  view.mouseDown({0, 0});
  view.mouseDragged({2, 2});  // 2.8 points: still a click
  EXPECT_TRUE(dragged.empty());
  view.mouseDown({5, 5});  // the next press replaces the kept one
  view.mouseDragged({5, 8});
  EXPECT_TRUE(dragged.empty());
  view.mouseDragged({5, 8.1});
  view.mouseDragged({5, 30});  // one drag per press
  ASSERT_EQ(dragged.size(), 1u);
  EXPECT_FALSE(dragged[0].empty());
  view.mouseDown({0, 0});
  view.mouseDragged({0, 10});
  EXPECT_EQ(ended, (std::vector<bool>{false, true}));
  EXPECT_EQ(DragSourceView::operationMask(true), 3u);
  EXPECT_EQ(DragSourceView::operationMask(false), 0u);
}

TEST_F(GuideTest, StripStatesAndTheDragFromTheIcon) {
  ui::setFileDragger([](const std::string&) { return ui::DragOperation::link; });
  settings({400, 400, 640, 400});
  guide->start();
  main.advance(seconds(1));
  ASSERT_EQ(guide->stripAlpha.get(), 1);
  ui::ViewHost host([g = guide.get()] { return PermissionGuideStrip(g); }, ui::hostOptions(main));
  host.setSize({400, 96});
  host.update();
  EXPECT_TRUE(host.findByText("Drag Kestro into the list above"));
  EXPECT_TRUE(host.findByIdentifier("pulsingArrow"));
  testing::savePNG(host, "guide-strip-drag", ui::Color::black());
  // Dragging the icon out: the target took it.
  auto icon = host.findByIdentifier("dragSource");
  ASSERT_TRUE(icon);
  ui::Point c = icon->center();
  EXPECT_EQ(host.cursorAt(c), ui::CursorShape::openHand) << "the icon can be picked up";
  EXPECT_EQ(host.cursorAt({200, 20}), std::nullopt) << "the instructions keep the arrow";
  host.mouseDown(c);
  host.pointerMoved({c.x + 2, c.y});
  EXPECT_EQ(guide->step.get(), Step::drag);
  host.pointerMoved({c.x + 20, c.y + 20});
  host.mouseUp({c.x + 20, c.y + 20});
  EXPECT_EQ(guide->step.get(), Step::dropped);
  main.advance(seconds(1));
  host.update();
  EXPECT_TRUE(host.findByText("Now switch Kestro on"));
  EXPECT_FALSE(host.findByIdentifier("pulsingArrow"));
  testing::savePNG(host, "guide-strip-dropped", ui::Color::black());
  guide->step = Step::granted;
  main.advance(seconds(1));
  host.update();
  EXPECT_TRUE(host.findByText("Screen Recording is on"));
  EXPECT_TRUE(host.findByIdentifier("relaunch"));
  EXPECT_FALSE(host.findByIdentifier("dragSource"));
  auto close = host.findByIdentifier("closeGuide");
  ASSERT_TRUE(close);
  EXPECT_GT(close->frame.minX(), 340) << "top right";
  EXPECT_LT(close->frame.minY(), 20);
  testing::savePNG(host, "guide-strip-granted", ui::Color::black());
  host.click(*close);
  EXPECT_FALSE(guide->isRunning());
}

// The icon dragged for real on a private X server, through XDND, onto a window of another client
// that accepts a copy, onto one that refuses, and back onto the strip itself.
TEST(IconDragOnScreen, OffersCopyAndLinkAndReportsWhatTheTargetDid) {
  ui::ensureApplication();
  if (qEnvironmentVariableIsSet("KESTRO_DRAG_X_CHILD")) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto screen = ui::screens::main();
    ASSERT_TRUE(screen);
    VirtualScheduler main;
    ScopedMainQueue scope(main);
    PermissionGuide::Services services;
    services.main = &main;
    services.screenCaptureAllowed = [] { return false; };
    services.openPrivacySettings = [](const std::string&) { return true; };
    services.windows = [] { return std::vector<ClientWindow>{}; };
    PermissionGuide guide(services);
    ui::WindowConfig c;
    c.style = ui::WindowStyle::Panel;
    c.level = 27;
    c.activatesOnClick = false;
    ui::Window strip(c, [&guide] { return DragSource(&guide); });
    strip.setFrame({0, screen->frame.maxY() - 56, 56, 56});  // the screen's top left corner
    strip.orderFront();
    const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
    testing::XDropTarget taker(display, {300, 100, 200, 200, true});
    testing::XDropTarget refuser(display, {300, 400, 200, 200, false});
    ASSERT_TRUE(taker.ready() && refuser.ready());
    auto pump = [](int rounds) {
      for (int i = 0; i < rounds; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
      }
    };
    pump(20);
    // Each wait is on its condition, with room for a loaded machine under the sanitizers.
    using Clock = std::chrono::steady_clock;
    constexpr auto kPatience = std::chrono::seconds(60);
    auto pumpUntil = [&](const std::function<bool()>& condition) {
      const auto deadline = Clock::now() + kPatience;
      while (!condition() && Clock::now() < deadline) pump(1);
      return condition();
    };
    const std::string url = "file://" + DragSourceView::draggedFile();
    struct Case {
      const char* name;
      int toX, toY;  // where the button is let go, in root pixels
      testing::XDropTarget* target;
      Step after;
    } cases[] = {
        {"onto a target that takes a copy", 400, 200, &taker, Step::dropped},
        {"onto a target that refuses", 400, 500, &refuser, Step::drag},
        {"back onto the strip", 30, 30, nullptr, Step::drag},
    };
    for (const Case& k : cases) {
      guide.step = Step::drag;
      taker.reset();
      refuser.reset();
      // The person works on a thread of their own: on the main thread the drag runs its own loop.
      // Only a drop onto the target that takes it depends on the order of release and answer.
      const bool takes = k.target == &taker;
      std::atomic<bool> done{false}, answered{!takes};
      std::thread person([&] {
        testing::XUser user(display);
        user.pressButton(28, 28);
        const int steps = 24;
        for (int i = 1; i <= steps; ++i) user.moveTo(28 + (k.toX - 28) * i / steps, 28 + (k.toY - 28) * i / steps);
        // The source drops only what the target has said it takes: a release that reaches it
        // before the target's answer to the last move cancels the drag. It sends a move only once
        // the one before is answered, so on a busy machine the last move may go unsent: then step
        // off, wait for that answer, and step back, until the target has answered at the spot.
        const auto deadline = Clock::now() + kPatience;
        while (takes && Clock::now() < deadline) {
          answered = k.target->waitForAnswerAt(k.toX, k.toY, std::chrono::milliseconds(200));
          if (answered) break;
          user.moveTo(k.toX + 1, k.toY);
          k.target->waitForAnswerAt(k.toX + 1, k.toY, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - Clock::now()));
          user.moveTo(k.toX, k.toY);
        }
        user.releaseButton();
        done = true;
      });
      EXPECT_TRUE(pumpUntil([&] { return done.load(); })) << k.name << ": the person let go";
      person.join();
      EXPECT_TRUE(answered) << k.name << ": the target answered the last move";
      // The target fetches the dropped data from us: keep answering while it does.
      EXPECT_TRUE(pumpUntil([&] { return !k.target || k.target->waitForEnd(std::chrono::milliseconds(0)); }))
          << k.name;
      // The drag ends in the source once it has the target's last word.
      if (k.after != Step::drag) pumpUntil([&] { return guide.step.get() == k.after; });
      pump(20);
      EXPECT_EQ(guide.step.get(), k.after) << k.name;
      for (testing::XDropTarget* t : {&taker, &refuser}) {
        testing::XDropTarget::Session s = t->session();
        if (t != k.target) {
          EXPECT_FALSE(s.dropped) << k.name;
          continue;
        }
        EXPECT_GT(s.positions, 0) << k.name;
        EXPECT_NE(std::find(s.types.begin(), s.types.end(), "text/uri-list"), s.types.end()) << k.name;
        std::vector<std::string> offered = s.actions;
        std::sort(offered.begin(), offered.end());
        EXPECT_EQ(offered, (std::vector<std::string>{"XdndActionCopy", "XdndActionLink"}))
            << k.name << ": copy and link, never a move";
        EXPECT_EQ(s.proposed, "XdndActionCopy") << k.name;
        if (t == &taker) {
          EXPECT_TRUE(s.dropped) << k.name;
          EXPECT_EQ(s.data.substr(0, s.data.find_first_of("\r\n")), url) << k.name;
        } else {
          EXPECT_TRUE(s.data.empty()) << k.name;
        }
      }
    }
    return;
  }
  ui::testing::runOnXServer("KESTRO_DRAG_X_CHILD", "IconDragOnScreen.OffersCopyAndLinkAndReportsWhatTheTargetDid",
                            {"800x600x24", false});
}

}  // namespace
}  // namespace kestro
