#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include "Platform/UI/DesktopWindows.h"
#include "Platform/UI/Screens.h"
#include "TestSupport.h"

// Xlib's macros clash with Qt's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestro::ui::testing {
namespace {

// Windows of another client, listed on the root as a window manager would.
TEST(DesktopWindows, ListsManagedWindowsFrontToBackWithClassPidAndFrame) {
  ensureApplication();
  if (qEnvironmentVariableIsSet("KESTRO_UI_X_CLIENTS_CHILD")) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    ::Window root = DefaultRootWindow(d);
    auto make = [&](int x, int y, int w, int h, const char* instance, const char* cls, long pid, bool map) {
      XSetWindowAttributes a;
      a.override_redirect = True;
      ::Window win = XCreateWindow(d, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect, &a);
      XClassHint hint{const_cast<char*>(instance), const_cast<char*>(cls)};
      XSetClassHint(d, win, &hint);
      unsigned long p = static_cast<unsigned long>(pid);
      XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&p), 1);
      if (map) XMapWindow(d, win);
      return win;
    };
    ::Window back = make(10, 20, 640, 480, "gnome-control-center", "Gnome-control-center", 4242, true);
    ::Window hidden = make(0, 0, 100, 100, "hidden", "Hidden", 1, false);
    ::Window front = make(300, 100, 200, 150, "xterm", "XTerm", 77, true);
    unsigned long stacking[] = {back, hidden, front};  // bottom to top
    XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(stacking), 3);
    XSync(d, False);
    auto list = desktopwindows::clientWindows();
    ASSERT_EQ(list.size(), 2u) << "the unmapped one is left out";
    double h = screens::main()->frame.height();
    EXPECT_EQ(list[0].id, front);
    EXPECT_EQ(list[0].windowClass, "XTerm");
    EXPECT_EQ(list[0].pid, 77);
    EXPECT_EQ(list[0].frame, Rect(300, h - 250, 200, 150));
    EXPECT_EQ(list[1].id, back);
    EXPECT_EQ(list[1].windowInstance, "gnome-control-center");
    EXPECT_EQ(list[1].pid, 4242);
    EXPECT_EQ(list[1].frame, Rect(10, h - 500, 640, 480));
    XDestroyWindow(d, front);
    XSync(d, False);
    EXPECT_EQ(desktopwindows::clientWindows().size(), 1u) << "a window gone meanwhile is passed over";
    XCloseDisplay(d);
    return;
  }
  runOnXServer("KESTRO_UI_X_CLIENTS_CHILD", "DesktopWindows.ListsManagedWindowsFrontToBackWithClassPidAndFrame",
               {"800x600x24", false});
}

}  // namespace
}  // namespace kestro::ui::testing
