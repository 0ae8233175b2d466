#include <gtest/gtest.h>

#include "Kestro/Chat/ChatMessage.h"

namespace kestro {
namespace {

agent::Message::Tool tool(std::string name, std::string status, std::optional<std::string> id = std::nullopt,
                          std::optional<std::vector<SolveStep>> steps = std::nullopt) {
  agent::Message::Tool t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.status = std::move(status);
  if (steps) {
    agent::Message::ToolInput in;
    in.steps = std::move(steps);
    in.problem = "p";
    t.input = in;
  }
  return t;
}

TEST(ChatMessage, MapsSnapshotMessages) {
  agent::Message m;
  m.id = "m";
  m.role = "system";
  m.text = "don\\'t \\\\' \\n";
  m.hasImage = false;
  m.streaming = true;
  m.at = 1500.5;
  m.tools = std::vector<agent::Message::Tool>{tool("read_page", "error"), tool("read_page", "done")};
  ChatMessage c(m);
  EXPECT_EQ(c.role, ChatMessage::Role::assistant);
  EXPECT_EQ(c.text, "don't \\' \\n");
  EXPECT_FALSE(c.hasImage);
  EXPECT_TRUE(c.isStreaming);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(c.date.time_since_epoch()).count(), 1500500);
  ASSERT_EQ(c.tools.size(), 2u);
  EXPECT_TRUE(c.tools[0].isRunning);
  EXPECT_EQ(c.tools[0].label(), "Reading the page\u2026");
  EXPECT_EQ(c.tools[1].label(), "Read the page");

  agent::Message undated;
  undated.id = "u";
  undated.role = "user";
  auto now = ChatMessage::Clock::now();
  EXPECT_EQ(ChatMessage(undated, now).date, now);
  EXPECT_EQ(ChatMessage(undated, now).role, ChatMessage::Role::user);
}

TEST(ChatMessage, ToolLabels) {
  struct Case {
    const char* name;
    bool running;
    const char* label;
  };
  const Case cases[] = {
      {"list_courses", true, "Looking at your courses\u2026"}, {"list_courses", false, "Looked at your courses"},
      {"course_outline", false, "Read the course outline"},    {"cheat_sheet", true, "Reading the cheat sheet\u2026"},
      {"show_steps", false, "Setting out the steps\u2026"},    {"check_step", false, "Checking your answer\u2026"},
      {"web_search", true, "Working\u2026"},                   {"web_search", false, "Done"},
  };
  for (const auto& c : cases)
    EXPECT_EQ((ChatMessage::ToolUse{std::nullopt, c.name, c.running, std::nullopt}.label()), c.label) << c.name;
}

TEST(ChatMessage, SolveCardFromTheLastFinishedShowSteps) {
  std::vector<SolveStep> steps{{"a", "b", "c"}};
  agent::Message m;
  m.id = "msg";
  m.role = "assistant";
  m.tools = std::vector<agent::Message::Tool>{tool("show_steps", "done", "early", steps), tool("show_steps", "running", "late", steps)};
  auto card = ChatMessage(m).solveCard();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->id, "early");
  EXPECT_EQ(card->problem, "p");

  m.tools = std::vector<agent::Message::Tool>{tool("show_steps", "done", "early", steps),
                                              tool("show_steps", "done", "late", std::vector<SolveStep>{})};
  EXPECT_FALSE(ChatMessage(m).solveCard());

  m.tools = std::vector<agent::Message::Tool>{tool("show_steps", "done", std::nullopt, steps)};
  EXPECT_EQ(ChatMessage(m).solveCard()->id, "msg");

  m.tools = std::vector<agent::Message::Tool>{tool("show_steps", "done", "x")};
  EXPECT_FALSE(ChatMessage(m).solveCard());
}

TEST(SolveCardMessage, ParsesStepTurns) {
  using K = SolveCardMessage::Kind;
  struct Case {
    const char* text;
    std::optional<SolveCardMessage> parsed;
  };
  const Case cases[] = {
      {"Step 3 \u2014 answer: x = 2", SolveCardMessage{3, K::answer, "x = 2"}},
      {"Step 12 \u2014 question: why\nthis?\n", SolveCardMessage{12, K::question, "why\nthis?\n"}},
      {"Step 3 - answer: x = 2", std::nullopt},
      {"step 3 \u2014 answer: x = 2", std::nullopt},
      {"So Step 3 \u2014 answer: x = 2", std::nullopt},
      {"Step 3 \u2014 answer: ", std::nullopt},
      {"Step 3 \u2014 hint: x", std::nullopt},
      {"Step  \u2014 answer: x", std::nullopt},
      {"Step 99999999999999999999 \u2014 answer: x", std::nullopt},
      {"Step \u0663 \u2014 answer: x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SolveCardMessage::parse(c.text), c.parsed) << c.text;
}

}  // namespace
}  // namespace kestro
