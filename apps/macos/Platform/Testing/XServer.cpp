#include "Platform/Testing/XServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace kestro::testing {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kCompositor = "/usr/bin/xcompmgr";

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // A server that ignores the request must not hang the test run.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

bool XServer::installed() {
  return ::access(kXvfb, X_OK) == 0;
}

XServer::XServer(Options options) {
  if (!installed()) return;
  // The server picks a free display and writes its number to the pipe.
  int fds[2];
  if (::pipe(fds) != 0) return;
  server_ = ::fork();
  if (server_ == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    // A white root, so that what the applications draw stands out in captures.
    ::execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", options.screen.c_str(),
            "-nolisten", "tcp", "-wr", "+extension", "Composite", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  ::close(fds[0]);
  if (server_ < 0 || number.empty()) {
    stop(server_);
    return;
  }
  display_ = ":" + number;
  if (options.compositing && ::access(kCompositor, X_OK) == 0) {
    char path[] = "/tmp/xcompmgr-XXXXXX";
    int log = ::mkstemp(path);
    if (log >= 0) compositorLog_ = path;
    compositor_ = ::fork();
    if (compositor_ == 0) {
      ::setenv("DISPLAY", display_.c_str(), 1);
      // Its error reports are kept for the test to read.
      if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
      }
      ::execl(kCompositor, "xcompmgr", nullptr);
      ::_exit(127);
    }
    if (log >= 0) ::close(log);
    // It takes over the screen's compositing at once; give it that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (compositor_ > 0 && ::waitpid(compositor_, nullptr, WNOHANG) == compositor_) compositor_ = -1;
  }
}

XServer::~XServer() {
  stop(compositor_);
  stop(server_);
  if (!compositorLog_.empty()) ::unlink(compositorLog_.c_str());
}

std::string XServer::compositorLog() const {
  if (compositorLog_.empty()) return {};
  std::ifstream in(compositorLog_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestro::testing

namespace kestro::testing {
namespace {

Display* dpy(void* d) {
  return static_cast<Display*>(d);
}

// Lets the server and the applications on it take each step in turn.
void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

}  // namespace

XUser::XUser(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  int event = 0, error = 0, major = 0, minor = 0;
  if (d && !XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    d = nullptr;
  }
  display_ = d;
}

XUser::~XUser() {
  if (display_) XCloseDisplay(dpy(display_));
}

void XUser::moveTo(int x, int y) {
  XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
  XFlush(dpy(display_));
  settle();
}

void XUser::click(int x, int y) {
  pressButton(x, y);
  releaseButton();
}

void XUser::pressButton(int x, int y) {
  moveTo(x, y);
  XTestFakeButtonEvent(dpy(display_), 1, True, CurrentTime);
  XFlush(dpy(display_));
  settle();
}

void XUser::releaseButton() {
  XTestFakeButtonEvent(dpy(display_), 1, False, CurrentTime);
  XFlush(dpy(display_));
  settle();
}

void XUser::press(const std::string& key, const std::vector<std::string>& held) {
  Display* d = dpy(display_);
  auto code = [d](const std::string& name) -> unsigned {
    KeySym sym = XStringToKeysym(name.c_str());
    return sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  };
  std::vector<unsigned> mods;
  for (const auto& m : held)
    if (unsigned c = code(m)) mods.push_back(c);
  const unsigned k = code(key);
  if (!k) return;
  for (unsigned m : mods) XTestFakeKeyEvent(d, m, True, CurrentTime);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  for (auto m = mods.rbegin(); m != mods.rend(); ++m) XTestFakeKeyEvent(d, *m, False, CurrentTime);
  XFlush(d);
  settle();
}

void XUser::holdKeys(const std::vector<std::string>& keys) {
  Display* d = dpy(display_);
  for (const auto& name : keys)
    if (KeySym sym = XStringToKeysym(name.c_str()); sym != NoSymbol)
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), True, CurrentTime);
  XFlush(d);
  settle();
}

void XUser::releaseKeys(const std::vector<std::string>& keys) {
  Display* d = dpy(display_);
  for (auto name = keys.rbegin(); name != keys.rend(); ++name)
    if (KeySym sym = XStringToKeysym(name->c_str()); sym != NoSymbol)
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), False, CurrentTime);
  XFlush(d);
  settle();
}

bool XUser::focusUnderPointer() {
  Display* d = dpy(display_);
  ::Window root = DefaultRootWindow(d), rootReturn = 0, child = 0;
  int rx, ry, wx, wy;
  unsigned mask;
  if (!XQueryPointer(d, root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask) || child == 0) return false;
  ::Window focus = 0;
  int revert;
  XGetInputFocus(d, &focus, &revert);
  // Up from the focus to the root's child it lies in.
  while (focus != 0 && focus != PointerRoot && focus != root) {
    if (focus == child) return true;
    ::Window parent = 0, r = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, focus, &r, &parent, &children, &n)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

void XUser::type(const std::string& text) {
  for (char c : text) {
    std::string name;
    if (c == ' ') name = "space";
    else if (c == '?') name = "question";
    else if (c == '.') name = "period";
    else if (c == ',') name = "comma";
    else if (c == '-') name = "minus";
    else name = std::string(1, c);
    const bool upper = (c >= 'A' && c <= 'Z') || c == '?';
    press(upper && c != '?' ? std::string(1, char(c - 'A' + 'a')) : name,
          upper ? std::vector<std::string>{"Shift_L"} : std::vector<std::string>{});
  }
}

XUser::Image XUser::capture() {
  Display* d = dpy(display_);
  Screen* screen = DefaultScreenOfDisplay(d);
  return capture(0, 0, WidthOfScreen(screen), HeightOfScreen(screen));
}

XUser::Image XUser::capture(int x, int y, int width, int height) {
  Display* d = dpy(display_);
  Image out;
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height),
                            AllPlanes, ZPixmap);
  if (!image) return out;
  out.width = width;
  out.height = height;
  out.rgb.resize(std::size_t(width) * height * 3);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      unsigned long p = XGetPixel(image, col, row);
      std::uint8_t* px = &out.rgb[(std::size_t(row) * width + col) * 3];
      px[0] = std::uint8_t((p & image->red_mask) >> 16);
      px[1] = std::uint8_t((p & image->green_mask) >> 8);
      px[2] = std::uint8_t(p & image->blue_mask);
    }
  XDestroyImage(image);
  return out;
}

}  // namespace kestro::testing
