#include "Platform/Foundation/Http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "Platform/Foundation/Uuid.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Foundation/tests/HttpTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/ThreadExecutor.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// Replies without designated initialisers (GCC warns about the omitted members).
testing::Reply delayedReply(std::chrono::milliseconds delay) {
  testing::Reply r;
  r.delay = delay;
  return r;
}

testing::Reply cutReply(std::string body, std::size_t after) {
  testing::Reply r;
  r.body = std::move(body);
  r.dropAfter = after;
  return r;
}
using testing::LoopbackServer;
using testing::Reply;

class HttpTest : public ::testing::Test {
 protected:
  Result<HttpResponse> send(HttpRequest request) {
    std::promise<Result<HttpResponse>> done;
    bool onExecutor = false;
    client_->send(std::move(request), executor_, [&](Result<HttpResponse> r) {
      onExecutor = executor_.isCurrent();
      done.set_value(std::move(r));
    });
    auto f = done.get_future();
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      std::abort();  // the completion still refers to this frame
    }
    auto r = f.get();
    EXPECT_TRUE(onExecutor);
    return r;
  }

  // Collects a streamed reply.
  struct StreamLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> status;
    std::string data;
    std::optional<Result<void>> outcome;
    bool wait(const std::function<bool()>& ready) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 10s, ready);
    }
  };

  std::shared_ptr<HttpTask> stream(HttpRequest request, StreamLog& log) {
    HttpStreamHandlers h;
    h.onResponse = [&](const HttpResponse& r) {
      std::lock_guard lock(log.mutex);
      log.status = r.status;
      log.changed.notify_all();
    };
    h.onData = [&](std::string bytes) {
      std::lock_guard lock(log.mutex);
      log.data += bytes;
      log.changed.notify_all();
    };
    h.onComplete = [&](Result<void> r) {
      std::lock_guard lock(log.mutex);
      log.outcome = r;
      log.changed.notify_all();
    };
    return client_->stream(std::move(request), executor_, std::move(h));
  }

  LoopbackServer server_;
  testing::ThreadExecutor executor_;
  std::shared_ptr<HttpClient> client_ = HttpClient::create();
};

TEST_F(HttpTest, PostsBodyAndHeadersAndReturnsTheReply) {
  server_.on(
      "POST", "/turn",
      Reply{200, {{"X-Reply", "yes"}, {"Content-Type", "application/json"}}, R"({"ok":true})"});
  HttpRequest r;
  r.method = "POST";
  r.url = server_.url("/turn?x=1");
  r.headers = {{"Authorization", "Bearer T"}, {"Content-Type", "application/json"}};
  r.body = R"({"text":"hi"})";
  auto reply = send(r);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  EXPECT_EQ(reply->header("x-reply"), "yes");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/turn");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer T");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"text":"hi"})");
}

TEST_F(HttpTest, ErrorStatusesAreReplies) {
  server_.on("GET", "/boom", Reply{500, {}, "broken"});
  auto reply = send(request(server_.url("/boom")));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "broken");
}

TEST_F(HttpTest, TransportFailuresAreErrorValues) {
  int closedPort;
  {
    LoopbackServer gone;
    closedPort = gone.port();
  }
  struct Case {
    std::string url;
    int code;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", kHttpCannotConnect},
      {"file:///etc/passwd", kHttpBadUrl},
      {"not a url", kHttpBadUrl},
      // TLS is always verified: a peer that does not speak it is a failed secure connection.
      {"https://127.0.0.1:" + std::to_string(server_.port()) + "/x", kHttpSecureConnection},
  };
  for (const auto& c : cases) {
    auto reply = send(request(c.url));
    ASSERT_FALSE(reply.ok()) << c.url;
    EXPECT_EQ(reply.error().code(), c.code) << c.url << ": " << reply.error().message();
  }
}

TEST_F(HttpTest, HeadersWithLineBreaksAreRefused) {
  server_.on("GET", "/x", Reply{200, {}, "ok"});
  const HttpHeaders bad[] = {
      {{"Authorization", "Bearer t\r\nX-Injected: 1"}}, {{"X-A\nB", "v"}}, {{"X:Y", "v"}}};
  for (const auto& headers : bad) {
    auto reply = send(request(server_.url("/x"), std::chrono::seconds(60), headers));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code(), kHttpBadUrl);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpTest, SlowServerTimesOut) {
  server_.on("GET", "/slow", delayedReply(3s));
  const auto start = std::chrono::steady_clock::now();
  auto reply = send(request(server_.url("/slow"), 200ms));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code(), kHttpTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(HttpTest, ConnectionDroppedMidReplyIsAnError) {
  server_.on("GET", "/cut", cutReply(std::string(10000, 'x'), 100));
  auto reply = send(request(server_.url("/cut")));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code(), kHttpConnectionLost) << reply.error().message();
}

