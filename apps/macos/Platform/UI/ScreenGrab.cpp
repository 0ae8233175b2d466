#include "Platform/UI/ScreenGrab.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kestro::ui::screengrab {
namespace {

int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// Xlib's error handler is process-wide: keep ours in place only while we talk to the server.
struct QuietErrors {
  explicit QuietErrors(Display* d) : display(d), previous(XSetErrorHandler(ignoreErrors)) {}
  ~QuietErrors() {
    XSync(display, False);
    XSetErrorHandler(previous);
  }
  Display* display;
  int (*previous)(Display*, XErrorEvent*);
};

std::mutex& grabMutex() {
  static std::mutex m;
  return m;
}

// Our own connection, opened on first use and kept: automatic redirection lasts as long as the
// connection that asked for it.
Display* display() {
  static Display* d = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  return d;
}

std::vector<unsigned long> cardinals(Display* d, ::Window w, Atom property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + count);
    }
    XFree(data);
  }
  return out;
}

// A window of this process: its own _NET_WM_PID, or a frame holding a client that carries ours.
bool isOurs(Display* d, ::Window w, Atom pidAtom, int depth = 0) {
  auto pid = cardinals(d, w, pidAtom, XA_CARDINAL);
  if (!pid.empty()) return pid[0] == static_cast<unsigned long>(getpid());
  if (depth >= 2) return false;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  bool ours = false;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !ours; ++i) ours = isOurs(d, children[i], pidAtom, depth + 1);
    if (children) XFree(children);
  }
  return ours;
}

// Paints `image` (a window's or the background's pixels) at (dx, dy) of the canvas.
void paint(Pixels& canvas, XImage* image, int dx, int dy, bool hasAlpha) {
  for (int y = 0; y < image->height; ++y) {
    int cy = dy + y;
    if (cy < 0 || cy >= canvas.height) continue;
    for (int x = 0; x < image->width; ++x) {
      int cx = dx + x;
      if (cx < 0 || cx >= canvas.width) continue;
      unsigned long p = XGetPixel(image, x, y);
      auto r = std::uint8_t((p >> 16) & 0xff), g = std::uint8_t((p >> 8) & 0xff), b = std::uint8_t(p & 0xff);
      std::uint8_t* out = &canvas.rgba[(std::size_t(cy) * canvas.width + cx) * 4];
      if (!hasAlpha) {
        out[0] = r, out[1] = g, out[2] = b, out[3] = 255;
        continue;
      }
      // Premultiplied source over an opaque canvas.
      unsigned a = (p >> 24) & 0xff;
      out[0] = std::uint8_t(std::min(255u, r + out[0] * (255 - a) / 255));
      out[1] = std::uint8_t(std::min(255u, g + out[1] * (255 - a) / 255));
      out[2] = std::uint8_t(std::min(255u, b + out[2] * (255 - a) / 255));
      out[3] = 255;
    }
  }
}

// Copies the part of `drawable` that lies in the canvas, `origin` being the drawable's position
// in root pixels and (x0, y0) the canvas's.
void paintDrawable(Display* d, Pixels& canvas, Drawable drawable, int originX, int originY, int w, int h, int x0,
                   int y0, bool hasAlpha) {
  int left = std::max(originX, x0), top = std::max(originY, y0);
  int right = std::min(originX + w, x0 + canvas.width), bottom = std::min(originY + h, y0 + canvas.height);
  if (right <= left || bottom <= top) return;
  XImage* image = XGetImage(d, drawable, left - originX, top - originY, unsigned(right - left), unsigned(bottom - top),
                            AllPlanes, ZPixmap);
  if (!image) return;
  paint(canvas, image, left - x0, top - y0, hasAlpha);
  XDestroyImage(image);
}

Pixels scaled(const Pixels& in, int width, int height) {
  if (in.width == width && in.height == height) return in;
  Pixels out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int sx = std::min(in.width - 1, x * in.width / std::max(1, width));
      int sy = std::min(in.height - 1, y * in.height / std::max(1, height));
      std::memcpy(&out.rgba[(std::size_t(y) * width + x) * 4], &in.rgba[(std::size_t(sy) * in.width + sx) * 4], 4);
    }
  return out;
}

}  // namespace

void prepare() {
  std::lock_guard lock(grabMutex());
  Display* d = display();
  if (!d) return;
  int event = 0, error = 0;
  if (!XCompositeQueryExtension(d, &event, &error)) return;
  std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  if (XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None) return;
  QuietErrors quiet(d);
  XCompositeRedirectSubwindows(d, DefaultRootWindow(d), CompositeRedirectAutomatic);
}

Outcome grab(int x, int y, int width, int height, int outWidth, int outHeight) {
  std::lock_guard lock(grabMutex());
  Display* d = display();
  if (!d) return {std::nullopt, "There is no X11 display to capture."};
  int event = 0, error = 0;
  if (!XCompositeQueryExtension(d, &event, &error))
    return {std::nullopt, "Screen capture needs the X Composite extension, which this display lacks."};
  if (width <= 0 || height <= 0 || outWidth <= 0 || outHeight <= 0) return {};
  QuietErrors quiet(d);
  ::Window root = DefaultRootWindow(d);
  Pixels canvas{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0)};
  for (std::size_t i = 3; i < canvas.rgba.size(); i += 4) canvas.rgba[i] = 255;  // black

  auto background = cardinals(d, root, XInternAtom(d, "_XROOTPMAP_ID", False), XA_PIXMAP);
  if (!background.empty() && background[0]) {
    ::Window r = 0;
    int bx = 0, by = 0;
    unsigned bw = 0, bh = 0, border = 0, depth = 0;
    if (XGetGeometry(d, background[0], &r, &bx, &by, &bw, &bh, &border, &depth))
      paintDrawable(d, canvas, background[0], 0, 0, int(bw), int(bh), x, y, false);
  }

  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  ::Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &rootReturn, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {  // bottom to top
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      if (a.map_state != IsViewable || a.c_class == InputOnly) continue;
      int wx = a.x, wy = a.y, ww = a.width + 2 * a.border_width, wh = a.height + 2 * a.border_width;
      if (wx >= x + width || wy >= y + height || wx + ww <= x || wy + wh <= y) continue;
      if (isOurs(d, children[i], pidAtom)) continue;
      Pixmap pixmap = XCompositeNameWindowPixmap(d, children[i]);
      if (!pixmap) continue;
      paintDrawable(d, canvas, pixmap, wx, wy, ww, wh, x, y, a.depth == 32);
      XFreePixmap(d, pixmap);
    }
    if (children) XFree(children);
  }
  return {scaled(canvas, outWidth, outHeight), {}};
}

std::optional<std::uint32_t> monitorNumber(const Screen& screen) {
  std::lock_guard lock(grabMutex());
  Display* d = display();
  if (!d) return std::nullopt;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  if (!monitors) return std::nullopt;
  Rect qt = screens::toQt(screen.frame);
  std::optional<std::uint32_t> found;
  for (int i = 0; i < n && !found; ++i) {
    char* name = XGetAtomName(d, monitors[i].name);
    if (name && screen.name == name) found = std::uint32_t(i);
    if (name) XFree(name);
  }
  for (int i = 0; i < n && !found; ++i)
    if (monitors[i].x == int(qt.x()) && monitors[i].y == int(qt.y()) && monitors[i].width == int(qt.width()) &&
        monitors[i].height == int(qt.height()))
      found = std::uint32_t(i);
  XRRFreeMonitors(monitors);
  return found;
}

}  // namespace kestro::ui::screengrab
