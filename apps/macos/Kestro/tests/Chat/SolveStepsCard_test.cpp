#include "Kestro/Chat/SolveStepsCard.h"

#include "Kestro/Chat/MessageView.h"
#include "Kestro/Chat/StepMessageBubble.h"
#include "Kestro/tests/Chat/ChatViewsTestSupport.h"

namespace kestro::testing {
namespace {

TEST(ProgressTrack, FillCoversTheFractionFromTheLeadingEdge) {
  struct Case {
    double fraction, width;
  } cases[] = {{0, 0}, {1.0 / 3, 30}, {1, 90}, {-0.5, 0}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    ui::Path p = ProgressTrack::fillShape(c.fraction).path({5, 0, 90, 4});
    if (c.width == 0) {
      EXPECT_TRUE(p.isEmpty()) << c.fraction;
      continue;
    }
    ui::Rect b = p.controlBounds();
    EXPECT_NEAR(b.minX(), 5, 1e-9);
    EXPECT_NEAR(b.width(), c.width, 1e-9);
    EXPECT_NEAR(b.height(), 4, 1e-9);
  }
}

TEST(StepStates, FirstOpenStepIsCurrentAndDoneWins) {
  SolveProgress p;
  p.done = {false, false, true};
  EXPECT_EQ(stepState(p, 1), StepState::current);
  EXPECT_EQ(stepState(p, 2), StepState::pending);
  EXPECT_EQ(stepState(p, 3), StepState::done);
  p.done = {true, true, true};
  EXPECT_EQ(firstOpenIndex(p), 3);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(stepState(p, n), StepState::done);
  EXPECT_TRUE(isSolved(SolveCard{"c", "", {{}, {}, {}}}, p));
  EXPECT_FALSE(isSolved(SolveCard{"c", "", {}}, SolveProgress{}));

  EXPECT_FALSE(canSubmitStep(" \n\t ", false));
  EXPECT_FALSE(canSubmitStep("x", true));
  EXPECT_TRUE(canSubmitStep("\n x \n", false));

  p.lastVerdict = {{1, false}, {2, true}};
  EXPECT_TRUE(showsWrongVerdict(p, 1));
  EXPECT_FALSE(showsWrongVerdict(p, 2));
  p.checkingStep = 1;
  EXPECT_FALSE(showsWrongVerdict(p, 1));
}

class SolveCardTest : public ChatViewTest {
 protected:
  const std::vector<SolveStep> steps = {
      {"Move the 4 across", "2x = 6", "Subtract 4 from both sides"},
      {"Divide by 2", "x = 3", "Halve both sides"},
      {"Check it", "2*3 + 4 = 10", "Put x back in"},
  };
  agent::Message tutor(std::vector<agent::Message::Tool> extra = {}) {
    auto m = message("a1", "assistant", "");
    std::vector<agent::Message::Tool> tools{showSteps("card-1", steps, "Solve 2x + 4 = 10")};
    tools.insert(tools.end(), extra.begin(), extra.end());
    m.tools = tools;
    return m;
  }
  std::unique_ptr<ui::ViewHost> showCard(ui::Size size = {380, 700}) {
    auto chat = this->chat;
    return host(
        [chat] {
          auto card = ChatMessage(chat->messages.get().at(0)).solveCard();
          return card ? SolveStepsCard{*card}.body() : ui::empty();
        },
        size);
  }
};

TEST_F(SolveCardTest, FreshCardOpensTheFirstStep) {
  publish(false, {tutor()});
  auto h = showCard();
  EXPECT_EQ(h->findByIdentifier("counter")->frame.width() > 0, true);
  EXPECT_TRUE(hasText(*h, "0/3"));
  EXPECT_TRUE(hasText(*h, "STEP BY STEP"));
  EXPECT_TRUE(hasText(*h, "Solve 2x + 4 = 10"));
  EXPECT_TRUE(hasText(*h, "Move the 4 across"));
  EXPECT_FALSE(hasText(*h, "Divide by 2")) << "instructions of later steps stay hidden";
  EXPECT_TRUE(hasText(*h, "Step 2"));
  EXPECT_TRUE(hasText(*h, "Step 3"));
  EXPECT_FALSE(h->findByIdentifier("solved"));
  auto check = h->findByIdentifier("check");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->enabled) << "nothing typed";
}

TEST_F(SolveCardTest, ReturnSendsTheTrimmedAnswerAndClearsTheField) {
  publish(false, {tutor()});
  auto h = showCard();
  h->type(*field(*h, "answer"), "  x = 3  ");
  EXPECT_TRUE(h->findByIdentifier("check")->enabled);
  h->keyDown({"return"});
  settle(*h);
  ASSERT_EQ(harness.turns.size(), 1u);
  EXPECT_EQ(harness.turns[0], "Step 1 \u2014 answer: x = 3");
  EXPECT_EQ(field(*h, "answer")->text, "");

  // The ask button sends a question turn.
  h->type(*field(*h, "answer"), "why subtract?");
  h->click(*h->findByIdentifier("ask"));
  settle(*h);
  ASSERT_EQ(harness.turns.size(), 2u);
  EXPECT_EQ(harness.turns[1], "Step 1 \u2014 question: why subtract?");
}

TEST_F(SolveCardTest, BusyTutorBlocksSendingAndShowsChecking) {
  publish(true, {tutor()});
  auto h = showCard();
  h->type(*field(*h, "answer"), "x = 3");
  EXPECT_FALSE(h->findByIdentifier("check")->enabled);
  h->keyDown({"return"});
  settle(*h);
  EXPECT_TRUE(harness.turns.empty());
  EXPECT_EQ(field(*h, "answer")->text, "x = 3") << "the draft stays";

  // The student's latest turn answers the open step while the tutor works: checking.
  publish(true, {tutor(), message("u1", "user", "Step 1 \u2014 answer: 2x = 6")});
  settle(*h);
  EXPECT_TRUE(h->findByIdentifier("checking"));
  EXPECT_FALSE(h->findByIdentifier("check"));
  EXPECT_FALSE(field(*h, "answer")->enabled);
}

TEST_F(SolveCardTest, VerdictsMoveTheCardOn) {
  publish(false, {tutor({checkStep(1, false)})});
  auto h = showCard();
  EXPECT_TRUE(hasText(*h, "Not quite yet: Kestro says why below."));

  // A new answer being checked hides the label.
  publish(true,
          {tutor({checkStep(1, false)}), message("u1", "user", "Step 1 \u2014 answer: 2x = 7")});
  settle(*h);
  EXPECT_FALSE(hasText(*h, "Not quite yet: Kestro says why below."));

  // Correct: step 1 shows its work, step 2 opens with an empty draft.
  publish(false, {tutor({checkStep(1, false)})});
  settle(*h);
  h->type(*field(*h, "answer"), "left over");
  ASSERT_EQ(field(*h, "answer")->text, "left over");
  publish(false, {tutor({checkStep(1, false), checkStep(1, true)})});
  main.advance(seconds(1));
  settle(*h);
  EXPECT_TRUE(hasText(*h, "1/3"));
  EXPECT_TRUE(hasText(*h, "2x = 6"));
  EXPECT_TRUE(hasText(*h, "Divide by 2"));
  EXPECT_FALSE(hasText(*h, "Shown"));
  EXPECT_EQ(field(*h, "answer")->text, "");

  // A later wrong verdict does not undo the step.
  publish(false, {tutor({checkStep(1, true), checkStep(1, false)})});
  settle(*h);
  EXPECT_TRUE(hasText(*h, "1/3"));
  EXPECT_FALSE(hasText(*h, "Not quite yet: Kestro says why below."));

  // A verdict for step 3 while step 2 is open.
  publish(false, {tutor({checkStep(1, true), checkStep(3, true)})});
  settle(*h);
  EXPECT_TRUE(hasText(*h, "2/3"));
  EXPECT_TRUE(hasText(*h, "Divide by 2"));
  EXPECT_TRUE(hasText(*h, "2*3 + 4 = 10"));
}

TEST_F(SolveCardTest, HintAndRevealStayOnTheDevice) {
  publish(false, {tutor()});
  auto h = showCard();
  h->click(*h->findByText("Hint"));
  main.advance(seconds(0.5));
  settle(*h);
  EXPECT_TRUE(hasText(*h, "Subtract 4 from both sides"));
  EXPECT_TRUE(hasText(*h, "Hide hint"));

  for (int step = 1; step <= 3; ++step) {
    h->click(*h->findByText("Show answer"));
    main.advance(seconds(1));
    settle(*h);
    EXPECT_TRUE(hasText(*h, std::to_string(step) + "/3"));
  }
  EXPECT_TRUE(harness.turns.empty());
  EXPECT_EQ(find(*h, "text", "Shown").size(), 3u);
  auto banner = h->findByIdentifier("solved");
  ASSERT_TRUE(banner);
  EXPECT_TRUE(hasText(*h, "Solved"));
  EXPECT_EQ(find(*h, "text", "2*3 + 4 = 10").size(), 2u)
      << "the last work in its row and in the banner";
  EXPECT_EQ((chat->revealed.get().at("card-1")), (std::set<int>{1, 2, 3}));
}

TEST_F(SolveCardTest, RendersToPNG) {
  publish(false, {tutor({checkStep(1, true)}), message("u1", "user", "Step 2 \u2014 answer: x = 4"),
                  message("a2", "assistant", "Not quite: divide **both** sides by 2.")});
  auto chat = this->chat;
  auto h = host(
      [chat] {
        std::vector<ui::View> rows;
        for (const auto& m : chat->messages.get()) rows.push_back(MessageView{m}.body());
        return ui::vstack(rows, ui::HAlign::Leading, 10)
            .padding(16)
            .frame(ui::View::Flex{.maxWidth = ui::kInfinity,
                                  .maxHeight = ui::kInfinity,
                                  .alignment = ui::Alignment::top()})
            .background(ui::color(ui::Color::white(0.11)));
      },
      {440, 640});
  std::string path = outputPath("chat-solve-card.png");
  ASSERT_TRUE(h->renderPNG(path, 2));
  QImage img(QString::fromStdString(path));
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.width(), 880);
  EXPECT_GT(distinctColors(img), 20) << "the card, its rows and text are drawn";
  // The accent-coloured progress fill lies somewhere in the card's top part.
  bool accent = false;
  for (int y = 0; y < img.height() / 2 && !accent; ++y)
    for (int x = 0; x < img.width() && !accent; ++x) {
      QColor c = img.pixelColor(x, y);
      accent = std::abs(c.red() - 145) < 6 && std::abs(c.green() - 159) < 6 &&
               std::abs(c.blue() - 255) < 6;
    }
  EXPECT_TRUE(accent);
}

}  // namespace
}  // namespace kestro::testing
