#include "Platform/UI/Input.h"

#include <chrono>

#include <QCursor>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <unistd.h>

#include "Platform/UI/Screens.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
#undef None
#undef Bool
#undef Status

namespace kestro::ui {
namespace {

template <typename F>
struct Registry {
  int next = 0;
  std::map<int, F> handlers;
  AnyCancellable add(F f) {
    int id = next++;
    handlers[id] = std::move(f);
    return AnyCancellable([this, id] { handlers.erase(id); });
  }
};

Registry<std::function<bool(const KeyEvent&)>>& keyMonitors() {
  static Registry<std::function<bool(const KeyEvent&)>> r;
  return r;
}
Registry<std::function<bool(const ScrollEvent&)>>& scrollMonitors() {
  static Registry<std::function<bool(const ScrollEvent&)>> r;
  return r;
}
Registry<std::function<void(const MouseDownEvent&)>>& mouseMonitors() {
  static Registry<std::function<void(const MouseDownEvent&)>> r;
  return r;
}
Registry<std::function<void(const MouseDownEvent&)>>& localMouseMonitors() {
  static Registry<std::function<void(const MouseDownEvent&)>> r;
  return r;
}
Registry<std::function<bool(const monitors::FlagsEvent&)>>& flagsMonitors() {
  static Registry<std::function<bool(const monitors::FlagsEvent&)>> r;
  return r;
}
Registry<std::function<void()>>& becameActiveObservers() {
  static Registry<std::function<void()>> r;
  return r;
}
Registry<std::function<void()>>& activationObservers() {
  static Registry<std::function<void()>> r;
  return r;
}
Registry<std::function<void(const monitors::ActiveApplication&)>>& applicationObservers() {
  static Registry<std::function<void(const monitors::ActiveApplication&)>> r;
  return r;
}

std::optional<Modifiers> testModifiers;
std::optional<Point> testPointer;

bool onX11() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
         QGuiApplication::platformName() == QLatin1String("xcb");
}

// One Xlib connection of our own for queries and raw events.
Display* display() {
  static Display* d = onX11() ? XOpenDisplay(nullptr) : nullptr;
  return d;
}

// Raw button presses on the root window reach us whatever window they go to; presses on our own
// windows are left to the local handlers.
struct RawClicks {
  std::unique_ptr<QSocketNotifier> notifier;
  bool started = false;
  int opcode = 0;
};
RawClicks& rawClicks() {
  static RawClicks r;
  return r;
}

void handleRawEvent(Display* d, XEvent& ev) {
  XGenericEventCookie* cookie = &ev.xcookie;
  if (cookie->type != GenericEvent || cookie->extension != rawClicks().opcode ||
      !XGetEventData(d, cookie))
    return;
  if (cookie->evtype == XI_RawButtonPress) {
    auto* raw = static_cast<XIRawEvent*>(cookie->data);
    int button = raw->detail;
    if (button == 1 || button == 3) {
      bool ours = QGuiApplication::topLevelAt(QCursor::pos()) != nullptr;
      if (!ours)
        monitors::dispatchGlobalMouseDown(
            {input::pointerLocation(), button == 1 ? MouseButton::Left : MouseButton::Right});
    }
  }
  XFreeEventData(d, cookie);
}

// Watching which window is active.
struct ActiveWatch {
  bool started = false;
  Atom activeAtom = 0;
  unsigned long last = 0;
};
ActiveWatch& activeWatch() {
  static ActiveWatch w;
  return w;
}

// One property of a window as 32-bit items (Xlib hands them back as longs).
std::vector<unsigned long> windowProperty(Display* d, ::Window w, Atom property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 16, 0, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && actual == type) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string executableOf(long pid) {
  if (pid <= 0) return {};
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string name = exe.filename().string();
  // A replaced binary reads "name (deleted)".
  if (auto at = name.find(" (deleted)"); at != std::string::npos) name.resize(at);
  return name;
}

int ignoreXErrors(Display*, XErrorEvent*) {
  return 0;
}

void activeWindowChanged(Display* d) {
  auto& w = activeWatch();
  auto ids = windowProperty(d, DefaultRootWindow(d), w.activeAtom, XA_WINDOW);
  unsigned long window = ids.empty() ? 0 : ids[0];
  if (window == w.last) return;
  w.last = window;
  if (window == 0) return;
  // The window may be gone already: its properties then read as empty.
  auto oldHandler = XSetErrorHandler(ignoreXErrors);
  monitors::ActiveApplication app;
  app.window = window;
  auto pids = windowProperty(d, ::Window(window), XInternAtom(d, "_NET_WM_PID", 0), XA_CARDINAL);
  if (!pids.empty()) app.pid = long(pids[0]);
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(d, ::Window(window), &hint)) {
    if (hint.res_name) app.windowInstance = hint.res_name;
    if (hint.res_class) app.windowClass = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XSync(d, 0);
  XSetErrorHandler(oldHandler);
  // One of our own windows is not another application.
  if (app.pid == long(getpid())) return;
  for (QWindow* ours : QGuiApplication::allWindows())
    if (ours->handle() && ours->winId() == WId(window)) return;
  app.executable = executableOf(app.pid);
  monitors::postApplicationActivated(app);
}

// Reads our Xlib connection's events whenever the server sends some.
void ensurePump() {
  static std::unique_ptr<QSocketNotifier> notifier;
  Display* d = display();
  if (notifier || !d) return;
  notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(d), QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [d] {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.atom == activeWatch().activeAtom &&
          activeWatch().started)
        activeWindowChanged(d);
      else
        handleRawEvent(d, ev);
    }
  });
}

