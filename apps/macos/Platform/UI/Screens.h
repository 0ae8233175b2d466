#pragma once

// The screen list as the application kit reports it: rectangles in a space whose origin is the
// bottom-left corner of the primary screen, y growing upward, so that placement rules such as
// "origin (F.midX - 440, F.maxY - 620)" read as written. Tests define their own screens, including
// one with a camera housing, which no Linux screen has.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Publisher.h"
#include "Platform/UI/Geometry.h"

namespace kestro::ui {

struct Screen {
  std::string name;
  Rect frame;
  Rect visibleFrame;  // without panels and docks
  double backingScaleFactor = 1;
  // The camera housing: the top safe-area inset and the two areas beside it (none without one).
  double safeAreaTop = 0;
  std::optional<Rect> auxiliaryTopLeftArea = {}, auxiliaryTopRightArea = {};

  // A screen whose top edge has a housing of `housing` size at its centre.
  static Screen withCameraHousing(std::string name, Rect frame, Size housing, double scale = 2);
  bool operator==(const Screen&) const = default;
};

namespace screens {

// Test screens when set, else the display's screens; the primary screen first.
std::vector<Screen> all();
std::optional<Screen> main();
void setTestScreens(std::vector<Screen> list);  // notifies the change observers
void clearTestScreens();
// Called on the main thread whenever screens are added, removed or change geometry.
[[nodiscard]] AnyCancellable observeChanges(std::function<void()> handler);

// Between the bottom-left space above and Qt's top-left global coordinates.
Rect toQt(Rect r);
Rect fromQt(Rect r);

}  // namespace screens
}  // namespace kestro::ui
