#pragma once

// What the process arguments ask for: the browser's native-messaging host role, and the launch
// switch that opens a view once launching has finished.

#include <optional>
#include <string>
#include <vector>

namespace kestro {

enum class LaunchSwitch { settings, permissions, cheatSheet, chat, open };

// True when an argument after the executable path begins with "chrome-extension://".
bool isNativeMessagingHost(const std::vector<std::string>& arguments);

// The first of "--settings", "--permissions", "--cheat-sheet", "--chat", "--open" (in that order
// of precedence) present anywhere in the arguments.
std::optional<LaunchSwitch> chooseLaunchSwitch(const std::vector<std::string>& arguments);

// How the application reaches the screen, from DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM (null
// or empty when unset). The modifier chord, the click monitor and the window tracking speak X11,
// so under Wayland the application runs through XWayland whenever there is an X display.
struct DisplayChoice {
  bool usable = false;                   // there is something to show windows on
  std::optional<std::string> qtPlatform;  // the Qt platform to ask for, when it must be forced
  std::optional<std::string> notice;      // one line for standard error
};
DisplayChoice chooseDisplay(const char* display, const char* wayland, const char* qtPlatform);

}  // namespace kestro
