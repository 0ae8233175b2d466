// Which application became active, read from the X server. Runs in a child process on a fresh
// Xvfb when one is installed; skipped otherwise.

#include <sys/wait.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>
#include <QWindow>
#include <csignal>
#include <filesystem>

#include "Platform/UI/Input.h"
#include "TestSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace kestro::ui::testing {
namespace {

class ActiveApplication : public UITest {};

void pump(const std::function<bool()>& done) {
  for (int i = 0; i < 100 && !done(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// What another client does: a window with (or without) a pid and a class, then made active the
// way a window manager announces it.
unsigned long otherWindow(Display* d, long pid, const char* instance, const char* cls) {
  ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  if (pid > 0) {
    unsigned long p = (unsigned long)pid;
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", 0), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&p), 1);
  }
  if (cls) {
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(cls)};
    XSetClassHint(d, w, &hint);
  }
  XFlush(d);
  return w;
}

void activate(Display* d, unsigned long w) {
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", 0), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  XFlush(d);
}

TEST_F(ActiveApplication, ReportsTheApplicationOfTheNewActiveWindow) {
  if (qEnvironmentVariableIsSet("KESTRO_UI_X_ACTIVE_CHILD")) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    std::vector<monitors::ActiveApplication> seen;
    int plain = 0;
    auto a = monitors::observeApplicationActivated(
        [&](const monitors::ActiveApplication& app) { seen.push_back(app); });
    auto b = monitors::observeOtherApplicationActivated([&] { ++plain; });
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    // A real other process, so its executable name can be read.
    pid_t sleeper = fork();
    if (sleeper == 0) {
      execl("/bin/sleep", "sleep", "30", nullptr);
      _exit(127);
    }
    QWindow ours;
    ours.resize(20, 20);
    ours.show();
    pump([] { return false; });

    struct Case {
      unsigned long window;
      size_t reports;  // total so far
      std::string executable, cls, instance;
    };
    unsigned long withPid = otherWindow(d, sleeper, "tutor-notes", "TutorNotes");
    unsigned long noPid = otherWindow(d, 0, "xterm", "XTerm");
    unsigned long bare = otherWindow(d, 0, nullptr, nullptr);
    for (const Case& c : {Case{withPid, 1, "sleep", "TutorNotes", "tutor-notes"},
                          Case{withPid, 1, "", "", ""},  // unchanged: no report
                          Case{noPid, 2, "", "XTerm", "xterm"},
                          Case{(unsigned long)ours.winId(), 2, "", "", ""},  // our own window
                          Case{bare, 3, "", "", ""}}) {
      activate(d, c.window);
      size_t before = seen.size();
      pump([&] { return seen.size() > before; });
      ASSERT_EQ(seen.size(), c.reports) << c.window;
      if (seen.size() == before) continue;
      EXPECT_EQ(seen.back().window, c.window);
      EXPECT_EQ(seen.back().executable, c.executable);
      EXPECT_EQ(seen.back().windowClass, c.cls);
      EXPECT_EQ(seen.back().windowInstance, c.instance);
    }
    EXPECT_EQ(seen[0].pid, long(sleeper));
    EXPECT_EQ(plain, 3) << "plain observers hear of every other application";
    kill(sleeper, SIGTERM);
    waitpid(sleeper, nullptr, 0);
    XCloseDisplay(d);
    return;
  }
  runOnXServer("KESTRO_UI_X_ACTIVE_CHILD",
               "ActiveApplication.ReportsTheApplicationOfTheNewActiveWindow", {"800x600x24", false});
}

}  // namespace
}  // namespace kestro::ui::testing
