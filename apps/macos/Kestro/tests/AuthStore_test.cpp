#include <gtest/gtest.h>

#include "HarnessTestSupport.h"
#include "Kestro/AuthStore.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/MemorySecretStore.h"

namespace kestro {
namespace {

using testing::LoopbackServer;
using testing::MemorySecretStore;
using testing::Reply;

TEST(AuthStore, SessionTokenAccountFollowsHostAndExplicitPort) {
  EXPECT_EQ(sessionTokenAccount("https://api.example.com"), "sessionToken.api.example.com");
  EXPECT_EQ(sessionTokenAccount("http://127.0.0.1:8080/"), "sessionToken.127.0.0.1:8080");
  EXPECT_EQ(sessionTokenAccount("https://api.example.com:443"), "sessionToken.api.example.com:443");
  EXPECT_EQ(sessionTokenAccount("localhost"), "sessionToken.api");
}

TEST(AuthStore, KeychainWriteReplacesAndDeleteIsHarmlessTwice) {
  MemorySecretStore secrets;
  keychainWrite("one", "acct", secrets);
  keychainWrite("two", "acct", secrets);
  EXPECT_EQ(keychainRead("acct", secrets), "two");
  EXPECT_EQ(keychainRead("other", secrets), std::nullopt);
  keychainDelete("acct", secrets);
  keychainDelete("acct", secrets);
  EXPECT_EQ(keychainRead("acct", secrets), std::nullopt);
}

struct Fixture {
  VirtualScheduler main;
  MemorySecretStore secrets;
  std::shared_ptr<HttpClient> http = HttpClient::create();
  AuthStore::Options options(const std::string& base) {
    AuthStore::Options o;
    o.secrets = &secrets;
    o.http = http.get();
    o.main = &main;
    o.apiBase = [base] { return base; };
    o.account = "sessionToken.test";
    return o;
  }
};

TEST(AuthStore, RestoreWithoutTokenSignsOutAtOnce) {
  Fixture f;
  AuthStore auth(f.options("http://127.0.0.1:9/"));
  EXPECT_EQ(auth.state->kind, AuthStore::State::Kind::loading);
  auth.restore();
  EXPECT_EQ(auth.state.get(), AuthStore::State::signedOut());
}

TEST(AuthStore, RestoreOutcomesOfTheSessionCheck) {
  struct Case {
    const char* name;
    Reply reply;
    AuthStore::State::Kind expected;
    bool tokenKept;
  };
  const Case cases[] = {
      {"accepted",
       Reply(200, {{"Content-Type", "application/json"}},
             R"({"user":{"id":"u1","name":"Ada","email":"ada@example.com","image":null,"role":"student"}})"),
       AuthStore::State::Kind::signedIn, true},
      {"refused", Reply(401, {}, "{}"), AuthStore::State::Kind::signedOut, false},
      {"no user", Reply(200, {}, R"({"session":{}})"), AuthStore::State::Kind::signedOut, false},
      {"not json", Reply(200, {}, "<html>"), AuthStore::State::Kind::signedOut, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    LoopbackServer server;
    server.on("GET", "/auth/get-session", c.reply);
    keychainWrite("tok-123", "sessionToken.test", f.secrets);
    AuthStore auth(f.options(server.url("/")));
    auth.restore();
    ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return auth.state->kind != AuthStore::State::Kind::loading; }))
        << c.name;
    EXPECT_EQ(auth.state->kind, c.expected) << c.name;
    EXPECT_EQ(keychainRead("sessionToken.test", f.secrets).has_value(), c.tokenKept) << c.name;
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-123") << c.name;
    if (c.expected == AuthStore::State::Kind::signedIn) {
      EXPECT_EQ(auth.state->user->name, "Ada");
      EXPECT_EQ(auth.state->user->image, "");
    }
  }
}

TEST(AuthStore, UnreachableServerKeepsTheTokenAndSaysSo) {
  Fixture f;
  int port;
  {
    LoopbackServer gone;
    port = gone.port();
  }
  keychainWrite("tok", "sessionToken.test", f.secrets);
  AuthStore auth(f.options("http://127.0.0.1:" + std::to_string(port) + "/"));
  auth.restore();
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return auth.state->kind != AuthStore::State::Kind::loading; }));
  EXPECT_EQ(auth.state.get(), AuthStore::State::signedOut());
  EXPECT_EQ(auth.errorMessage.get(), std::string(AuthStore::kUnreachable));
  EXPECT_EQ(keychainRead("sessionToken.test", f.secrets), "tok");
}

}  // namespace
}  // namespace kestro
