#pragma once

// Other applications' windows as the window manager lists them, for following a settings window
// with a panel of ours.

#include <string>
#include <vector>

#include "Platform/UI/Geometry.h"

namespace kestro::ui::desktopwindows {

struct ClientWindow {
  unsigned long id = 0;
  long pid = 0;  // _NET_WM_PID, 0 when the window names none
  std::string windowClass, windowInstance;  // WM_CLASS
  Rect frame;  // the client area in the screen space of Screens.h (bottom-left origin)
  bool operator==(const ClientWindow&) const = default;
};

// The managed windows front to back (_NET_CLIENT_LIST_STACKING read from the top), mapped ones
// only. Empty without X11 or a window manager that keeps the list.
std::vector<ClientWindow> clientWindows();

}  // namespace kestro::ui::desktopwindows
