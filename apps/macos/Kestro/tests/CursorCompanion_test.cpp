#include <gtest/gtest.h>

#include "Kestro/CompanionDrop.h"
#include "Kestro/CursorCompanion.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Window.h"
#include "ViewTestSupport.h"

namespace kestro {
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CursorCompanion, BubbleExcerpt) {
  const std::string ell = "\u2026";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  std::string sentence = repeat("a", 199) + "." + repeat("b", 200);  // "." at offset 199
  std::string early = repeat("a", 99) + "." + repeat("b", 100) + " " + repeat("c", 200);  // "." at 99
  std::string formula = repeat("a", 275) + " $x^2+y^2$ tail" + repeat("d", 50);  // spans 276..285
  const Case cases[] = {
      {"280 kept", repeat("x", 280), repeat("x", 280)},
      {"281 cut", repeat("x", 281), repeat("x", 280) + ell},
      {"sentence end beyond 140", sentence, repeat("a", 199) + ". " + ell},
      {"early sentence end uses the last space", early, repeat("a", 99) + "." + repeat("b", 100) + ell},
      {"formula left out whole", formula, repeat("a", 275) + ell},
      {"characters not bytes", repeat("\u00e9", 281), repeat("\u00e9", 280) + ell},
  };
  for (const auto& c : cases) EXPECT_EQ(CursorCompanion::bubbleExcerpt(c.text), c.expected) << c.name;
}

TEST(CursorCompanion, ReadingTimes) {
  EXPECT_EQ(CursorCompanion::readingTime(repeat("x", 30), false), seconds(3.5));
  EXPECT_EQ(CursorCompanion::readingTime(repeat("x", 120), false), seconds(8));
  EXPECT_EQ(CursorCompanion::readingTime(repeat("x", 300), false), seconds(16));
  EXPECT_EQ(CursorCompanion::readingTime(repeat("x", 300), true), seconds(5));
}

TEST(CursorCompanion, QueueIntroAndAnswerOrder) {
  VirtualScheduler main;
  auto defaults = UserDefaults::inMemory();
  CursorCompanion c(defaults.get(), &main);
  c.say("dropped while disabled", false);
  EXPECT_FALSE(c.bubbleText->has_value());

  c.isEnabled = true;
  c.say("Hold it", true);
  c.say("second intro", true);  // dropped: a bubble shows
  c.say("queued", false);
  c.showAnswer("  The answer.  ");
  // The answer jumps the queue and folds the intro without marking it seen.
  EXPECT_TRUE(c.isFolding());
  ASSERT_EQ(c.queued().size(), 2u);
  EXPECT_EQ(c.queued().front(), "The answer.");
  main.advance(seconds(0.55 + 0.6) + milliseconds(1));
  EXPECT_EQ(c.bubbleText.get(), std::optional<std::string>("The answer."));
  EXPECT_FALSE(defaults->boolValue(CursorCompanion::kIntroShownKey, false));

  // Reading time elapses: the queued text follows.
  main.advance(seconds(0.45) + CursorCompanion::readingTime("The answer.", false) + seconds(0.55 + 0.6) +
               milliseconds(1));
  EXPECT_EQ(c.bubbleText.get(), std::optional<std::string>("queued"));

  // An intro dismissed with the mark counts as seen.
  main.advance(seconds(30));
  EXPECT_FALSE(c.bubbleText->has_value());
  c.say("Hold it", true);
  c.dismissBubble(true);
  EXPECT_TRUE(defaults->boolValue(CursorCompanion::kIntroShownKey, false));
  c.showAnswer("   ");
  main.advance(seconds(2));
  EXPECT_FALSE(c.bubbleText->has_value());
}

// The drop on the virtual clock with a scripted pointer.
struct Motion : ::testing::Test {
  VirtualScheduler main;
  ScopedMainQueue scope{main};
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  std::unique_ptr<CursorCompanion> companion;
  void SetUp() override {
    ui::ensureApplication();
    ui::input::setTestState(std::nullopt, ui::Point{500, 500});
    companion = std::make_unique<CursorCompanion>(defaults.get(), &main);
  }
  void TearDown() override {
    companion.reset();
    main.runUntilIdle();
    ui::input::setTestState(std::nullopt, std::nullopt);
  }
};

TEST_F(Motion, StartsBesideThePointerAndIntegratesAtMostAThirtiethOfASecond) {
  companion->start();
  EXPECT_EQ(companion->position, (ui::Point{538, 474}));
  ASSERT_NE(companion->panel(), nullptr);
  EXPECT_EQ(companion->panel()->frame(), ui::Rect(518, 454, 40, 40));
  // One step after a long pause, from a known state: the timer is off, the step is by hand.
  CursorCompanion& c = *companion;
  c.stop();
  ui::input::setTestState(std::nullopt, ui::Point{600, 500});  // target (638, 474)
  c.position = {600, 474};                                     // 38 points short of it
  c.velocity = {0, 0};
  main.advance(seconds(0.5));
  c.tick();
  double dt = 1.0 / 30;
  double vx = (38 * 900) * dt;  // 1140
  EXPECT_NEAR(c.velocity.x, vx, 1e-9);
  EXPECT_NEAR(c.position.x, 600 + vx * dt, 1e-9);
  EXPECT_NEAR(c.velocity.y, 0, 1e-12);
  // 1140 points per second: the lean saturates, the stretch is 1 + 1140 / 9000.
  EXPECT_EQ(c.model->lean.get(), 18);
  EXPECT_NEAR(c.model->stretch.get(), 1.12, 1e-12);
}

