#include "Kestro/Chat/MessageView.h"

#include <cmath>

#include "Kestro/tests/Chat/ChatViewsTestSupport.h"

namespace kestro::testing {
namespace {

TEST(TutorErrorText, BusyOnlyForRateLimits) {
  const std::string busy = "The tutor is busy right now. Try again in a few seconds.";
  const std::string generic = "The tutor couldn't answer. Try again in a moment.";
  struct Case {
    const char* error;
    const std::string& expected;
  } cases[] = {
      {"429 Too Many Requests", busy},
      {"429", busy},
      {"You are RATE-Limited", busy},
      {"rate-limited", busy},
      {"status 429", generic},
      {"rate limited", generic},
      {"", generic},
      {"500 overloaded", generic},
  };
  for (const auto& c : cases) EXPECT_EQ(tutorErrorText(c.error), c.expected) << c.error;
}

TEST(ExpandableText, FoldsLongTextsByCharactersOrLineBreaks) {
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, many bytes
  std::string families;
  for (int i = 0; i < 180; ++i) families += family;
  struct Case {
    std::string text;
    bool isLong;
  } cases[] = {
      {std::string(180, 'a'), false},
      {std::string(181, 'a'), true},
      {families, false},
      {families + "a", true},
      {"a\nb\nc\nd", false},
      {"a\nb\nc\nd\ne", true},
      {"a\r\nb\r\nc\r\nd", false},  // a carriage return and line feed count once
      {"a\r\nb\r\nc\r\nd\r\n", true},
      {"a\u2028b\u2029c\u0085d\x0B", true},
      {"a\u2028b\u2029c\u0085d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandableText::isLong(c.text), c.isLong) << c.text;
}

TEST(TypingDots, PulseOneAfterAnother) {
  double t = 757382400 + 0.25;  // a whole number of seconds since the reference date, plus 0.25
  EXPECT_NEAR(TypingDots::opacity(0, t), 1.0, 1e-6);
  EXPECT_NEAR(TypingDots::opacity(1, t), 0.3 + 0.7 * 0.5090414157503713, 1e-6);  // sin(0.17 pi)
  EXPECT_NEAR(TypingDots::opacity(2, t), 0.3, 1e-9);
  EXPECT_NEAR(TypingDots::opacity(0, t + 0.5), 0.3, 1e-6);  // the second half of the period is dim
}

struct PathPoints {
  ui::Point start, tailTip;
};
PathPoints keyPoints(const ui::Path& p) {
  // The move, then the cubic that ends at the tail's tip (the ninth element).
  const auto& e = p.elements();
  return {e.at(0).p[0], e.at(8).p[2]};
}

TEST(MessageBubbleShape, RadiusAndTail) {
  struct Case {
    ui::Rect rect;
    bool right;
    ui::Point start, tip;
  } cases[] = {
      {{0, 0, 100, 40}, false, {22, 40}, {0, 40}},    // r = 17
      {{0, 0, 100, 40}, true, {78, 40}, {100, 40}},   // mirrored
      {{0, 0, 30, 40}, false, {17.5, 40}, {0, 40}},   // r = (30 - 5) / 2
      {{0, 0, 100, 20}, false, {15, 20}, {0, 20}},    // r = 20 / 2
      {{10, 5, 100, 40}, false, {32, 45}, {10, 45}},  // moved to the rectangle's origin
  };
  for (const auto& c : cases) {
    auto k = keyPoints(MessageBubbleShape::path(c.rect, c.right));
    EXPECT_NEAR(k.start.x, c.start.x, 1e-9);
    EXPECT_NEAR(k.start.y, c.start.y, 1e-9);
    EXPECT_NEAR(k.tailTip.x, c.tip.x, 1e-9);
    EXPECT_NEAR(k.tailTip.y, c.tip.y, 1e-9);
  }
  auto body = MessageBubbleShape::path({0, 0, 100, 40}, false);
  EXPECT_TRUE(body.contains({50, 20}));
  EXPECT_FALSE(body.contains({2, 10})) << "left of the body is only the tail's strip";
}

class MessageViewTest : public ChatViewTest {
 protected:
  std::unique_ptr<ui::ViewHost> show(const ChatMessage& m, ui::Size size = {420, 600}) {
    return host([m] { return MessageView{m}.body(); }, size);
  }
  static ChatMessage assistant(std::string text, bool streaming = false) {
    ChatMessage m;
    m.id = "a";
    m.role = ChatMessage::Role::assistant;
    m.text = std::move(text);
    m.isStreaming = streaming;
    return m;
  }
  static ChatMessage user(std::string text, bool image = false) {
    ChatMessage m;
    m.id = "u";
    m.role = ChatMessage::Role::user;
    m.text = std::move(text);
    m.hasImage = image;
    return m;
  }
};

TEST_F(MessageViewTest, StudentBubbleHugsTheTrailingEdge) {
  auto h = show(user("what is 2+2?", true));
  auto label = h->findByText("what is 2+2?");
  ASSERT_TRUE(label);
  EXPECT_NEAR(label->frame.maxX(), 420 - 17, 0.5);
  EXPECT_TRUE(hasText(*h, "What you circled"));
  EXPECT_TRUE(hasSymbol(*h, "viewfinder"));

  auto plain = show(user("hi"));
  EXPECT_FALSE(hasText(*plain, "What you circled"));
}

TEST_F(MessageViewTest, StepTurnsShowTheStepBubble) {
  auto answer = show(user("Step 2 \u2014 answer: x = 3"));
  EXPECT_TRUE(hasText(*answer, "Step 2 \u00B7 Your answer"));
  EXPECT_TRUE(hasText(*answer, "x = 3"));
  EXPECT_FALSE(hasText(*answer, "Step 2 \u2014 answer: x = 3"));
  auto question = show(user("Step 12 \u2014 question: why?\nreally"));
  EXPECT_TRUE(hasText(*question, "Step 12 \u00B7 Your question"));
  EXPECT_TRUE(hasText(*question, "why?\nreally"));
  auto notAStep = show(user("Step 2 - answer: x"));
  EXPECT_TRUE(hasText(*notAStep, "Step 2 - answer: x"));
}

TEST_F(MessageViewTest, LongQuestionsFoldBehindShowMore) {
  auto h = show(user(std::string(120, 'a') + " " + std::string(120, 'b')), {300, 800});
  auto folded = h->findByText("Show more");
  ASSERT_TRUE(folded);
  EXPECT_TRUE(hasSymbol(*h, "arrow.up.left.and.arrow.down.right"));
  double foldedHeight =
      h->findByText(std::string(120, 'a') + " " + std::string(120, 'b'))->frame.height();
  h->click(*folded);
  main.advance(seconds(0.5));
  settle(*h);
  EXPECT_TRUE(hasText(*h, "Show less"));
  EXPECT_TRUE(hasSymbol(*h, "arrow.down.right.and.arrow.up.left"));
  double expanded =
      h->findByText(std::string(120, 'a') + " " + std::string(120, 'b'))->frame.height();
  EXPECT_GT(expanded, foldedHeight);

  auto short180 = show(user(std::string(180, 'c')));
  EXPECT_FALSE(hasText(*short180, "Show more"));
}

TEST_F(MessageViewTest, AnswerBodyForms) {
  // Waiting: only the dots.
  auto waiting = show(assistant("", true));
  EXPECT_TRUE(waiting->findByIdentifier("typing"));
  EXPECT_FALSE(waiting->findByIdentifier("error"));

  // An error replaces the dots, whatever its text; partial text and tool rows stay.
  ChatMessage failed = assistant("", true);
  failed.error = "429 slow down";
  auto f = show(failed);
  EXPECT_FALSE(f->findByIdentifier("typing"));
  EXPECT_TRUE(hasText(*f, "The tutor is busy right now. Try again in a few seconds."));
  EXPECT_FALSE(hasText(*f, "429 slow down"));

  ChatMessage partial = assistant("Half an answer", true);
  partial.error = "boom";
  partial.tools = {{std::nullopt, "read_page", false, std::nullopt}};
  auto p = show(partial);
  EXPECT_TRUE(hasText(*p, "Half an answer"));
  EXPECT_TRUE(hasText(*p, "Read the page"));
  EXPECT_TRUE(hasSymbol(*p, "checkmark"));
  EXPECT_TRUE(hasText(*p, "The tutor couldn't answer. Try again in a moment."));

  // A running tool shows a spinner and its running label.
  ChatMessage running = assistant("", true);
  running.tools = {{std::nullopt, "read_page", true, std::nullopt}};
  auto r = show(running);
  EXPECT_TRUE(hasText(*r, "Reading the page\u2026"));
  EXPECT_FALSE(find(*r, "spinner", "").empty());

  // Finished with text: Markdown, no dots.
  auto done = show(assistant("**Yes**, it is four."));
  EXPECT_FALSE(done->findByIdentifier("typing"));
  EXPECT_TRUE(done->findByIdentifier("answer"));
}

TEST_F(MessageViewTest, SolveCardAloneOrWithBubble) {
  agent::Message m = message("a1", "assistant", "");
  m.tools = std::vector<agent::Message::Tool>{showSteps("card", {{"Add", "2", "h"}})};
  ChatMessage cardOnly(m);
  EXPECT_FALSE(AssistantMessage{cardOnly}.showsBubble());
  auto h = show(cardOnly);
  EXPECT_TRUE(h->findByIdentifier("card"));
  EXPECT_FALSE(h->findByIdentifier("bubble"));

  // While show_steps runs there is no card yet and the bubble shows its row.
  m.tools = std::vector<agent::Message::Tool>{tool("show_steps", "running", "card")};
  ChatMessage pending(m);
  auto r = show(pending);
  EXPECT_FALSE(r->findByIdentifier("card"));
  EXPECT_TRUE(r->findByIdentifier("bubble"));
  EXPECT_TRUE(hasText(*r, "Setting out the steps\u2026"));

  // A card with text or another tool keeps the bubble; finished solve tools get no row.
  m.tools =
      std::vector<agent::Message::Tool>{showSteps("card", {{"Add", "2", "h"}}), checkStep(1, true)};
  m.text = "Well done";
  ChatMessage both(m);
  auto b = show(both);
  EXPECT_TRUE(b->findByIdentifier("card"));
  EXPECT_TRUE(b->findByIdentifier("bubble"));
  EXPECT_TRUE(AnswerBody::visibleTools(both).empty());
  m.text.clear();
  m.tools->push_back(tool("read_page", "done"));
  EXPECT_TRUE(AssistantMessage{ChatMessage(m)}.showsBubble());
}

}  // namespace
}  // namespace kestro::testing
