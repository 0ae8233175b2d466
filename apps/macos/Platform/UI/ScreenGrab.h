#pragma once

// Pictures of the screen without this process's windows, on X11 through the Composite extension:
// every mapped top-level window's own pixmap is painted in stacking order over the desktop
// background, leaving out our windows, so whatever lies beneath our panels shows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Geometry.h"
#include "Platform/UI/Screens.h"

namespace kestro::ui::screengrab {

struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top down
};

struct Outcome {
  std::optional<Pixels> pixels;
  std::string failure;  // why there is no picture; empty when there is one
};

// When no compositing manager owns the screen, asks the server to keep every top-level window's
// contents in a pixmap (automatic redirection), so that covered windows can be read. Keeps its
// own display connection for the life of the process. Does nothing without X11.
void prepare();

// The root-window rectangle (pixels, top-left origin) scaled to `outWidth` by `outHeight`.
Outcome grab(int x, int y, int width, int height, int outWidth, int outHeight);

// The RandR monitor showing `screen` (matched by name, else by geometry), none without one.
std::optional<std::uint32_t> monitorNumber(const Screen& screen);

}  // namespace kestro::ui::screengrab
