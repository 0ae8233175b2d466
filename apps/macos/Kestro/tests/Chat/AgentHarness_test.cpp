#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <thread>

#include "Kestro/Chat/AgentHarness.h"
#include "Kestro/Screen/InkGesture.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

using testing::FakeLauncher;
using testing::pumpUntil;
using testing::TempDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class AgentHarnessTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  FakeLauncher launcher;
  TempDir temp;
  fs::path executable = "/bin/true";
  std::unique_ptr<AgentHarness> harness;
  kestro::testing::LoopbackServer server;

  void SetUp() override {
    AgentHarness::Options o;
    o.launcher = &launcher;
    o.main = &main;
    o.executable = [this] { return executable; };
    o.stateDirectory = [this] { return temp.path / "data" / "agent-api"; };
    o.syncDatabase = [this] { return temp.path / "data" / "sync-api.sqlite"; };
    o.apiBase = [] { return std::string("http://127.0.0.1:9"); };
    o.dataRoot = [this] { return temp.path / "data"; };
    harness = std::make_unique<AgentHarness>(o);
    server.on("POST", "/session", kestro::testing::Reply{200, {}, "{}", {}, std::nullopt});
    server.on("POST", "/app-reply", kestro::testing::Reply{200, {}, "{}", {}, std::nullopt});
    server.on("POST", "/turn", kestro::testing::Reply{200, {}, "{}", {}, std::nullopt});
  }

  std::string readyLine() const { return "{\"ready\":true,\"port\":" + std::to_string(server.port()) + "}\n"; }

  void startRunning() {
    harness->wantsRunning = true;
    harness->start();
    launcher.output(readyLine());
    ASSERT_TRUE(pumpUntil(main, [&] { return harness->port().has_value(); }));
  }

  std::vector<kestro::testing::RecordedRequest> requestsTo(const std::string& path) {
    std::vector<kestro::testing::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

TEST_F(AgentHarnessTest, TokenIsTwoUppercaseUuids) {
  const std::string& t = harness->token();
  ASSERT_EQ(t.size(), 72u);
  for (std::size_t i : {8u, 13u, 18u, 23u, 44u, 49u, 54u, 59u}) EXPECT_EQ(t[i], '-') << i;
  for (char c : t) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));
  EXPECT_NE(t.substr(0, 36), t.substr(36));
  EXPECT_NE(AgentHarness::makeToken(), AgentHarness::makeToken());
}

TEST_F(AgentHarnessTest, LaunchFailures) {
  executable = temp.path / "not-executable";
  std::ofstream(executable) << "#!/bin/sh\n";
  harness->start();
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::failed(AgentHarness::kNotInstalled));
  EXPECT_TRUE(launcher.launches.empty());

  executable = "/bin/true";
  launcher.fail = true;
  harness->wantsRunning = true;
  harness->start();
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::failed(AgentHarness::kLaunchFailed));
  EXPECT_FALSE(harness->hasProcess());
}

