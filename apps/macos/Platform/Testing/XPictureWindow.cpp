#include "Platform/Testing/XPictureWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

namespace kestro::testing {

XPictureWindow::XPictureWindow(const std::string& display, int x, int y, int width, int height,
                               const std::vector<std::uint8_t>& rgb) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  display_ = d;
  int screen = DefaultScreen(d);
  XVisualInfo info;
  if (!XMatchVisualInfo(d, screen, 24, TrueColor, &info) || rgb.size() < std::size_t(width) * height * 3) return;
  ::Window root = RootWindow(d, screen);
  Pixmap pixmap = XCreatePixmap(d, root, width, height, 24);
  // XDestroyImage frees the buffer with free().
  auto* bytes = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
  XImage* image = XCreateImage(d, info.visual, 24, ZPixmap, 0, bytes, width, height, 32, 0);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      const std::uint8_t* p = &rgb[(std::size_t(row) * width + col) * 3];
      XPutPixel(image, col, row, (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2]);
    }
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, width, height);
  XFreeGC(d, gc);
  XDestroyImage(image);
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = pixmap;
  attributes.override_redirect = True;  // placed exactly, with no frame
  window_ = XCreateWindow(d, root, x, y, width, height, 0, 24, InputOutput, info.visual,
                          CWBackPixmap | CWOverrideRedirect, &attributes);
  pixmap_ = pixmap;
  XMapRaised(d, window_);
  XSync(d, False);
}

XPictureWindow::~XPictureWindow() {
  Display* d = static_cast<Display*>(display_);
  if (!d) return;
  if (window_) XDestroyWindow(d, window_);
  if (pixmap_) XFreePixmap(d, pixmap_);
  XCloseDisplay(d);
}

}  // namespace kestro::testing
