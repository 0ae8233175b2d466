// Windows, panels, screens, menus and event monitors. Runs on the offscreen platform; the last
// test starts an X server when one is installed and runs a panel and a tray item there.

#include <sys/wait.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QWheelEvent>
#include <QWindow>
#include <csignal>
#include <filesystem>

#include "Platform/UI/Input.h"
#include "Platform/UI/Menus.h"
#include "Platform/UI/Screens.h"
#include "Platform/UI/Window.h"
#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

class Kit : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName("KestroTests");
    QCoreApplication::setApplicationName("PlatformUI");
  }
  void TearDown() override {
    screens::clearTestScreens();
    input::setTestState(std::nullopt, std::nullopt);
  }
  // The notch placement rule: 880 x 620 at the top centre of frame F.
  static Rect notchPanelFrame(Rect f) { return {f.midX() - 440, f.maxY() - 620, 880, 620}; }
  // A transparent panel above other windows that takes the keyboard but never activates.
  static WindowConfig notchLikePanel() {
    WindowConfig c;
    c.style = WindowStyle::Panel;
    c.level = 27;
    c.transparent = true;
    c.canBecomeKey = true;
    c.activatesOnClick = false;
    return c;
  }
};

TEST_F(Kit, TestScreenWithCameraHousingReportsItsAreas) {
  Screen s = Screen::withCameraHousing("Built-in", {0, 0, 1512, 982}, {200, 32});
  EXPECT_EQ(s.safeAreaTop, 32);
  EXPECT_EQ(*s.auxiliaryTopLeftArea, (Rect{0, 950, 656, 32}));
  EXPECT_EQ(*s.auxiliaryTopRightArea, (Rect{856, 950, 656, 32}));
  int changes = 0;
  auto sub = screens::observeChanges([&] { ++changes; });
  screens::setTestScreens({s, Screen{"External", {1512, 0, 1920, 1080}, {1512, 0, 1920, 1050}, 1}});
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(screens::all().size(), 2u);
  EXPECT_EQ(screens::main()->name, "Built-in");
  // The top edge of the primary screen is y = 0 for Qt.
  EXPECT_EQ(screens::toQt({100, 882, 50, 100}), (Rect{100, 0, 50, 100}));
  EXPECT_EQ(screens::fromQt(screens::toQt({7, 8, 9, 10})), (Rect{7, 8, 9, 10}));
}

