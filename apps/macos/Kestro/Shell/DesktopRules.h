#pragma once

// The rules by which the shell reads the rest of the desktop: whether a click landed on the
// Dock (or the panel that plays its part), and how a two-finger horizontal swipe over the open
// home screen steps through the courses.

#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Geometry.h"

namespace kestro {

namespace ui {
struct Screen;
struct ScrollEvent;
}  // namespace ui

// The Dock's preferences as far as its size and edge go; fields are none when missing or of
// another type.
struct DockPreferences {
  std::optional<double> tileSize, largeSize;
  std::optional<bool> magnification;
  std::optional<std::string> orientation;
};

// The preferences domain "com.apple.dock" when it can be opened.
std::optional<DockPreferences> readDockPreferences();

// Thickness of the band along the Dock's edge that counts as the Dock, and that edge.
struct DockBand {
  double thickness = 72;
  std::string orientation = "bottom";
};
DockBand dockBand(const std::optional<DockPreferences>& preferences);

// True when `p` (screen space, bottom-left origin) lies in the Dock band of the first screen
// whose frame holds it.
bool isPointOverDock(ui::Point p, const std::vector<ui::Screen>& screens,
                     const std::optional<DockPreferences>& preferences);

// The progress of one two-finger swipe.
struct SwipeState {
  double travel = 0;
  bool handled = false;
};

struct SwipeOutcome {
  bool swallow = false;
  int courseStep = 0;  // +1 next course, -1 previous, 0 none
};

// One scroll event of a swipe the shell may take (the caller has checked every condition of
// the notch and the course list): vertical scrolls pass on, and one swipe moves by one course
// at most once it travelled more than 40 points.
SwipeOutcome trackSwipe(SwipeState& state, const ui::ScrollEvent& event);

}  // namespace kestro