TEST_F(AgentHarnessTest, GivesTheAgentItsEnvironment) {
  ::setenv("KESTRO_HARNESS_TOKEN", "stale", 1);
  harness->start();
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::starting());
  ASSERT_EQ(launcher.launches.size(), 1u);
  const auto& o = launcher.launches[0].options;
  EXPECT_EQ(o.executable, executable);
  EXPECT_TRUE(o.arguments.empty());
  EXPECT_FALSE(o.workingDirectory);
  EXPECT_EQ(o.standardInput, StdioMode::pipe);
  EXPECT_EQ(o.standardOutput, StdioMode::pipe);
  EXPECT_EQ(o.standardError, StdioMode::inherit);
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    std::optional<std::string> found;
    int count = 0;
    for (const auto& e : *o.environment)
      if (e.rfind(name + "=", 0) == 0) found = e.substr(name.size() + 1), ++count;
    EXPECT_LE(count, 1) << name;
    return found;
  };
  EXPECT_EQ(value("KESTRO_HARNESS_TOKEN"), harness->token());
  EXPECT_EQ(value("KESTRO_API_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(value("KESTRO_HARNESS_DIR"), (temp.path / "data" / "agent-api").string());
  EXPECT_EQ(value("KESTRO_SYNC_DB"), (temp.path / "data" / "sync-api.sqlite").string());
  EXPECT_TRUE(value("PATH").has_value());
  ::unsetenv("KESTRO_HARNESS_TOKEN");
}

TEST_F(AgentHarnessTest, StandardOutputLineProtocol) {
  LogCapture logs;
  harness->wantsRunning = true;
  harness->start();
  std::vector<std::pair<std::string, std::string>> requests;
  harness->appRequestHandler = [&](const std::string& kind, const Json& request) {
    requests.emplace_back(kind, request.dump());
    return makeReadyFuture<Json>(Json{{"url", "https://example.com"}});
  };
  std::string port = std::to_string(server.port());
  // Pieces that split lines anywhere; several lines in one read.
  launcher.output("hello\n\n{\"ready\":false,\"port\":" + port + "}\n{\"ready\":tr");
  launcher.output("ue}\n{\"appRequest\":{\"id\":3,\"kind\":\"page_context\"}}\nnot json\r\n");
  launcher.output(std::string("\xff\xfe bad utf8\n") + "{\"ready\":true,\"port\":70000}\n");
  launcher.output("{\"appRequest\":{\"id\":\"r1\",\"kind\":\"page_context\",\"rect\":{\"x\":1}},\"ready\":true,\"port\":" + port + "}\n");
  ASSERT_TRUE(pumpUntil(main, [&] { return requests.size() == 1; }));
  EXPECT_FALSE(harness->port()) << "an app request line is never a ready line";
  launcher.output("{\"ready\":true,\"port\":" + port + ",\"extra\":1}\r");
  launcher.output("\n");
  ASSERT_TRUE(pumpUntil(main, [&] { return harness->port() == server.port(); }));
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::running());

  std::string text = logs.text();
  for (std::string expected :
       {"[harness] hello\n", "[harness] \n", "[harness] {\"ready\":false", "[harness] {\"ready\":true}",
        "[harness] {\"appRequest\":{\"id\":3", "[harness] not json\r", "[harness] {\"ready\":true,\"port\":70000}"})
    EXPECT_NE((text + "\n").find(expected), std::string::npos) << expected;
  EXPECT_EQ(text.find("bad utf8"), std::string::npos);
  EXPECT_EQ(text.find(harness->token()), std::string::npos);

  ASSERT_EQ(requests[0].first, "page_context");
  auto request = Json::parse(requests[0].second);
  EXPECT_EQ(request["id"], "r1");
  EXPECT_EQ(request["rect"]["x"], 1);
  // Its reply was dropped: no port was known yet. Once ready, replies go out.
  EXPECT_TRUE(requestsTo("/app-reply").empty());
  launcher.output("{\"appRequest\":{\"id\":\"r1\",\"kind\":\"page_context\"}}\n");
  ASSERT_TRUE(pumpUntil(main, [&] { return requestsTo("/app-reply").size() == 1; }));
  auto reply = Json::parse(requestsTo("/app-reply")[0].body);
  EXPECT_EQ(reply, (Json{{"id", "r1"}, {"result", {{"url", "https://example.com"}}}}));
  EXPECT_EQ(requestsTo("/app-reply")[0].header("Authorization"), "Bearer " + harness->token());

  // The last line before the agent ends, without its line feed, is never handled.
  launcher.output("{\"ready\":true,\"port\":1}");
  launcher.output("");
  main.runUntilIdle();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  main.runUntilIdle();
  EXPECT_EQ(harness->port(), server.port());
}

TEST_F(AgentHarnessTest, AnOverlongLineIsDroppedAndReadingGoesOn) {
  LogCapture logs;
  harness->wantsRunning = true;
  harness->start();
  std::string chunk(1u << 20, 'x');
  for (int i = 0; i <= 16; ++i) launcher.output(chunk);
  launcher.output("tail\nafter\n" + readyLine());
  ASSERT_TRUE(pumpUntil(main, [&] { return harness->port() == server.port(); }));
  std::string text = logs.text();
  EXPECT_NE(text.find("[harness] after"), std::string::npos);
  EXPECT_EQ(text.find("xxxx"), std::string::npos);
  EXPECT_EQ(text.find("tail"), std::string::npos);
}

