// The real supervisor, HTTP client and chat store against the fake tutor agent.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "Kestro/Chat/AgentHarness.h"
#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Chat/MarkdownBlocks.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"

namespace kestro {
namespace {

using testing::pumpUntil;
using testing::TempDir;
namespace fs = std::filesystem;

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class FakeAgentTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  TempDir temp;
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  std::unique_ptr<AgentHarness> harness;
  std::unique_ptr<ChatStore> store;
  std::vector<std::vector<ChatMessage>> seen;
  std::vector<agent::Snapshot> published;
  CancellableSet subscriptions;

  void launch(const char* cues) {
    ::setenv("KESTRO_FAKE_AGENT", cues, 1);
    AgentHarness::Options o;
    o.main = &main;
    o.executable = [] { return fs::path(KESTRO_FAKE_AGENT_PATH); };
    o.stateDirectory = [this] { return temp.path / "agent-test"; };
    o.syncDatabase = [this] { return temp.path / "sync-test.sqlite"; };
    o.apiBase = [] { return std::string("http://127.0.0.1:9"); };
    o.dataRoot = [this] { return temp.path; };
    harness = std::make_unique<AgentHarness>(o);
    store = std::make_unique<ChatStore>(*harness, defaults.get(), &main);
    store->messages.publisher().sink([this](const std::vector<ChatMessage>& m) { seen.push_back(m); }).store(subscriptions);
    harness->snapshot.publisher().sink([this](const agent::Snapshot& s) { published.push_back(s); }).store(subscriptions);
    harness->wantsRunning = true;
    harness->start();
  }

  bool waitRunning() {
    return pumpUntil(main, [&] { return harness->status.get() == AgentHarness::Status::running(); });
  }

  const ChatMessage* last() const { return store->messages->empty() ? nullptr : &store->messages->back(); }

  bool waitForFinalAnswer() {
    return pumpUntil(main, [&] {
      auto* m = last();
      return m && m->role == ChatMessage::Role::assistant && !m->isStreaming && !store->isBusy.get();
    });
  }

  void TearDown() override {
    subscriptions.removeAll();
    store.reset();
    if (harness) harness->stopAndDeleteData();
    main.advance(seconds(3));
    harness.reset();
    ::unsetenv("KESTRO_FAKE_AGENT");
  }
};

TEST_F(FakeAgentTest, TypedQuestionStreamsIntoTheChat) {
  launch("word-delay=3");
  ASSERT_TRUE(waitRunning());
  store->send("  What is the area of a circle?  ");
  ASSERT_TRUE(waitForFinalAnswer());
  ASSERT_EQ(store->messages->size(), 2u);
  EXPECT_EQ(store->messages.get()[0].role, ChatMessage::Role::user);
  EXPECT_EQ(store->messages.get()[0].text, "What is the area of a circle?");
  EXPECT_NE(last()->text.find("$A = \\pi r^2$"), std::string::npos);
  auto blocks = MarkdownBlock::parse(last()->text);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0], (MarkdownBlock{MarkdownBlock::Heading{2, "Answer"}}));

  // The answer grew word by word while the agent was busy.
  std::size_t streamed = 0, longest = 0;
  for (const auto& list : seen) {
    if (list.size() == 2 && list[1].isStreaming) {
      ++streamed;
      EXPECT_GE(list[1].text.size(), longest);
      longest = list[1].text.size();
    }
  }
  EXPECT_GE(streamed, 3u);
  for (std::size_t i = 1; i < published.size(); ++i) EXPECT_NE(published[i], published[i - 1]);
}

TEST_F(FakeAgentTest, AgentReceivesItsEnvironment) {
  launch("word-delay=1");
  ASSERT_TRUE(waitRunning());
  store->send("env?");
  ASSERT_TRUE(waitForFinalAnswer());
  EXPECT_EQ(last()->text, "api=http://127.0.0.1:9 dir=" + (temp.path / "agent-test").string() + " db=" +
                              (temp.path / "sync-test.sqlite").string() + " token-length=72");
}

