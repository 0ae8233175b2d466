#include <gtest/gtest.h>

#include "Kestro/Shell/LaunchOptions.h"

namespace kestro {
namespace {

TEST(LaunchOptions, HostRoleLooksOnlyPastTheExecutable) {
  EXPECT_TRUE(isNativeMessagingHost({"/opt/kestro", "chrome-extension://abc/"}));
  EXPECT_TRUE(isNativeMessagingHost({"/opt/kestro", "--parent-window=0", "chrome-extension://abc/"}));
  EXPECT_FALSE(isNativeMessagingHost({"chrome-extension://abc/"}));
  EXPECT_FALSE(isNativeMessagingHost({"/opt/kestro", "--chat", "xchrome-extension://"}));
  EXPECT_FALSE(isNativeMessagingHost({}));
}

TEST(LaunchOptions, FirstSwitchInPrecedenceOrderWins) {
  struct Case {
    std::vector<std::string> args;
    std::optional<LaunchSwitch> expected;
  };
  const Case cases[] = {
      {{"kestro"}, std::nullopt},
      {{"kestro", "--chat", "--settings"}, LaunchSwitch::settings},
      {{"kestro", "--open", "--chat"}, LaunchSwitch::chat},
      {{"kestro", "--cheat-sheet", "--permissions"}, LaunchSwitch::permissions},
      {{"kestro", "--open", "--cheat-sheet"}, LaunchSwitch::cheatSheet},
      {{"kestro", "--open"}, LaunchSwitch::open},
      {{"--open"}, LaunchSwitch::open},  // the executable path counts too
      {{"kestro", "--settings=1", "-open", "--Chat"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseLaunchSwitch(c.args), c.expected) << c.args.back();
}


TEST(LaunchOptions, DisplayChoiceRunsThroughXWaylandWhenItCan) {
  struct Case {
    const char *display, *wayland, *platform;
    bool usable;
    std::optional<std::string> qtPlatform;
    bool notice;
  };
  const Case cases[] = {
      {":0", nullptr, nullptr, true, std::nullopt, false},
      {":0", "wayland-0", nullptr, true, "xcb", false},        // XWayland
      {":0", "wayland-0", "wayland", true, std::nullopt, false},  // chosen by hand
      {"", "wayland-0", nullptr, true, std::nullopt, true},     // Wayland alone: features off
      {nullptr, nullptr, "offscreen", true, std::nullopt, false},
      {nullptr, "", nullptr, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    DisplayChoice d = chooseDisplay(c.display, c.wayland, c.platform);
    std::string name = std::string(c.display ? c.display : "-") + "/" + (c.wayland ? c.wayland : "-");
    EXPECT_EQ(d.usable, c.usable) << name;
    EXPECT_EQ(d.qtPlatform, c.qtPlatform) << name;
    EXPECT_EQ(d.notice.has_value(), c.notice) << name;
  }
  auto alone = chooseDisplay(nullptr, "wayland-0", nullptr).notice.value_or("");
  EXPECT_NE(alone.find("modifier-key shortcut"), std::string::npos) << alone;
  EXPECT_EQ(alone.find('\n'), std::string::npos) << "one line";
}

}  // namespace
}  // namespace kestro