TEST_F(AgentHarnessTest, AppRequestFailuresAreAnsweredWithTheError) {
  startRunning();
  launcher.output("{\"appRequest\":{\"id\":\"a\",\"kind\":\"screenshot\"}}\n");
  ASSERT_TRUE(pumpUntil(main, [&] { return requestsTo("/app-reply").size() == 1; }));
  EXPECT_EQ(Json::parse(requestsTo("/app-reply")[0].body), (Json{{"id", "a"}, {"error", "unsupported URL"}}));
}

TEST_F(AgentHarnessTest, ReadyPostsTheSession) {
  harness->sessionToken = [] { return std::optional<std::string>("session-123"); };
  startRunning();
  ASSERT_TRUE(pumpUntil(main, [&] { return requestsTo("/session").size() == 1; }));
  EXPECT_EQ(Json::parse(requestsTo("/session")[0].body), (Json{{"token", "session-123"}, {"replyLanguage", nullptr}}));
  harness->sessionToken = [] { return std::nullopt; };
  harness->replyLanguage = [] { return std::optional<std::string>("French"); };
  harness->sendSession();
  ASSERT_TRUE(pumpUntil(main, [&] { return requestsTo("/session").size() == 2; }));
  EXPECT_EQ(Json::parse(requestsTo("/session")[1].body), (Json{{"token", nullptr}, {"replyLanguage", "French"}}));
}

TEST_F(AgentHarnessTest, RestartsAfterOneToFiveSecondsThenGivesUp) {
  harness->wantsRunning = true;
  harness->start();
  for (int delay = 1; delay <= 5; ++delay) {
    launcher.exit();
    main.runUntilIdle();
    EXPECT_EQ(harness->status.get(), AgentHarness::Status::starting());
    std::size_t before = launcher.launches.size();
    main.advance(seconds(delay) - milliseconds(1));
    EXPECT_EQ(launcher.launches.size(), before) << "restart " << delay << " came early";
    main.advance(milliseconds(1));
    EXPECT_EQ(launcher.launches.size(), before + 1) << "restart " << delay;
  }
  launcher.exit();
  main.runUntilIdle();
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::failed(AgentHarness::kKeepsStopping));
  main.advance(seconds(10));
  EXPECT_EQ(launcher.launches.size(), 6u);

  // Signing in again launches once more, but without a ready line the count is not reset.
  harness->start();
  EXPECT_EQ(launcher.launches.size(), 7u);
  launcher.exit();
  main.runUntilIdle();
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::failed(AgentHarness::kKeepsStopping));
}

TEST_F(AgentHarnessTest, ReadyResetsTheRestartCount) {
  harness->wantsRunning = true;
  harness->start();
  launcher.exit();
  main.advance(seconds(1));
  launcher.exit();
  main.advance(seconds(2));
  EXPECT_EQ(harness->restarts(), 2);
  launcher.output(readyLine());
  ASSERT_TRUE(pumpUntil(main, [&] { return harness->restarts() == 0; }));
  launcher.exit();
  main.runUntilIdle();
  EXPECT_FALSE(harness->port());
  std::size_t before = launcher.launches.size();
  main.advance(seconds(1));
  EXPECT_EQ(launcher.launches.size(), before + 1);
}

TEST_F(AgentHarnessTest, SigningOutCancelsAPendingRestart) {
  harness->wantsRunning = true;
  harness->start();
  launcher.exit();
  main.runUntilIdle();
  harness->stopAndDeleteData();
  main.advance(seconds(5));
  EXPECT_EQ(launcher.launches.size(), 1u);
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::stopped());
}

TEST_F(AgentHarnessTest, StopClosesInputAndTerminatesTwoSecondsLater) {
  startRunning();
  auto process = launcher.launches.back().process;
  harness->stopAndDeleteData();
  EXPECT_TRUE(process->inputClosed);
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::stopped());
  EXPECT_FALSE(harness->port());
  EXPECT_FALSE(harness->hasEventReader());
  main.advance(seconds(2) - milliseconds(1));
  EXPECT_FALSE(process->terminated);
  main.advance(milliseconds(1));
  EXPECT_TRUE(process->terminated);
  // Its end is not a termination of the current agent.
  launcher.exit();
  main.advance(seconds(6));
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::stopped());
  EXPECT_EQ(launcher.launches.size(), 1u);
}

