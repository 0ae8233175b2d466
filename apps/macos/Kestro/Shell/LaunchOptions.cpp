#include "Kestro/Shell/LaunchOptions.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kestro {

bool isNativeMessagingHost(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i)
    if (std::string_view(arguments[i]).starts_with("chrome-extension://")) return true;
  return false;
}

std::optional<LaunchSwitch> chooseLaunchSwitch(const std::vector<std::string>& arguments) {
  static const std::pair<const char*, LaunchSwitch> kSwitches[] = {
      {"--settings", LaunchSwitch::settings}, {"--permissions", LaunchSwitch::permissions},
      {"--cheat-sheet", LaunchSwitch::cheatSheet}, {"--chat", LaunchSwitch::chat},
      {"--open", LaunchSwitch::open}};
  for (auto [name, value] : kSwitches)
    if (std::find(arguments.begin(), arguments.end(), name) != arguments.end()) return value;
  return std::nullopt;
}


DisplayChoice chooseDisplay(const char* display, const char* wayland, const char* qtPlatform) {
  auto set = [](const char* v) { return v && *v; };
  DisplayChoice c;
  if (set(qtPlatform) && std::string_view(qtPlatform) == "offscreen") {
    c.usable = true;
    return c;
  }
  if (set(display)) {
    c.usable = true;
    // A Wayland session with XWayland: X11 it is, unless the platform was chosen by hand.
    if (set(wayland) && !set(qtPlatform)) c.qtPlatform = "xcb";
    return c;
  }
  if (set(wayland)) {
    c.usable = true;
    c.notice =
        "kestro: no X display (XWayland); the modifier-key shortcut, closing the notch by clicking "
        "elsewhere and following the active window are off";
    return c;
  }
  c.notice = "kestro: no display found; set DISPLAY (X11) or WAYLAND_DISPLAY";
  return c;
}

}  // namespace kestro