TEST_F(HttpTest, StreamedBytesArriveBeforeTheReplyEnds) {
  auto events = server_.stream("GET", "/events");
  StreamLog log;
  auto task = stream(request(server_.url("/events"), std::nullopt), log);
  ASSERT_TRUE(events->waitUntilOpened(10s));
  events->send("data: {\"n\":1}\n\n");
  ASSERT_TRUE(log.wait([&] { return log.data == "data: {\"n\":1}\n\n"; }));
  EXPECT_EQ(log.status, 200);
  EXPECT_FALSE(log.outcome);
  events->send("data: 2\n");
  events->finish();
  ASSERT_TRUE(log.wait([&] { return log.outcome.has_value(); }));
  EXPECT_TRUE(log.outcome->ok());
  EXPECT_EQ(log.data, "data: {\"n\":1}\n\ndata: 2\n");
}

TEST_F(HttpTest, CancelEndsAStreamMidway) {
  auto events = server_.stream("GET", "/events");
  StreamLog log;
  auto task = stream(request(server_.url("/events"), std::nullopt), log);
  ASSERT_TRUE(events->waitUntilOpened(10s));
  events->send("first\n");
  ASSERT_TRUE(log.wait([&] { return !log.data.empty(); }));
  task->cancel();
  ASSERT_TRUE(log.wait([&] { return log.outcome.has_value(); }));
  EXPECT_EQ(log.outcome->error().code(), kHttpCancelled);
  events->send("second\n");
  EXPECT_TRUE(events->waitUntilClosed(10s));
  executor_.drain();
  EXPECT_EQ(log.data, "first\n");
  task->cancel();  // twice: harmless, no second completion
  executor_.drain();
}

// What a cancelled stream had queued on the caller's executor before the cancel must not run
// after it, even once the client and the transfer are gone; only the cancelled end arrives.
TEST_F(HttpTest, NothingQueuedBeforeACancelIsDeliveredAfterIt) {
  VirtualScheduler held;  // runs nothing until told
  auto events = server_.stream("GET", "/events");
  int responses = 0;
  std::string data;
  std::vector<Result<void>> ends;
  HttpStreamHandlers h;
  h.onResponse = [&](const HttpResponse&) { ++responses; };
  h.onData = [&](std::string bytes) { data += bytes; };
  h.onComplete = [&](Result<void> r) { ends.push_back(r); };
  auto task = client_->stream(request(server_.url("/events"), std::nullopt), held, std::move(h));
  ASSERT_TRUE(events->waitUntilOpened(10s));
  events->send("first\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (held.pendingCount() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(held.pendingCount(), 2u);  // the head and the first bytes wait on the executor
  task->cancel();
  task.reset();
  client_.reset();  // the driver has handed on the end and let go of the transfer
  held.runUntilIdle();
  EXPECT_EQ(responses, 0);
  EXPECT_EQ(data, "");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].error().code(), kHttpCancelled);
}

TEST_F(HttpTest, StreamDroppedByServerIsAnError) {
  auto events = server_.stream("GET", "/events");
  StreamLog log;
  auto task = stream(request(server_.url("/events"), std::nullopt), log);
  ASSERT_TRUE(events->waitUntilOpened(10s));
  events->send("partial");
  events->drop();
  ASSERT_TRUE(log.wait([&] { return log.outcome.has_value(); }));
  EXPECT_FALSE(log.outcome->ok());
  EXPECT_EQ(log.data, "partial");
}

TEST_F(HttpTest, RedirectsKeepTheTokenWithinItsOrigin) {
  LoopbackServer elsewhere;
  elsewhere.on("GET", "/landing", Reply{200, {}, "other origin"});
  server_.on("GET", "/away", Reply{302, {{"Location", elsewhere.url("/landing")}}, ""});
  server_.on("GET", "/near", Reply{307, {{"Location", "/landing"}}, ""});
  server_.on("GET", "/landing", Reply{200, {}, "same origin"});

  // With a token, a redirect to another origin is handed back, not followed.
  auto withToken = send(request(server_.url("/away"), std::chrono::seconds(60),
                                {{"Authorization", "Bearer secret"}}));
  ASSERT_TRUE(withToken.ok());
  EXPECT_EQ(withToken->status, 302);
  EXPECT_TRUE(elsewhere.requests().empty());

  // Within the origin it is followed and the token goes along.
  auto near = send(request(server_.url("/near"), std::chrono::seconds(60),
                           {{"Authorization", "Bearer secret"}}));
  ASSERT_TRUE(near.ok());
  EXPECT_EQ(near->status, 200);
  EXPECT_EQ(near->body, "same origin");
  EXPECT_EQ(near->url, server_.url("/landing"));
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer secret");

  // Without a token, cross-origin redirects are followed.
  auto plain = send(request(server_.url("/away")));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->body, "other origin");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
}

