#include "Platform/Foundation/HttpAsync.h"

#include <gtest/gtest.h>

#include "Platform/Foundation/tests/HttpTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(HttpAsyncTest, FetchGivesTheReplyOrThrows) {
  testing::LoopbackServer server;
  server.on("GET", "/ok", testing::Reply{201, {}, "made"});
  auto reply = fetch(request(server.url("/ok")));
  ASSERT_TRUE(reply.waitFor(10s));
  EXPECT_EQ(reply.get().status, 201);
  EXPECT_EQ(reply.get().body, "made");

  auto failed = fetch(request("http://127.0.0.1:1/x"));
  ASSERT_TRUE(failed.waitFor(10s));
  try {
    failed.get();
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.code(), kHttpCannotConnect);
  }
}

TEST(HttpAsyncTest, BodyStreamsAndDroppingItCancels) {
  testing::LoopbackServer server;
  auto events = server.stream("GET", "/events");
  {
    auto stream = bytes(request(server.url("/events"), std::nullopt));
    ASSERT_TRUE(events->waitUntilOpened(10s));
    ASSERT_TRUE(stream.response.waitFor(10s));
    EXPECT_EQ(stream.response.get().status, 200);
    events->send("data: 1\n");
    auto first = stream.body.next();
    ASSERT_TRUE(first.waitFor(10s));
    EXPECT_EQ(first.get(), "data: 1\n");
  }
  // The consumer went away: the connection is closed, not left open.
  EXPECT_TRUE(events->waitUntilClosed(10s));

  auto ended = bytes(request(server.url("/events"), std::nullopt));
  ASSERT_TRUE(events->waitUntilOpened(10s));
  events->send("x");
  events->drop();
  std::string got;
  bool threw = false;
  try {
    for (;;) {
      auto next = ended.body.next();
      ASSERT_TRUE(next.waitFor(10s));
      auto chunk = next.get();
      if (!chunk) break;
      got += *chunk;
    }
  } catch (const HttpError&) {
    threw = true;
  }
  EXPECT_EQ(got, "x");
  EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace kestro
