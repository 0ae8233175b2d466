#include "Kestro/LaunchOptions.h"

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

}  // namespace kestro