TEST_F(Kit, NonActivatingPanelAtTheTopCentreOfTheNotchScreen) {
  Screen s = Screen::withCameraHousing("Built-in", {0, 0, 1512, 982}, {200, 32});
  screens::setTestScreens({s});
  WindowConfig c;
  c.style = WindowStyle::Panel;
  c.contentRect = {0, 0, 880, 620};
  c.level = 27;
  c.allWorkspaces = true;
  c.transparent = true;
  c.activatesOnClick = false;
  Window panel(c, [] {
    return color(Color::black())
        .frame(212, 32)
        .frame(View::Flex{{}, {}, kInfinity, {}, {}, kInfinity, Alignment::top()});
  });
  panel.setFrame(notchPanelFrame(s.frame));
  panel.orderFront();
  EXPECT_EQ(panel.frame(), (Rect{316, 362, 880, 620}));
  EXPECT_EQ(panel.qwindow()->geometry(), QRect(316, 0, 880, 620))
      << "flush with the top of the screen";
  Qt::WindowFlags f = panel.qwindow()->flags();
  EXPECT_TRUE(f & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(f & Qt::FramelessWindowHint);
  EXPECT_FALSE(f & Qt::WindowTransparentForInput);
  EXPECT_TRUE(panel.isVisible());
  panel.host().update();
  EXPECT_EQ(panel.host().size(), (Size{880, 620}));

  WindowConfig b = c;
  b.level = 26;
  b.ignoresMouseEvents = true;
  Window backdrop(b, [] { return empty(); });
  EXPECT_TRUE(backdrop.qwindow()->flags() & Qt::WindowTransparentForInput) << "clicks pass through";
}

TEST_F(Kit, TitledWindowMinimumSizeAutosaveAndCloseHides) {
  WindowConfig c;
  c.contentRect = {0, 0, 920, 720};
  c.title = "Kestro";
  c.minimumSize = {640, 460};
  int closed = 0;
  {
    Window w(c, [] { return text("chat"); });
    w.onClose = [&] { ++closed; };
    EXPECT_EQ(w.qwindow()->minimumSize(), QSize(640, 460));
    w.setFrameAutosaveName("KestroChatWindowTest");
    w.setFrame({100, 50, 1000, 700});
    w.makeKeyAndOrderFront();
    QEvent close(QEvent::Close);
    QCoreApplication::sendEvent(w.qwindow(), &close);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(closed, 1);
  }
  Window again(c, [] { return text("chat"); });
  again.center();
  again.setFrameAutosaveName("KestroChatWindowTest");
  EXPECT_EQ(again.frame(), (Rect{100, 50, 1000, 700}))
      << "the saved frame wins over the centred one";
}

TEST_F(Kit, KeysGoToLocalMonitorsThenViewsThenTheMainMenu) {
  std::vector<std::string> log;
  WindowConfig c;
  c.contentRect = {0, 0, 200, 100};
  Window w(c, [&] {
    return button(text("Go"), [&] { log.push_back("button"); })
        .keyboardShortcut({"g", Modifiers::Command});
  });
  w.orderFront();
  w.host().update();
  auto monitor = monitors::addLocalKeyDown([&](const KeyEvent& e) {
    log.push_back("monitor " + std::to_string(e.keyCode));
    return e.keyCode == keycode::escape && e.window == &w;
  });
  MainMenu::shared().install({{"Window",
                               {{"Close Window", [&] { log.push_back("close"); },
                                 KeyEquivalent{"w", Modifiers::Command}}}}});
  auto send = [&](int key, Qt::KeyboardModifiers m) {
    QKeyEvent e(QEvent::KeyPress, key, m);
    QCoreApplication::sendEvent(w.qwindow(), &e);
  };
  send(Qt::Key_Escape, Qt::NoModifier);
  send(Qt::Key_G, Qt::MetaModifier);
  send(Qt::Key_W, Qt::MetaModifier);
  EXPECT_EQ(
      log, (std::vector<std::string>{"monitor 53", "monitor -1", "button", "monitor -1", "close"}));
  MainMenu::shared().install({});
}

TEST_F(Kit, TheWindowCursorFollowsTheViewsUnderThePointer) {
  bool grabbable = true;
  WindowConfig c;
  c.contentRect = {0, 0, 300, 100};
  // A hand over the left box (with a pointing hand over its inner corner), nothing on the right.
  Window w(c, [&] {
    View inner = box(20, 20, "inner").cursor(CursorShape::pointingHand);
    View left = zstack({box(100, 100, "left"), inner}, Alignment::topLeading());
    return hstack({grabbable ? left.cursor(CursorShape::openHand) : left, box(100, 100, "right")}, VAlign::Center,
                  0)
        .frame(300, 100, Alignment::leading());
  });
  w.orderFront();
  auto pump = [] {
    for (int i = 0; i < 10; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(5);
    }
  };
  pump();
  w.host().update();
  auto moveTo = [&](double x, double y) {
    QMouseEvent e(QEvent::MouseMove, QPointF(x, y), QPointF(x, y), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w.qwindow(), &e);
  };
  auto shape = [&] { return w.qwindow()->cursor().shape(); };
  struct Case {
    double x, y;
    Qt::CursorShape expected;
  } cases[] = {
      {50, 50, Qt::OpenHandCursor}, {150, 50, Qt::ArrowCursor}, {10, 10, Qt::PointingHandCursor},
      {50, 80, Qt::OpenHandCursor}, {250, 50, Qt::ArrowCursor},
  };
  for (const auto& k : cases) {
    moveTo(k.x, k.y);
    EXPECT_EQ(shape(), k.expected) << k.x << ", " << k.y;
  }

  // The view under a resting pointer stops asking for the hand: the next update restores the arrow.
  moveTo(50, 50);
  ASSERT_EQ(shape(), Qt::OpenHandCursor);
  grabbable = false;
  w.host().invalidate();
  pump();
  EXPECT_EQ(shape(), Qt::ArrowCursor);
  grabbable = true;
  w.host().invalidate();
  pump();
  EXPECT_EQ(shape(), Qt::OpenHandCursor);
  // Leaving the window forgets the pointer.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(w.qwindow(), &leave);
  EXPECT_EQ(shape(), Qt::ArrowCursor);
}

TEST_F(Kit, APressWhoseReleaseWentElsewhereEndsAtTheNextMoveOrPress) {
  std::vector<std::string> log;
  WindowConfig c;
  c.contentRect = {0, 0, 200, 100};
  Window w(c, [&] {
    return color(Color::white())
        .frame(200, 100)
        .onDrag([&](const DragValue& v) { log.push_back("drag " + std::to_string(int(v.location.x))); },
                [&](const DragValue& v) { log.push_back("end " + std::to_string(int(v.location.x))); }, 1);
  });
  w.orderFront();
  w.host().update();
  auto send = [&](QEvent::Type type, double x, Qt::MouseButtons held) {
    Qt::MouseButton b = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(x, 50), QPointF(x, 50), b, held, Qt::NoModifier);
    QCoreApplication::sendEvent(w.qwindow(), &e);
  };
  // A drag session took the release: the next move comes without the button.
  send(QEvent::MouseButtonPress, 10, Qt::LeftButton);
  send(QEvent::MouseMove, 30, Qt::LeftButton);
  send(QEvent::MouseMove, 60, Qt::NoButton);
  // Lost again, and this time the next thing is a new press.
  send(QEvent::MouseButtonPress, 100, Qt::LeftButton);
  send(QEvent::MouseMove, 120, Qt::LeftButton);
  send(QEvent::MouseButtonPress, 150, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, 150, Qt::NoButton);
  EXPECT_EQ(log, (std::vector<std::string>{"drag 30", "end 60", "drag 120", "end 150"}));
}

