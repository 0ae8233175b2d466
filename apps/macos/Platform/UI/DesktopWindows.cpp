#include "Platform/UI/DesktopWindows.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include "Platform/UI/Screens.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kestro::ui::desktopwindows {
namespace {

int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

std::vector<unsigned long> property(Display* d, ::Window w, Atom name, Atom type, long most) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, name, 0, most, False, type, &actual, &format, &count, &after, &data) == Success &&
      data && format == 32 && actual == type) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::vector<ClientWindow> clientWindows() {
  std::vector<ClientWindow> out;
  if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return out;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* d = x11 ? x11->display() : nullptr;
  if (!d) return out;
  ::Window root = DefaultRootWindow(d);
  // A window may go away while it is read: its requests then fail quietly.
  XSync(d, False);
  auto previous = XSetErrorHandler(ignoreErrors);
  auto stacking = property(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 4096);
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    ::Window w = ::Window(*it);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    int rx = 0, ry = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child)) continue;
    ClientWindow c;
    c.id = *it;
    auto pid = property(d, w, pidAtom, XA_CARDINAL, 1);
    if (!pid.empty()) c.pid = long(pid[0]);
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_name) c.windowInstance = hint.res_name;
      if (hint.res_class) c.windowClass = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    c.frame = screens::fromQt({double(rx), double(ry), double(attrs.width), double(attrs.height)});
    out.push_back(std::move(c));
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  return out;
}

}  // namespace kestro::ui::desktopwindows