void startRawClicks() {
  auto& rc = rawClicks();
  if (rc.started) return;
  rc.started = true;
  Display* d = display();
  if (!d) return;
  int event, error;
  if (!XQueryExtension(d, "XInputExtension", &rc.opcode, &event, &error)) return;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawButtonPress);
  XIEventMask em{XIAllMasterDevices, int(sizeof mask), mask};
  XISelectEvents(d, DefaultRootWindow(d), &em, 1);
  XFlush(d);
  ensurePump();
}

// True when the X11 watch runs (then it, not our own deactivation, tells of other applications).
bool startActiveWatch() {
  auto& w = activeWatch();
  if (w.started) return true;
  Display* d = display();
  if (!d) return false;
  w.started = true;
  w.activeAtom = XInternAtom(d, "_NET_ACTIVE_WINDOW", 0);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, DefaultRootWindow(d), &attrs);
  XSelectInput(d, DefaultRootWindow(d), attrs.your_event_mask | PropertyChangeMask);
  auto ids = windowProperty(d, DefaultRootWindow(d), w.activeAtom, XA_WINDOW);
  w.last = ids.empty() ? 0 : ids[0];
  XFlush(d);
  ensurePump();
  return true;
}

}  // namespace

void x11StickToAllDesktops(unsigned long windowId) {
  Display* d = display();
  if (!d) return;
  unsigned long all = 0xFFFFFFFF;
  XChangeProperty(d, ::Window(windowId), XInternAtom(d, "_NET_WM_DESKTOP", 0), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&all), 1);
  XFlush(d);
}

bool x11CompositingManagerRunning() {
  static std::chrono::steady_clock::time_point asked{};
  static bool running = false;
  auto now = std::chrono::steady_clock::now();
  if (asked != std::chrono::steady_clock::time_point{} && now - asked < std::chrono::seconds(1))
    return running;
  asked = now;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* d = x11 ? x11->display() : nullptr;
  if (!d) return running = false;
  std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  running = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != 0;
  return running;
}

void x11Sync() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (Display* d = x11 ? x11->display() : nullptr) XSync(d, False);
}

void x11SetInputRegion(unsigned long windowId, const std::vector<Rect>* rects, double scale) {
  // Qt's own connection, so that the request follows the window's creation in order.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* d = x11 ? x11->display() : nullptr;
  int event = 0, error = 0;
  if (!d || !XShapeQueryExtension(d, &event, &error)) return;
  if (!rects) {
    XShapeCombineMask(d, ::Window(windowId), ShapeInput, 0, 0, 0L, ShapeSet);
  } else {
    std::vector<XRectangle> xr;
    for (const Rect& r : *rects) {
      const long x0 = std::lround(r.minX() * scale), y0 = std::lround(r.minY() * scale);
      const long x1 = std::lround(r.maxX() * scale), y1 = std::lround(r.maxY() * scale);
      if (x1 > x0 && y1 > y0)
        xr.push_back({short(x0), short(y0), static_cast<unsigned short>(x1 - x0),
                      static_cast<unsigned short>(y1 - y0)});
    }
    XShapeCombineRectangles(d, ::Window(windowId), ShapeInput, 0, 0, xr.data(), int(xr.size()),
                            ShapeSet, Unsorted);
  }
  XFlush(d);
}