TEST_F(Kit, ScrollMonitorsSeePreciseDeltasAndPhases) {
  std::vector<ScrollEvent> seen;
  WindowConfig c;
  c.contentRect = {0, 0, 200, 100};
  Window w(c, [] { return empty(); });
  w.orderFront();
  auto monitor = monitors::addLocalScrollWheel([&](const ScrollEvent& e) {
    seen.push_back(e);
    return true;
  });
  QWheelEvent e(QPointF(10, 10), QPointF(10, 10), QPoint(-30, 4), QPoint(-240, 32), Qt::NoButton,
                Qt::NoModifier, Qt::ScrollBegin, false);
  QCoreApplication::sendEvent(w.qwindow(), &e);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].hasPreciseDeltas);
  EXPECT_EQ(seen[0].deltaX, -30);
  EXPECT_TRUE(has(seen[0].phase, EventPhase::Began));
  EXPECT_EQ(seen[0].momentumPhase, EventPhase::None);
}

TEST_F(Kit, SyntheticGlobalClicksActivationAndModifierState) {
  std::vector<Point> clicks;
  int activations = 0;
  auto a =
      monitors::addGlobalMouseDown([&](const MouseDownEvent& e) { clicks.push_back(e.location); });
  auto b = monitors::observeOtherApplicationActivated([&] { ++activations; });
  monitors::dispatchGlobalMouseDown({{10, 71}, MouseButton::Left});
  monitors::postOtherApplicationActivated();
  EXPECT_EQ(clicks, (std::vector<Point>{{10, 71}}));
  EXPECT_EQ(activations, 1);
  a.cancel();
  monitors::dispatchGlobalMouseDown({{1, 1}, MouseButton::Right});
  EXPECT_EQ(clicks.size(), 1u);

  input::setTestState(Modifiers::Function | Modifiers::Control, Point{5, 6});
  EXPECT_TRUE(has(input::currentModifiers(), Modifiers::Function));
  EXPECT_FALSE(has(input::currentModifiers(), Modifiers::Option));
  EXPECT_EQ(input::pointerLocation(), (Point{5, 6}));
}

TEST_F(Kit, StatusItemMenu) {
  std::vector<std::string> log;
  StatusItem item(
      "graduationcap.fill", "Kestro",
      {{"Open Notch", [&] { log.push_back("open"); }},
       MenuItem::separatorItem(),
       {"Quit Kestro", [&] { log.push_back("quit"); }, KeyEquivalent{"q", Modifiers::Command}},
       {"Disabled", nullptr}});
  EXPECT_EQ(item.accessibilityDescription(), "Kestro");
  EXPECT_TRUE(item.perform("Open Notch"));
  EXPECT_FALSE(item.perform("Disabled"));
  EXPECT_FALSE(item.perform("Missing"));
  EXPECT_EQ(log, (std::vector<std::string>{"open"}));
  EXPECT_EQ(item.isVisible(), item.isAvailable());
}

