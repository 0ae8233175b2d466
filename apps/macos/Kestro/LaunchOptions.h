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

}  // namespace kestro