TEST_F(AgentHarnessTest, StopLeavesAnAgentThatEndedAlone) {
  startRunning();
  auto process = launcher.launches.back().process;
  harness->wantsRunning = false;
  process->running = false;
  harness->stop();
  main.advance(seconds(3));
  EXPECT_FALSE(process->terminated);
}

TEST_F(AgentHarnessTest, DeletesOnlyItsOwnStateFolder) {
  fs::create_directories(temp.path / "data" / "agent-api" / "inner");
  std::ofstream(temp.path / "data" / "agent-api" / "inner" / "f") << "x";
  harness->snapshot = agent::Snapshot{true, {}};
  harness->stopAndDeleteData();
  EXPECT_FALSE(fs::exists(temp.path / "data" / "agent-api"));
  EXPECT_EQ(harness->snapshot.get(), agent::Snapshot{});
  harness->stopAndDeleteData();  // a missing folder is fine

  fs::path root = temp.path / "root";
  fs::create_directories(root);
  fs::create_directories(temp.path / "elsewhere" / "agent-x");
  fs::create_symlink(temp.path / "elsewhere", root / "link");
  EXPECT_TRUE(AgentHarness::isDeletableStateDirectory(root / "agent-x", root));
  EXPECT_FALSE(AgentHarness::isDeletableStateDirectory(root, root));
  EXPECT_FALSE(AgentHarness::isDeletableStateDirectory(root / ".." / "elsewhere", root));
  EXPECT_FALSE(AgentHarness::isDeletableStateDirectory(temp.path / "elsewhere" / "agent-x", root));
  EXPECT_FALSE(AgentHarness::isDeletableStateDirectory(root / "link" / "agent-x", root));
  EXPECT_FALSE(AgentHarness::isDeletableStateDirectory("relative/agent", root));
}

TEST_F(AgentHarnessTest, PostsRequireExactly200) {
  EXPECT_THROW(harness->send("early", nullptr, std::nullopt).get(), AgentLinkError);
  try {
    harness->send("early", nullptr, std::nullopt).get();
  } catch (const AgentLinkError& e) {
    EXPECT_EQ(e.code(), AgentLinkError::Code::cannotConnectToHost);
  }
  EXPECT_TRUE(server.requests().empty());

  startRunning();
  server.on("POST", "/turn", kestro::testing::Reply{204, {}, "", {}, std::nullopt});
  try {
    harness->send("hi", nullptr, std::nullopt).get();
    ADD_FAILURE() << "204 accepted";
  } catch (const AgentLinkError& e) {
    EXPECT_EQ(e.code(), AgentLinkError::Code::badServerResponse);
  }
  server.on("POST", "/turn", kestro::testing::Reply{200, {}, "", {}, std::nullopt});
  EXPECT_NO_THROW(harness->send("hi", nullptr, std::nullopt).get());
}

class Jpeg : public MarkImage {
 public:
  explicit Jpeg(std::optional<std::vector<std::uint8_t>> d) : data(std::move(d)) {}
  std::optional<std::vector<std::uint8_t>> jpegData(double quality) const override {
    EXPECT_DOUBLE_EQ(quality, 0.85);
    encodedOn = std::this_thread::get_id();
    return data;
  }
  std::optional<std::vector<std::uint8_t>> data;
  mutable std::thread::id encodedOn;
};

TEST_F(AgentHarnessTest, TurnBodies) {
  startRunning();
  harness->send("plain", nullptr, std::string("ignored without image")).get();
  auto mark = std::make_shared<Jpeg>(std::vector<std::uint8_t>{'M', 'a', 'n', 'y'});
  harness->send("marked", mark, std::string("ocr")).get();
  EXPECT_NE(mark->encodedOn, std::this_thread::get_id()) << "encoded off the main thread";
  harness->send("unencodable", std::make_shared<Jpeg>(std::nullopt), std::string("ocr")).get();
  auto turns = requestsTo("/turn");
  ASSERT_EQ(turns.size(), 3u);
  auto plain = Json::parse(turns[0].body);
  EXPECT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain["text"], "plain");
  std::string id = plain["requestId"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, [&] { std::string u = id; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }());
  auto marked = Json::parse(turns[1].body);
  EXPECT_EQ(marked["image"], (Json{{"data", "TWFueQ=="}, {"mimeType", "image/jpeg"}}));
  EXPECT_EQ(marked["ocrText"], "ocr");
  EXPECT_NE(marked["requestId"], plain["requestId"]);
  EXPECT_EQ(Json::parse(turns[2].body).size(), 2u);
  EXPECT_EQ(turns[0].header("Content-Type"), "application/json");
  EXPECT_EQ(turns[0].header("Authorization"), "Bearer " + harness->token());
}

