#include <gtest/gtest.h>

#include "Kestro/LaunchOptions.h"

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

}  // namespace
}  // namespace kestro
