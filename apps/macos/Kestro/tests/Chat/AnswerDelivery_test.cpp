#include <gtest/gtest.h>

#include "Kestro/Chat/AnswerDelivery.h"
#include "Kestro/Chat/ChatMessage.h"

namespace kestro {
namespace {

ChatMessage message(ChatMessage::Role role, std::string text, bool streaming = false) {
  ChatMessage m;
  m.role = role;
  m.text = std::move(text);
  m.isStreaming = streaming;
  return m;
}

TEST(AnswerDelivery, ChoiceAndSteps) {
  EXPECT_EQ(chooseSpokenDelivery(true, true), SpokenDelivery::voice);
  EXPECT_EQ(chooseSpokenDelivery(false, true), SpokenDelivery::bubble);
  EXPECT_EQ(chooseSpokenDelivery(false, false), SpokenDelivery::notch);

  using A = DeliveryStep::Action;
  using R = ChatMessage::Role;
  std::vector<ChatMessage> before = {message(R::user, "old"), message(R::assistant, "old answer")};
  auto with = [&](std::vector<ChatMessage> more) {
    auto all = before;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  ChatMessage failed = message(R::assistant, "");
  failed.error = "Couldn't reach the tutor.";
  ChatMessage solution = message(R::assistant, "Let's go step by step.", true);
  ChatMessage::ToolUse steps;
  steps.name = "show_steps";
  steps.input = agent::Message::ToolInput{std::string("2x = 4"), std::vector<SolveStep>(1), std::nullopt,
                                          std::nullopt};
  solution.tools.push_back(steps);
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    bool problem, busy;
    SpokenDelivery delivery;
    A expected;
  };
  const Case cases[] = {
      {"older answer is not the reply", with({message(R::user, "q")}), false, true, SpokenDelivery::notch, A::wait},
      {"empty reply waits", with({message(R::user, "q"), message(R::assistant, "", true)}), false, true,
       SpokenDelivery::notch, A::wait},
      {"notch opens on first text", with({message(R::user, "q"), message(R::assistant, "x", true)}), false, true,
       SpokenDelivery::notch, A::endThinking},
      {"voice stops thinking", with({message(R::user, "q"), message(R::assistant, "x", true)}), false, true,
       SpokenDelivery::voice, A::stopThinking},
      {"bubble waits for the end", with({message(R::user, "q"), message(R::assistant, "x", true)}), false, true,
       SpokenDelivery::bubble, A::holdForBubble},
      {"bubble waits while busy", with({message(R::user, "q"), message(R::assistant, "x")}), false, true,
       SpokenDelivery::bubble, A::holdForBubble},
      {"bubble shows the finished answer", with({message(R::user, "q"), message(R::assistant, "x")}), false, false,
       SpokenDelivery::bubble, A::showBubble},
      {"problem opens the notch", with({message(R::user, "q")}), true, false, SpokenDelivery::voice, A::endThinking},
      {"error reply opens the notch", with({message(R::user, "q"), failed}), false, false, SpokenDelivery::bubble,
       A::endThinking},
      {"guided solution opens the notch", with({message(R::user, "q"), solution}), false, true, SpokenDelivery::voice,
       A::endThinking},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextDeliveryStep(c.messages, before.size(), c.problem, c.busy, c.delivery).action, c.expected) << c.name;
}

}  // namespace
}  // namespace kestro