// While the main queue is busy the reader hands over one snapshot at a time; the rest wait with
// the reader, and all of them are applied in stream order.
TEST_F(AgentHarnessTest, EventReaderWaitsForEachSnapshotToBeApplied) {
  auto stream = server.stream("GET", "/events");
  startRunning();
  ASSERT_TRUE(stream->waitUntilOpened(std::chrono::seconds(5)));
  main.runUntilIdle();
  std::vector<std::string> seen;
  auto sub = harness->snapshot.publisher().sink([&](const agent::Snapshot& s) {
    if (!s.messages.empty()) seen.push_back(s.messages.back().text);
  });
  std::string lines;
  for (int i = 0; i < 6; ++i)
    lines += "data: {\"busy\":true,\"messages\":[{\"id\":\"1\",\"role\":\"assistant\",\"text\":\"" +
             std::to_string(i) + "\"}]}\n";
  const std::size_t before = main.pendingCount();
  stream->send(lines);
  // The main queue is not run: give the network side time to read every line.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (main.pendingCount() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(main.pendingCount(), before + 1) << "one snapshot handed over, not the whole backlog";
  ASSERT_TRUE(pumpUntil(main, [&] { return seen.size() == 6; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

TEST_F(AgentHarnessTest, EventStreamPublishesChangesAndReconnects) {
  auto stream = server.stream("GET", "/events");
  startRunning();
  ASSERT_TRUE(stream->waitUntilOpened(std::chrono::seconds(5)));
  int published = 0;
  auto sub = harness->snapshot.publisher().sink([&](const agent::Snapshot&) { ++published; });
  published = 0;
  const std::string a = R"({"busy":true,"messages":[{"id":"1","role":"user","text":"q"}]})";
  const std::string b = R"({"busy":false,"messages":[{"id":"1","role":"user","text":"q"}]})";
  stream->send("event: snapshot\ndata:" + a + "\n");        // no space after the colon: ignored
  stream->send("data: {\"busy\":true,\"mess\n");            // cut short: skipped
  stream->send("data: " + a + "\r\n\r\ndata: " + a + "\n"); // the same twice: one publication
  stream->send("da");
  stream->send("ta: " + b + "\n");
  ASSERT_TRUE(pumpUntil(main, [&] { return harness->snapshot->busy == false && published == 2; }));
  EXPECT_EQ(published, 2);

  stream->finish();
  ASSERT_TRUE(stream->waitUntilClosed(std::chrono::seconds(5)));
  ASSERT_TRUE(pumpUntil(main, [&] { return main.pendingCount() > 0; }));
  main.advance(milliseconds(499));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stream->openCount(), 1);
  main.advance(milliseconds(1));
  ASSERT_TRUE(stream->waitUntilOpened(std::chrono::seconds(5)));
  EXPECT_EQ(stream->openCount(), 2);
  EXPECT_EQ(requestsTo("/events").back().header("Authorization"), "Bearer " + harness->token());

  // Once the agent has ended nothing more is applied.
  launcher.exit();
  main.runUntilIdle();
  stream->send("data: " + a + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  main.runUntilIdle();
  EXPECT_FALSE(harness->snapshot->busy);
}

TEST_F(AgentHarnessTest, UnauthorizedEventsAreRetriedEveryHalfSecond) {
  server.on("GET", "/events", kestro::testing::Reply{401, {}, "unauthorized", {}, std::nullopt});
  startRunning();
  for (std::size_t opens = 1; opens <= 3; ++opens) {
    ASSERT_TRUE(pumpUntil(main, [&] { return requestsTo("/events").size() == opens && main.pendingCount() > 0; }));
    main.advance(milliseconds(500));
  }
  EXPECT_EQ(harness->snapshot.get(), agent::Snapshot{});
}

}  // namespace
}  // namespace kestro