// In a child process on a fresh X server: a panel at the top centre and a tray item, then a clean
// quit. The parent checks the exit status.
TEST_F(Kit, RunsUnderAnXServer) {
  if (qEnvironmentVariableIsSet("KESTRO_UI_X_CHILD")) {
    QCoreApplication* app = QCoreApplication::instance();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto screen = screens::main();
    ASSERT_TRUE(screen);
    WindowConfig c;
    c.style = WindowStyle::Panel;
    c.level = 27;
    c.allWorkspaces = true;
    c.activatesOnClick = false;
    Window panel(c, [] {
      return fill(Shape::capsule(), Color::black())
          .frame(190, 32)
          .frame(880, 620, Alignment::top());
    });
    panel.setFrame(notchPanelFrame(screen->frame));
    panel.orderFront();
    StatusItem tray("graduationcap.fill", "Kestro", {{"Quit Kestro", [app] { app->quit(); }}});
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(10);
    }
    EXPECT_TRUE(panel.isVisible());
    QRect g = panel.qwindow()->geometry();
    EXPECT_EQ(g.y(), 0);
    EXPECT_EQ(g.x() + g.width() / 2, int(screen->frame.midX()));
    (void)input::currentModifiers();  // the X11 query works
    tray.perform("Quit Kestro");
    return;
  }
  runOnXServer("KESTRO_UI_X_CHILD", "Kit.RunsUnderAnXServer");
}


// Clicks sent through the X server: over the panel's input region they reach the panel, elsewhere
// over the transparent panel (and a click-through one) they reach the window below, which draws
// its new state; no click activates the panel.
TEST_F(Kit, ClicksOutsideAPanelsInputRegionReachTheWindowBelow) {
  if (qEnvironmentVariableIsSet("KESTRO_UI_X_SHAPE_CHILD")) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto screen = screens::main();
    ASSERT_TRUE(screen);
    const Rect frame{0, screen->frame.maxY() - 300, 400, 300};  // the top left corner
    int below = 0, above = 0;
    WindowConfig under;
    under.style = WindowStyle::Panel;
    // Turns red when clicked: the new state must reach the screen, not only the tree.
    Window lower(under, [&] {
      return component("Lower", [&](Scope& scope) {
        auto hit = scope.state(false);
        return color(*hit ? Color{1, 0, 0, 1} : Color::white()).onTap([&below, hit] {
          ++below;
          hit.set(true);
        });
      });
    });
    // Wider than the panel, so that its own pixels show beside it without a compositor.
    lower.setFrame({frame.x(), frame.y(), 600, frame.height()});
    lower.orderFront();
    WindowConfig c = notchLikePanel();
    Window upper(c, [&] { return color(Color::black(0.01)).onTap([&] { ++above; }); });
    upper.setFrame(frame);
    upper.setInputRegion(std::vector<Rect>{{100, 0, 200, 40}});
    upper.orderFront();
    // A click-through backdrop one level lower, shown last: it takes no clicks and stays below.
    WindowConfig behind = notchLikePanel();
    behind.level = 26;
    behind.ignoresMouseEvents = true;
    behind.canBecomeKey = false;
    Window backdrop(behind, [] { return color(Color::clear()); });
    backdrop.setFrame(frame);
    backdrop.orderFront();
    kestro::testing::XUser user(qEnvironmentVariable("DISPLAY").toStdString());
    ASSERT_TRUE(user.connected());
    auto pump = [] {
      for (int i = 0; i < 15; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
      }
    };
    auto click = [&](int x, int y) {
      user.click(x, y);
      pump();
    };
    pump();
    click(150, 20);  // inside the region
    EXPECT_EQ(above, 1);
    EXPECT_EQ(below, 0);
    click(50, 200);  // outside it, still over the panel
    EXPECT_EQ(above, 1);
    EXPECT_EQ(below, 1) << "the click went through";
    auto shown = user.capture(500, 200, 1, 1);
    ASSERT_EQ(shown.rgb.size(), 3u);
    EXPECT_GT(shown.rgb[0], 200);
    EXPECT_LT(shown.rgb[1], 60) << "the window was drawn again in its new state";
    EXPECT_FALSE(upper.isKey()) << "a click on a panel does not activate it";
    upper.setInputRegion(std::nullopt);
    pump();
    click(50, 200);
    EXPECT_EQ(above, 2) << "the whole panel takes input again";
    return;
  }
  runOnXServer("KESTRO_UI_X_SHAPE_CHILD", "Kit.ClicksOutsideAPanelsInputRegionReachTheWindowBelow",
               {"800x600x24", false});
}

}  // namespace
}  // namespace kestro::ui::testing