TEST_F(HttpTest, DownloadsToAFileAndRemovesAPartialOne) {
  const std::string body(300000, 'k');
  server_.on("GET", "/model.bin", Reply{200, {}, body});
  server_.on("GET", "/cut.bin", cutReply(body, 1000));
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestro-dl-" + Uuid::random().string());
  std::filesystem::create_directories(dir);
  for (const char* path : {"/model.bin", "/cut.bin"}) {
    std::promise<Result<HttpResponse>> done;
    client_->download(request(server_.url(path)), dir / "file", executor_,
                      [&](Result<HttpResponse> r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    if (std::string(path) == "/model.bin") {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(r->body.empty());
      std::ifstream in(dir / "file", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(std::filesystem::exists(dir / "file"));
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HttpTest, DestroyingTheClientCancelsWhatIsInFlight) {
  auto events = server_.stream("GET", "/events");
  StreamLog log;
  {
    auto client = HttpClient::create();
    HttpStreamHandlers h;
    h.onComplete = [&](Result<void> r) {
      std::lock_guard lock(log.mutex);
      log.outcome = r;
      log.changed.notify_all();
    };
    client->stream(request(server_.url("/events"), std::nullopt), executor_, std::move(h));
    ASSERT_TRUE(events->waitUntilOpened(10s));
  }
  ASSERT_TRUE(log.wait([&] { return log.outcome.has_value(); }));
  EXPECT_EQ(log.outcome->error().code(), kHttpCancelled);
}

// Callers keep the task handle where their handlers can reach it, which makes a cycle through
// the transfer: once the transfer has ended, nothing of the caller may stay held by it.
TEST_F(HttpTest, AnEndedTransferLetsGoOfTheCallersHandlers) {
  server_.on("GET", "/done", Reply{200, {}, "all of it"});
  enum class End { refusedAtSetUp, answered, cancelled, clientGone };
  const std::pair<const char*, End> cases[] = {{"refused at set-up", End::refusedAtSetUp},
                                               {"answered", End::answered},
                                               {"cancelled midway", End::cancelled},
                                               {"client destroyed", End::clientGone}};
  int round = 0;
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    const std::string path = "/events/" + std::to_string(++round);
    struct Caller {
      std::shared_ptr<HttpTask> task;
      std::atomic<bool> ended{false};
    };
    auto caller = std::make_shared<Caller>();
    std::weak_ptr<Caller> weak = caller;
    auto client = HttpClient::create();
    auto events = server_.stream("GET", path);
    HttpStreamHandlers h;
    h.onResponse = [caller](const HttpResponse&) {};
    h.onData = [caller](std::string) {};
    h.onComplete = [caller](Result<void>) { caller->ended = true; };
    HttpRequest r = request(server_.url(end == End::answered ? "/done" : path), std::nullopt);
    if (end == End::refusedAtSetUp) r.headers = {{"X-A\nB", "v"}};
    VirtualScheduler held;
    caller->task = client->stream(std::move(r), held, std::move(h));
    if (end == End::cancelled || end == End::clientGone) {
      ASSERT_TRUE(events->waitUntilOpened(10s));
      if (end == End::cancelled) caller->task->cancel();
      if (end == End::clientGone) client.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!caller->ended && std::chrono::steady_clock::now() < deadline) {
      held.runUntilIdle();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(caller->ended);
    caller.reset();
    EXPECT_TRUE(weak.expired());
    if (auto left = weak.lock()) left->task.reset();  // end the cycle for the next case
    events->drop();
  }
}

TEST(LineSplitterTest, SplitsAcrossChunks) {
  struct Case {
    LineSplitter::Endings endings;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> rest;
  };
  using E = LineSplitter::Endings;
  const Case cases[] = {
      {E::any, {"data: a\r", "\ndata: b\n\n"}, {"data: a", "data: b", ""}, std::nullopt},
      {E::any, {"a\rb\r\nc"}, {"a", "b"}, "c"},
      {E::any, {"a\r", "\r", "\n"}, {"a", ""}, std::nullopt},
      {E::lineFeed,
       {"{\"x\":1}\r\n", "", "par", "tial\n", "tail"},
       {"{\"x\":1}\r", "partial"},
       "tail"},
      {E::lineFeed, {"\n\n"}, {"", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    LineSplitter s(c.endings);
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      EXPECT_TRUE(s.push(chunk, [&](std::string_view l) { got.emplace_back(l); }).ok());
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(s.finish(), c.rest);
  }
}

TEST(LineSplitterTest, OverlongLineIsDroppedAndReported) {
  LineSplitter s(LineSplitter::Endings::lineFeed, 8);
  std::vector<std::string> got;
  auto sink = [&](std::string_view l) { got.emplace_back(l); };
  EXPECT_TRUE(s.push("short\n0123", sink).ok());
  EXPECT_FALSE(s.push("456789abc", sink).ok());
  EXPECT_TRUE(s.push("def\nnext\n", sink).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"short", "next"}));
}

}  // namespace
}  // namespace kestro
