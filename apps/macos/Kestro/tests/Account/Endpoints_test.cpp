#include <gtest/gtest.h>

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Chat/AgentHarness.h"

namespace kestro {
namespace {

TEST(Endpoints, ApiBaseFollowsTheVariableOnlyWhenItParses) {
  struct Case {
    std::optional<std::string> value;
    std::string base;
    std::string server;
  };
  const std::string fallback = chooseApiBaseURL(std::nullopt).text;
  const Case cases[] = {
      {std::string("http://127.0.0.1:8787"), "http://127.0.0.1:8787", "127.0.0.1-8787"},
      {std::string("https://staging.example.com/v1/"), "https://staging.example.com/v1/", "staging.example.com"},
      {std::string("http://[::1]:90/"), "http://[::1]:90/", "::1-90"},
      {std::string("localhost"), "localhost", "api"},
      {std::string(""), fallback, "api.kestro.app"},
      {std::string("not a url"), fallback, "api.kestro.app"},
      {std::string("http://host:port"), fallback, "api.kestro.app"},
      {std::nullopt, fallback, "api.kestro.app"},
  };
  for (const auto& c : cases) {
    Url url = chooseApiBaseURL(c.value);
    EXPECT_EQ(url.text, c.base) << c.value.value_or("(unset)");
    EXPECT_EQ(serverName(url), c.server) << c.value.value_or("(unset)");
  }
  EXPECT_EQ(serverName(*Url::parse("http://h:1"), ':'), "h:1");
}

TEST(Endpoints, LinksAreAbsolute) {
  for (const Url* u : {&webAppURL(), &siteURL(), &changelogURL(), &extensionStoreURL(), &chromeDownloadURL(),
                       &communityChatURL(), &communityForumURL(), &feedbackBoardURL(), &appStoreURL(),
                       &playStoreURL(), &mobileAppLinkURL()}) {
    EXPECT_EQ(u->scheme, "https") << u->text;
    EXPECT_TRUE(u->host.has_value()) << u->text;
  }
  EXPECT_NE(changelogURL().text.find("/blog/changelog"), std::string::npos);
}

TEST(Endpoints, ExecutableComesFromTheEnvironmentUnchanged) {
  ::setenv("KESTRO_HARNESS_PATH", "relative/agent bin", 1);
  EXPECT_EQ(AgentHarness::executableURL(), std::filesystem::path("relative/agent bin"));
  ::unsetenv("KESTRO_HARNESS_PATH");
  EXPECT_EQ(AgentHarness::executableURL().filename(), "kestro-harness");
}

}  // namespace
}  // namespace kestro
