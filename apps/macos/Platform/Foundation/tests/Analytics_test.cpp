#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "Platform/Foundation/Analytics.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

TEST(Analytics, InertWithoutKeyOrHost) {
  testing::LoopbackServer server;
  server.on("POST", "/capture/", testing::Reply(200));
  auto http = HttpClient::create();
  for (auto config : {Analytics::Configuration{"", server.url(), true}, Analytics::Configuration{"key", "", true},
                      Analytics::Configuration{"key", "ftp://host", true}}) {
    Analytics a(http.get());
    a.setup(config);
    EXPECT_FALSE(a.isConfigured());
    a.identify("user-1");
    a.capture("event");
    EXPECT_NE(a.distinctID(), "user-1");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server.requests().empty());
}

TEST(Analytics, IdentifyCarriesSuperPropertiesAndResetForgetsTheUser) {
  testing::LoopbackServer server;
  server.on("POST", "/capture/", testing::Reply(200));
  auto http = HttpClient::create();
  Analytics a(http.get());
  a.setup({"proj-key", server.url("/"), true});
  ASSERT_TRUE(a.isConfigured());
  a.registerSuperProperty("app_platform", "macos");
  std::string anonymous = a.distinctID();
  a.identify("user-1");
  ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
  auto body = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(body["api_key"], "proj-key");
  EXPECT_EQ(body["event"], "$identify");
  EXPECT_EQ(body["distinct_id"], "user-1");
  EXPECT_EQ(body["properties"]["app_platform"], "macos");
  EXPECT_EQ(body["properties"]["$anon_distinct_id"], anonymous);
  a.reset();
  EXPECT_NE(a.distinctID(), "user-1");
  EXPECT_NE(a.distinctID(), anonymous);
}

}  // namespace
}  // namespace kestro
