#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "Kestro/Chat/ChatStore.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Localization.h"

namespace kestro {
namespace {

// Records turns instead of posting them; each turn's outcome is chosen by the test.
class FakeHarness : public AgentHarness {
 public:
  explicit FakeHarness(Scheduler& main) : AgentHarness(options(main)) {}

  struct Turn {
    std::string text;
    std::shared_ptr<const MarkImage> image;
    std::optional<std::string> ocr;
  };
  std::vector<Turn> turns;
  int cancels = 0;
  bool failTurns = false;
  std::optional<Promise<void>> held;  // when set, turns end only when the test says so

  Future<void> send(const std::string& text, std::shared_ptr<const MarkImage> image,
                    std::optional<std::string> ocr) override {
    turns.push_back({text, image, ocr});
    if (held) return held->future();
    if (failTurns) return makeFailedFuture<void>(std::make_exception_ptr(AgentLinkError::make(AgentLinkError::Code::cannotConnectToHost)));
    return makeReadyFuture();
  }
  void cancel() override { ++cancels; }

 private:
  static Options options(Scheduler& main) {
    Options o;
    o.main = &main;
    return o;
  }
};

class StubImage : public MarkImage {
 public:
  std::optional<std::vector<std::uint8_t>> jpegData(double) const override { return std::vector<std::uint8_t>{1, 2}; }
};

InkGesture markOf(InkGesture::Shape shape, std::shared_ptr<const MarkImage> image, std::optional<std::string> text) {
  InkGesture mark;
  mark.shape = shape;
  mark.image = std::move(image);
  mark.text = std::move(text);
  return mark;
}

agent::Message message(std::string id, std::string role, std::string text, std::vector<agent::Message::Tool> tools = {}) {
  agent::Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.text = std::move(text);
  m.at = 1000;
  if (!tools.empty()) m.tools = std::move(tools);
  return m;
}

agent::Message::Tool showSteps(std::string id, int steps) {
  agent::Message::Tool t;
  t.id = std::move(id);
  t.name = "show_steps";
  t.status = "done";
  agent::Message::ToolInput in;
  in.steps = std::vector<SolveStep>(steps, SolveStep{"i", "w", "h"});
  t.input = in;
  return t;
}

agent::Message::Tool check(long long step, bool correct, std::string status = "done") {
  agent::Message::Tool t;
  t.name = "check_step";
  t.status = std::move(status);
  agent::Message::ToolInput in;
  in.step = step;
  in.correct = correct;
  t.input = in;
  return t;
}

class ChatStoreTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  FakeHarness harness{main};
  std::unique_ptr<ChatStore> store = std::make_unique<ChatStore>(harness, defaults.get(), &main);

