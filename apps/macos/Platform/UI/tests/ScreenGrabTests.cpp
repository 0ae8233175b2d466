#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>

#include "Platform/UI/ScreenGrab.h"
#include "Platform/UI/Screens.h"
#include "Platform/UI/Window.h"
#include "TestSupport.h"

// Xlib's macros clash with Qt's names: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestro::ui::testing {
namespace {

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

std::uint32_t pixelAt(const screengrab::Pixels& p, int x, int y) {
  const std::uint8_t* q = &p.rgba[(std::size_t(y) * p.width + x) * 4];
  return (std::uint32_t(q[0]) << 16) | (std::uint32_t(q[1]) << 8) | q[2];
}

// Another application's window, painted by the server: blue on the left, green on the right.
struct PatternWindow {
  Display* d = XOpenDisplay(nullptr);
  ::Window w = 0;
  PatternWindow(int x, int y, int width, int height) {
    ::Window root = DefaultRootWindow(d);
    XSetWindowAttributes a;
    a.background_pixel = 0x0000ff;
    a.override_redirect = True;
    w = XCreateWindow(d, root, x, y, unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    a.background_pixel = 0x00ff00;
    ::Window right = XCreateWindow(d, w, width / 2, 0, unsigned(width - width / 2), unsigned(height), 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
    XMapWindow(d, right);
    XMapWindow(d, w);
    XSync(d, False);
  }
  ~PatternWindow() { XCloseDisplay(d); }
};

// Our own opaque red panel over the pattern's middle stays out of the picture, the pattern
// beneath it shows, and the scaled grab keeps the layout.
TEST(ScreenGrab, LeavesOutOurWindowsAndShowsWhatLiesBeneath) {
  ensureApplication();
  if (qEnvironmentVariableIsSet("KESTRO_UI_X_GRAB_CHILD")) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    screengrab::prepare();
    PatternWindow pattern(100, 100, 400, 200);
    WindowConfig c;
    c.style = WindowStyle::Panel;
    c.level = 25;
    c.canBecomeKey = false;
    c.activatesOnClick = false;
    Window ours(c, [] { return color(Color{1, 0, 0, 1}); });
    // 200 × 100 in the middle of the pattern (Qt's top-left space is the root's).
    ours.setFrame(screens::fromQt(Rect(200, 150, 200, 100)));
    ours.orderFront();
    pump(600);
    screengrab::Outcome full = screengrab::grab(100, 100, 400, 200, 400, 200);
    ASSERT_TRUE(full.pixels) << full.failure;
    EXPECT_EQ(full.pixels->width, 400);
    EXPECT_EQ(full.pixels->height, 200);
    EXPECT_EQ(pixelAt(*full.pixels, 10, 10), 0x0000ffu);
    EXPECT_EQ(pixelAt(*full.pixels, 150, 100), 0x0000ffu);  // under our panel
    EXPECT_EQ(pixelAt(*full.pixels, 250, 100), 0x00ff00u);  // under our panel
    EXPECT_EQ(pixelAt(*full.pixels, 390, 190), 0x00ff00u);
    // Beside the pattern: the black root (Xvfb has no background pixmap).
    screengrab::Outcome edge = screengrab::grab(80, 100, 40, 10, 80, 20);
    ASSERT_TRUE(edge.pixels);
    EXPECT_EQ(edge.pixels->width, 80);
    EXPECT_EQ(pixelAt(*edge.pixels, 5, 5), 0x000000u);
    EXPECT_EQ(pixelAt(*edge.pixels, 75, 15), 0x0000ffu);
    EXPECT_TRUE(screengrab::monitorNumber(*screens::main()).has_value());
    return;
  }
  runOnXServer("KESTRO_UI_X_GRAB_CHILD", "ScreenGrab.LeavesOutOurWindowsAndShowsWhatLiesBeneath",
               {"800x600x24", false});
}

}  // namespace
}  // namespace kestro::ui::testing