namespace monitors {

AnyCancellable addLocalKeyDown(std::function<bool(const KeyEvent&)> h) {
  return keyMonitors().add(std::move(h));
}
AnyCancellable addLocalScrollWheel(std::function<bool(const ScrollEvent&)> h) {
  return scrollMonitors().add(std::move(h));
}
AnyCancellable addGlobalMouseDown(std::function<void(const MouseDownEvent&)> h) {
  startRawClicks();
  return mouseMonitors().add(std::move(h));
}

bool dispatchKeyDown(const KeyEvent& e) {
  auto handlers = keyMonitors().handlers;
  for (auto& [id, h] : handlers)
    if (h(e)) return true;
  return false;
}

bool dispatchScrollWheel(const ScrollEvent& e) {
  auto handlers = scrollMonitors().handlers;
  for (auto& [id, h] : handlers)
    if (h(e)) return true;
  return false;
}

void dispatchGlobalMouseDown(const MouseDownEvent& e) {
  auto handlers = mouseMonitors().handlers;
  for (auto& [id, h] : handlers) h(e);
}

AnyCancellable addLocalMouseDown(std::function<void(const MouseDownEvent&)> h) {
  return localMouseMonitors().add(std::move(h));
}
void dispatchLocalMouseDown(const MouseDownEvent& e) {
  auto handlers = localMouseMonitors().handlers;
  for (auto& [id, h] : handlers) h(e);
}

AnyCancellable observeOtherApplicationActivated(std::function<void()> h) {
  static bool connected = false;
  if (!connected && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connected = true;
    // Without the X11 watch, our application losing activation is the sign that another one
    // took it.
    if (!startActiveWatch())
      QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged,
                       [](Qt::ApplicationState s) {
                         if (s == Qt::ApplicationInactive) postOtherApplicationActivated();
                       });
  }
  return activationObservers().add(std::move(h));
}

AnyCancellable addLocalFlagsChanged(std::function<bool(const FlagsEvent&)> h) {
  return flagsMonitors().add(std::move(h));
}

bool dispatchFlagsChanged(const FlagsEvent& e) {
  auto handlers = flagsMonitors().handlers;
  for (auto& [id, h] : handlers)
    if (h(e)) return true;
  return false;
}

std::uint32_t modifierFlagsFromX11(unsigned state) {
  std::uint32_t flags = 0;
  if (state & 0x01) flags |= 0x20000;   // Shift
  if (state & 0x02) flags |= 0x10000;   // Lock
  if (state & 0x04) flags |= 0x40000;   // Control
  if (state & 0x08) flags |= 0x80000;   // Mod1: Alt
  if (state & 0x20) flags |= 0x800000;  // Mod3: Hyper
  if (state & 0x40) flags |= 0x100000;  // Mod4: Super
  return flags;
}

AnyCancellable observeApplicationBecameActive(std::function<void()> h) {
  static bool connected = false;
  if (!connected && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connected = true;
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged,
                     [](Qt::ApplicationState s) {
                       if (s == Qt::ApplicationActive) postApplicationBecameActive();
                     });
  }
  return becameActiveObservers().add(std::move(h));
}

void postApplicationBecameActive() {
  auto handlers = becameActiveObservers().handlers;
  for (auto& [id, h] : handlers) h();
}

void postOtherApplicationActivated() {
  auto handlers = activationObservers().handlers;
  for (auto& [id, h] : handlers) h();
}

AnyCancellable observeApplicationActivated(std::function<void(const ActiveApplication&)> h) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) startActiveWatch();
  return applicationObservers().add(std::move(h));
}

void postApplicationActivated(const ActiveApplication& app) {
  auto handlers = applicationObservers().handlers;
  for (auto& [id, h] : handlers) h(app);
  postOtherApplicationActivated();
}

}  // namespace monitors

namespace input {

void setTestState(std::optional<Modifiers> m, std::optional<Point> p) {
  testModifiers = m;
  testPointer = p;
}

Modifiers currentModifiers() {
  if (testModifiers) return *testModifiers;
  Display* d = display();
  if (!d) return Modifiers(0);
  ::Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
    return Modifiers(0);
  unsigned out = 0;
  if (mask & ShiftMask) out |= unsigned(Modifiers::Shift);
  if (mask & ControlMask) out |= unsigned(Modifiers::Control);
  if (mask & Mod1Mask) out |= unsigned(Modifiers::Option);
  if (mask & Mod4Mask) out |= unsigned(Modifiers::Command);
  if (mask & Mod3Mask) out |= unsigned(Modifiers::Function);
  return Modifiers(out);
}

Point pointerLocation() {
  if (testPointer) return *testPointer;
  QPoint q = QCursor::pos();
  Rect r = screens::fromQt({double(q.x()), double(q.y()), 0, 0});
  return r.origin;
}

}  // namespace input
}  // namespace kestro::ui