  void publish(bool busy, std::vector<agent::Message> messages) {
    harness.snapshot = agent::Snapshot{busy, std::move(messages)};
    main.runUntilIdle();
  }
};

TEST_F(ChatStoreTest, MirrorsSnapshotsAndStatus) {
  publish(true, {message("1", "user", "hi"), message("2", "system", "it\\'s fine")});
  ASSERT_EQ(store->messages->size(), 2u);
  EXPECT_EQ(store->messages.get()[1].role, ChatMessage::Role::assistant);
  EXPECT_EQ(store->messages.get()[1].text, "it's fine");
  EXPECT_TRUE(store->isBusy.get());

  harness.status = AgentHarness::Status::failed(AgentHarness::kKeepsStopping);
  main.runUntilIdle();
  EXPECT_EQ(store->problem.get(), AgentHarness::kKeepsStopping);
  harness.status = AgentHarness::Status::starting();
  main.runUntilIdle();
  EXPECT_EQ(store->problem.get(), std::nullopt);
}

TEST_F(ChatStoreTest, SendsTrimmedQuestionsAndMarkSentences) {
  store->send(" \n\t ");
  store->send("  what is\n 2+2?\n");
  InkGesture noImage = markOf(InkGesture::Shape::circle, nullptr, "ocr");
  store->send("", noImage);
  InkGesture circled = markOf(InkGesture::Shape::circle, std::make_shared<StubImage>(), "x^2");
  store->send("   ", circled);
  InkGesture underlined = markOf(InkGesture::Shape::line, std::make_shared<StubImage>(), std::nullopt);
  store->send("", underlined);
  ASSERT_EQ(harness.turns.size(), 3u);
  EXPECT_EQ(harness.turns[0].text, "what is\n 2+2?");
  EXPECT_EQ(harness.turns[0].image, nullptr);
  EXPECT_EQ(harness.turns[1].text, "Help me with what I circled on my screen.");
  EXPECT_NE(harness.turns[1].image, nullptr);
  EXPECT_EQ(harness.turns[1].ocr, "x^2");
  EXPECT_EQ(harness.turns[2].text, "Help me with what I underlined on my screen.");
}

// The mark sentence and the failure sentences go through the string table: a translation
// places the verb where its language wants it.
TEST_F(ChatStoreTest, MarkAndFailureSentencesAreLocalized) {
  ui::StringTable& table = ui::StringTable::shared();
  table.set("de", "Help me with what I %@ on my screen.", "Hilf mir bei dem, was ich auf meinem Bildschirm %@ habe.");
  table.set("de", "circled", "eingekreist");
  table.set("de", ChatStore::kUnreachable, "Der Tutor ist nicht erreichbar.");
  table.set("de", AgentHarness::kKeepsStopping, "Der Tutor bricht immer wieder ab.");
  table.setLanguage("de");
  InkGesture circled = markOf(InkGesture::Shape::circle, std::make_shared<StubImage>(), std::nullopt);
  store->send("", circled);
  harness.failTurns = true;
  store->send("hallo");
  main.runUntilIdle();
  std::optional<std::string> unreachable = store->problem.get();
  harness.status = AgentHarness::Status::failed(AgentHarness::kKeepsStopping);
  main.runUntilIdle();
  std::optional<std::string> stopped = store->problem.get();
  table.setLanguage("en");
  ASSERT_FALSE(harness.turns.empty());
  EXPECT_EQ(harness.turns[0].text, "Hilf mir bei dem, was ich auf meinem Bildschirm eingekreist habe.");
  EXPECT_EQ(unreachable, "Der Tutor ist nicht erreichbar.");
  EXPECT_EQ(stopped, "Der Tutor bricht immer wieder ab.");
}

TEST_F(ChatStoreTest, FailedTurnSetsProblemUntilStatusChanges) {
  harness.failTurns = true;
  store->send("hello");
  main.runUntilIdle();
  EXPECT_EQ(store->problem.get(), ChatStore::kUnreachable);
  harness.failTurns = false;
  store->send("again");
  main.runUntilIdle();
  EXPECT_EQ(store->problem.get(), ChatStore::kUnreachable);
  harness.status = AgentHarness::Status::running();
  main.runUntilIdle();
  EXPECT_EQ(store->problem.get(), std::nullopt);
}

TEST(ChatStoreLifetime, ATurnEndingAfterTheStoreAndItsQueueAreGoneTouchesNeither) {
  auto queue = std::make_unique<VirtualScheduler>();
  auto defaults = UserDefaults::inMemory();
  auto harness = std::make_unique<FakeHarness>(*queue);
  harness->held.emplace();
  Promise<void> turn = *harness->held;
  auto store = std::make_unique<ChatStore>(*harness, defaults.get(), queue.get());
  store->send("hello");
  store.reset();
  harness.reset();
  queue.reset();
  // The reply comes in on the network thread, as a late failure after a test or at quitting.
  std::thread network([&] { turn.setError(AgentLinkError::make(AgentLinkError::Code::transport)); });
  network.join();

  // While the store lives, a late failure still reaches it through its queue.
  VirtualScheduler main;
  FakeHarness live(main);
  live.held.emplace();
  ChatStore kept(live, defaults.get(), &main);
  kept.send("hello");
  std::thread late([&] { live.held->setError(AgentLinkError::make(AgentLinkError::Code::transport)); });
  late.join();
  EXPECT_EQ(kept.problem.get(), std::nullopt) << "applied off the store's queue";
  main.runUntilIdle();
  EXPECT_EQ(kept.problem.get(), ChatStore::kUnreachable);
}

TEST_F(ChatStoreTest, StepTurnsAndCancel) {
  store->answerStep(2, " x = 4 ");
  store->askAboutStep(1, "  \n");
  store->askAboutStep(3, "why?");
  store->cancel();
  ASSERT_EQ(harness.turns.size(), 2u);
  EXPECT_EQ(harness.turns[0].text, "Step 2 \u2014 answer: x = 4");
  EXPECT_EQ(harness.turns[1].text, "Step 3 \u2014 question: why?");
  EXPECT_EQ(harness.cancels, 1);
}

TEST_F(ChatStoreTest, RevealedStepsPersist) {
  store->reveal(2, "card");
  store->reveal(9, "card");
  auto json = defaults->json(ChatStore::kRevealedKey);
  ASSERT_TRUE(json.has_value());
  ChatStore again(harness, defaults.get(), &main);
  EXPECT_EQ(again.revealed->at("card"), (std::set<int>{2, 9}));

  defaults->setData(ChatStore::kRevealedKey, {'n', 'o'});
  ChatStore broken(harness, defaults.get(), &main);
  EXPECT_TRUE(broken.revealed->empty());
}

TEST_F(ChatStoreTest, ProgressFollowsVerdictsRevealsAndCards) {
  SolveCard first{"c1", "", std::vector<SolveStep>(3, SolveStep{"i", "w", "h"})};
  SolveCard second{"c2", "", std::vector<SolveStep>(2, SolveStep{"i", "w", "h"})};
  publish(false, {
                     message("1", "assistant", "", {showSteps("c1", 3)}),
                     message("2", "assistant", "", {check(2, true), check(0, true), check(4, true)}),
                     message("3", "assistant", "", {check(2, false), check(1, true, "error")}),
                     message("4", "assistant", "", {showSteps("c2", 2)}),
                     message("5", "assistant", "", {check(1, true)}),
                 });
  store->reveal(3, "c1");
  store->reveal(7, "c1");
  auto p = store->progress(first);
  EXPECT_EQ(p.done, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(p.lastVerdict, (std::map<int, bool>{{2, false}}));
  EXPECT_EQ(p.revealed, (std::set<int>{3}));
  EXPECT_EQ(p.doneCount(), 2);
  auto q = store->progress(second);
  EXPECT_EQ(q.done, (std::vector<bool>{true, false}));
  EXPECT_EQ(q.lastVerdict, (std::map<int, bool>{{1, true}}));
}

TEST_F(ChatStoreTest, CheckingStepOnlyWhileBusyForTheFirstOpenStep) {
  SolveCard card{"c", "", std::vector<SolveStep>(2, SolveStep{"i", "w", "h"})};
  auto turn = [](std::string text) { return message("u", "user", std::move(text)); };
  publish(true, {message("1", "assistant", "", {showSteps("c", 2)}), turn("Step 1 \u2014 answer: 12")});
  EXPECT_EQ(store->progress(card).checkingStep, 1);
  publish(false, {message("1", "assistant", "", {showSteps("c", 2)}), turn("Step 1 \u2014 answer: 12")});
  EXPECT_EQ(store->progress(card).checkingStep, std::nullopt);
  publish(true, {message("1", "assistant", "", {showSteps("c", 2)}), turn("Step 2 \u2014 answer: 12")});
  EXPECT_EQ(store->progress(card).checkingStep, std::nullopt);
  publish(true, {message("1", "assistant", "", {showSteps("c", 2)}), turn("Step 1 \u2014 question: 12")});
  EXPECT_EQ(store->progress(card).checkingStep, std::nullopt);
}

}  // namespace
}  // namespace kestro