TEST_F(FakeAgentTest, GuidedSolutionBecomesACardWithProgress) {
  launch("word-delay=1,duplicate,malformed");
  ASSERT_TRUE(waitRunning());
  store->send("Show me the steps for 2x + 3 = 11");
  ASSERT_TRUE(waitForFinalAnswer());
  auto card = last()->solveCard();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->steps.size(), 2u);
  EXPECT_EQ(card->problem, "Solve 2x + 3 = 11");
  store->answerStep(1, "2x = 8");
  ASSERT_TRUE(pumpUntil(main, [&] { return store->progress(*card).doneCount() == 1 && !store->isBusy.get(); }));
  EXPECT_EQ(store->progress(*card).lastVerdict, (std::map<int, bool>{{1, true}}));
  for (std::size_t i = 1; i < published.size(); ++i) EXPECT_NE(published[i], published[i - 1]);
}

TEST_F(FakeAgentTest, A204AnswerIsAFailedTurn) {
  launch("status=204");
  ASSERT_TRUE(waitRunning());
  store->send("hello?");
  ASSERT_TRUE(pumpUntil(main, [&] { return store->problem.get().has_value(); }));
  EXPECT_EQ(store->problem.get(), ChatStore::kUnreachable);
  EXPECT_TRUE(store->messages->empty());
}

TEST_F(FakeAgentTest, NoisySplitOutputStillAnnouncesTheAgent) {
  LogCapture logs;
  launch("noise,split-writes,ready-delay=0.2");
  ASSERT_TRUE(waitRunning());
  std::string text = logs.text();
  EXPECT_NE(text.find("[harness] fake agent starting"), std::string::npos);
  EXPECT_NE(text.find("[harness] {\"ready\":true}"), std::string::npos);
  EXPECT_EQ(text.find(harness->token()), std::string::npos);
}

TEST_F(FakeAgentTest, AppRequestsAreAnsweredThroughTheHandler) {
  launch("app-request=page_context");
  std::string kindSeen;
  harness->appRequestHandler = [&](const std::string& kind, const nlohmann::json& request) {
    kindSeen = kind;
    EXPECT_EQ(request["rect"]["x"], 1);
    return makeReadyFuture<nlohmann::json>(nlohmann::json{{"title", "Page"}});
  };
  ASSERT_TRUE(pumpUntil(main, [&] {
    for (const auto& m : store->messages.get())
      if (m.id == "app-reply-r1") return true;
    return false;
  }));
  EXPECT_EQ(kindSeen, "page_context");
  auto reply = nlohmann::json::parse(last()->text);
  EXPECT_EQ(reply, (nlohmann::json{{"id", "r1"}, {"result", {{"title", "Page"}}}}));
}

TEST_F(FakeAgentTest, AnAgentThatKeepsExitingIsRestarted) {
  launch("no-ready,exit-after=0.1");
  for (int restart = 1; restart <= 2; ++restart) {
    ASSERT_TRUE(pumpUntil(main, [&] { return harness->restarts() == restart; }));
    EXPECT_EQ(harness->status.get(), AgentHarness::Status::starting());
    EXPECT_FALSE(harness->hasProcess());
    main.advance(seconds(restart));
    EXPECT_TRUE(harness->hasProcess());
  }
}

TEST_F(FakeAgentTest, StopTerminatesAnAgentThatIgnoresEndOfInput) {
  launch("ignore-eof");
  ASSERT_TRUE(waitRunning());
  int port = *harness->port();
  EXPECT_TRUE(canConnect(port));
  harness->stopAndDeleteData();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(canConnect(port)) << "it ignores the end of its input";
  main.advance(seconds(2));
  EXPECT_TRUE(pumpUntil(main, [&] { return !canConnect(port); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  main.advance(seconds(6));
  EXPECT_EQ(harness->status.get(), AgentHarness::Status::stopped());
  EXPECT_FALSE(harness->hasProcess());
}

TEST_F(FakeAgentTest, EndOfInputEndsTheAgent) {
  launch("");
  ASSERT_TRUE(waitRunning());
  int port = *harness->port();
  harness->stopAndDeleteData();
  EXPECT_TRUE(pumpUntil(main, [&] { return !canConnect(port); }, std::chrono::seconds(15)));
}

}  // namespace
}  // namespace kestro