TEST_F(Motion, FollowsTheGuidesPointOrThePointerWhenItGivesNone) {
  CursorCompanion& c = *companion;
  c.start();
  c.stop();
  bool give = true;
  c.guideTarget = [&give]() -> std::optional<ui::Point> {
    if (give) return ui::Point{100, 100};
    return std::nullopt;
  };
  c.position = {110, 86};  // exactly at the guide's point + (10, -14)
  c.velocity = {0, 0};
  main.advance(seconds(0.01));
  c.tick();
  EXPECT_NEAR(c.velocity.x, 0, 1e-12);
  EXPECT_NEAR(c.velocity.y, 0, 1e-12);
  give = false;
  main.advance(seconds(0.01));
  c.tick();
  EXPECT_GT(c.velocity.x, 0);  // towards the pointer + (38, -26)
  c.say("ignored while guided", false);
  EXPECT_FALSE(c.bubbleText->has_value());
}

TEST(CompanionLook, LeanAndStretchFollowSpeedAboveThresholds) {
  struct Case {
    double vx, vy;
    double lean, stretch;
  } cases[] = {
      {720, 0, 18, 1.08},   {2000, 0, 18, 1.12},  {-720, 0, -18, 1.08},
      {0, 1080, 0, 1.12},   {0, -500, 0, 1 + 500.0 / 9000}, {400, 0, 10, 1 + 400.0 / 9000},
  };
  for (const Case& c : cases) {
    auto model = std::make_shared<CompanionModel>();
    model->apply(c.vx, c.vy);
    EXPECT_NEAR(model->lean.get(), c.lean, 1e-12) << c.vx << "," << c.vy;
    EXPECT_NEAR(model->stretch.get(), c.stretch, 1e-12) << c.vx << "," << c.vy;
  }
  // Below the thresholds the last published values stay.
  auto model = std::make_shared<CompanionModel>();
  model->apply(6, 0);  // lean 0.15, stretch 1.0007
  EXPECT_EQ(model->lean.get(), 0);
  EXPECT_EQ(model->stretch.get(), 1);
  model->apply(10, 0);  // lean 0.25
  EXPECT_NEAR(model->lean.get(), 0.25, 1e-12);
  model->apply(6, 0);  // 0.15 is within 0.2 of 0.25
  EXPECT_NEAR(model->lean.get(), 0.25, 1e-12);
}

TEST_F(Motion, AClickAnywhereSquashesTheDropBriefly) {
  companion->start();
  ui::monitors::dispatchGlobalMouseDown({{10, 10}, ui::MouseButton::Left});
  EXPECT_TRUE(companion->model->squished.get());
  main.advance(seconds(0.089));
  EXPECT_TRUE(companion->model->squished.get());
  main.advance(seconds(0.002));
  EXPECT_FALSE(companion->model->squished.get());
  companion->stop();
  ui::monitors::dispatchGlobalMouseDown({{10, 10}, ui::MouseButton::Right});
  EXPECT_FALSE(companion->model->squished.get());  // stopped: no monitor
}

TEST(CompanionLook, TeardropMapsItsDesignBox) {
  ui::Path design = Teardrop::path({12.66, 8.43, 22.54, 30.86});
  const auto& e = design.elements();
  ASSERT_EQ(e.size(), 10u);
  EXPECT_NEAR(e[0].p[0].x, 32.03, 1e-12);
  EXPECT_NEAR(e[0].p[0].y, 19.16, 1e-12);
  EXPECT_NEAR(e[6].p[2].x, 24.17, 1e-12);
  EXPECT_NEAR(e[6].p[2].y, 39.29, 1e-12);
  EXPECT_EQ(e[9].verb, ui::Path::Verb::Close);
  ui::Path small = Teardrop::path({0, 0, 11.75, 16});
  EXPECT_NEAR(small.elements()[0].p[0].x, (32.03 - 12.66) / 22.54 * 11.75, 1e-12);
  EXPECT_NEAR(small.elements()[0].p[0].y, (19.16 - 8.43) / 30.86 * 16, 1e-12);
}

TEST(CompanionLook, DrawsThePinkDropCentredAndSquashed) {
  ui::ensureApplication();
  auto model = std::make_shared<CompanionModel>();
  ui::ViewHost host([model] { return CompanionDropView(model); });
  host.setSize({40, 40});
  auto pink = [](QRgb p) { return qAlpha(p) > 200 && qRed(p) > 200 && qGreen(p) < 140; };
  QImage still = testing::paintHost(host, 2);
  QRect bounds = testing::inkBounds(still, pink);
  EXPECT_NEAR(bounds.center().x(), 40, 3);
  EXPECT_NEAR(bounds.center().y(), 40, 3);
  EXPECT_NEAR(bounds.height(), 32, 3);
  testing::savePNG(host, "companion-drop", ui::Color::white());
  model->squished = true;
  QRect squashed = testing::inkBounds(testing::paintHost(host, 2), pink);
  EXPECT_LT(squashed.height(), bounds.height() - 3);
  EXPECT_GT(squashed.width(), bounds.width());
}

}  // namespace
}  // namespace kestro
