#pragma once

// A window of another X client showing a fixed picture, for tests that look at what lies beneath
// our own windows. The server paints the picture itself (it is the window's background), so no
// thread serves it; it goes with the object.

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::testing {

class XPictureWindow {
 public:
  // `rgb`: rows top down, three bytes a pixel, `width` × `height`; placed at (x, y) in root pixels.
  XPictureWindow(const std::string& display, int x, int y, int width, int height, const std::vector<std::uint8_t>& rgb);
  ~XPictureWindow();
  XPictureWindow(const XPictureWindow&) = delete;
  XPictureWindow& operator=(const XPictureWindow&) = delete;

  // False when the display could not be opened or lacks a 24-bit true-colour visual.
  bool ready() const { return window_ != 0; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long pixmap_ = 0;
};

}  // namespace kestro::testing
