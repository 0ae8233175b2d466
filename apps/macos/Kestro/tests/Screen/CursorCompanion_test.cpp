#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include "Kestro/Screen/CompanionBubble.h"
#include "Kestro/Screen/CompanionDrop.h"
#include "Kestro/Screen/CursorCompanion.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Screens.h"
#include "Platform/UI/Window.h"
#include "Platform/UI/tests/TestSupport.h"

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
    ui::screens::clearTestScreens();
  }
  // How long `text` types, from the say to the last step that finds nothing left.
  static Duration typingTime(const std::string& text) {
    auto n = graphemeClusterRanges(text).size();
    return seconds(0.45) + CursorCompanion::typingInterval(text) * std::int64_t(n);
  }
  // A text said now is gone and the next one shown after this long.
  static Duration wholeBubble(const std::string& text, bool intro = false) {
    return typingTime(text) + CursorCompanion::readingTime(text, intro) + seconds(0.55 + 0.6);
  }
};

TEST_F(Motion, QueueIntroAndAnswerOrder) {
  CursorCompanion& c = *companion;
  c.say("dropped while disabled", false);
  EXPECT_FALSE(c.bubble->text->has_value());

  c.isEnabled = true;
  c.say("Hold it", true);
  c.say("second intro", true);  // dropped: a bubble shows
  c.say("queued", false);
  main.advance(seconds(1));
  c.showAnswer("  The answer.  ");
  // The answer jumps the queue and folds the intro without marking it seen.
  EXPECT_TRUE(c.bubble->isCollapsing);
  ASSERT_EQ(c.queued().size(), 2u);
  EXPECT_EQ(c.queued().front(), "The answer.");
  main.advance(seconds(0.55 + 0.6) + milliseconds(1));
  EXPECT_EQ(c.bubble->text.get(), std::optional<std::string>("The answer."));
  EXPECT_FALSE(defaults->boolValue(CursorCompanion::kIntroShownKey, false));

  // Its reading time elapses after the typing: the queued text follows.
  main.advance(wholeBubble("The answer."));
  EXPECT_EQ(c.bubble->text.get(), std::optional<std::string>("queued"));

  // An intro dismissed with the mark counts as seen; white space alone says nothing.
  main.advance(seconds(30));
  EXPECT_FALSE(c.bubble->text->has_value());
  c.say("Hold it", true);
  c.dismissBubble(true);
  EXPECT_TRUE(defaults->boolValue(CursorCompanion::kIntroShownKey, false));
  main.advance(seconds(2));
  c.showAnswer("   ");
  EXPECT_FALSE(c.bubble->text->has_value());
}

TEST_F(Motion, QueuedTextsMeetDisabledCompanionsAndNewBubbles) {
  CursorCompanion& c = *companion;
  c.isEnabled = true;
  c.say("first", false);
  c.say("second", false);
  c.say("third", false);
  main.advance(seconds(1));
  c.dismissBubble(false);
  c.dismissBubble(true);  // folding: ignored
  main.advance(seconds(0.55) + milliseconds(1));
  EXPECT_FALSE(c.bubble->text->has_value());
  // During the pause before "second" another text takes the bubble; "second" then queues last.
  c.say("cut in", false);
  main.advance(seconds(0.6));
  EXPECT_EQ(c.bubble->text.get(), std::optional<std::string>("cut in"));
  ASSERT_EQ(c.queued().size(), 2u);
  EXPECT_EQ(c.queued().back(), "second");
  // A queued text that finds the companion disabled is dropped; the rest stay.
  c.dismissBubble(false);
  c.isEnabled = false;
  main.advance(seconds(0.55 + 0.6) + milliseconds(1));
  EXPECT_FALSE(c.bubble->text->has_value());
  ASSERT_EQ(c.queued().size(), 1u);
  EXPECT_EQ(c.queued().front(), "second");
}

TEST_F(Motion, TypesCharacterByCharacterAndFormulasWhole) {
  CursorCompanion& c = *companion;
  c.isEnabled = true;
  struct Case {
    std::string text;
    double interval;
  } cases[] = {{repeat("x", 80), 0.034}, {repeat("x", 81), 0.022}, {repeat("é", 81), 0.022}};
  for (const Case& k : cases) {
    c.say(k.text, false);
    main.advance(seconds(0.45) - milliseconds(1));
    EXPECT_EQ(c.bubble->typed.get(), 0);
    EXPECT_TRUE(c.bubble->isExpanded.get()) << "the pill opens before typing";
    EXPECT_TRUE(c.model->isHidden.get()) << "the bubble draws the drop";
    main.advance(milliseconds(2));
    EXPECT_EQ(c.bubble->typed.get(), 1);
    main.advance(seconds(k.interval) - milliseconds(2));
    EXPECT_EQ(c.bubble->typed.get(), 1) << k.interval;
    main.advance(milliseconds(2));
    EXPECT_EQ(c.bubble->typed.get(), 2) << k.interval;
    c.dismissBubble(false);
    main.advance(seconds(0.55) + milliseconds(1));
    EXPECT_FALSE(c.model->isHidden.get());
    EXPECT_FALSE(c.bubblePanel()->isVisible());
  }
  // A formula is revealed in one step; the caret shows while typing.
  c.say("a $x^2$ b", false);
  std::vector<int> steps;
  main.advance(seconds(0.45) + milliseconds(1));
  for (int i = 0; i < 6; ++i) {
    steps.push_back(c.bubble->typed.get());
    main.advance(seconds(0.034));
  }
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 7, 8, 9, 9}));
  EXPECT_EQ(c.bubble->typedText(), "a $x^2$ b");
  EXPECT_FALSE(c.bubble->isTyping());
}

TEST_F(Motion, ReadingTimeStartsWhenTheTypingEnds) {
  CursorCompanion& c = *companion;
  c.isEnabled = true;
  struct Case {
    std::string text;
    bool intro;
  } cases[] = {{repeat("y", 30), false}, {repeat("y", 120), false}, {repeat("y", 120), true}};
  for (const Case& k : cases) {
    c.say(k.text, k.intro);
    Duration folds = typingTime(k.text) + CursorCompanion::readingTime(k.text, k.intro);
    main.advance(folds - milliseconds(3));
    EXPECT_FALSE(c.bubble->isCollapsing) << k.text.size();
    EXPECT_EQ(c.bubble->typed.get(), int(k.text.size()));
    main.advance(milliseconds(6));
    EXPECT_TRUE(c.bubble->isCollapsing) << k.text.size();
    EXPECT_EQ(defaults->boolValue(CursorCompanion::kIntroShownKey, false), k.intro);
    main.advance(seconds(1));
  }
}

TEST_F(Motion, TheBubbleFlipsAtTheVisibleFramesRightEdge) {
  ui::screens::setTestScreens({{"main", {0, 0, 1440, 900}, {0, 0, 1400, 875}, 1}});
  CursorCompanion& c = *companion;
  c.isEnabled = true;
  c.say("Near the edge", false);
  ui::Rect panel = c.bubblePanel()->frame();
  EXPECT_EQ(panel.width(), 400);
  EXPECT_EQ(panel.height(), 56);
  struct Case {
    double x;
    bool onLeft;
    double originX;
  } cases[] = {
      {1026, false, 1000},  // 1000 + 400 reaches the visible edge exactly
      {1027, true, 653},    // one point more: to the left of the drop
      {900, false, 874},    // fits again
      {2000, true, 1626},   // beside every screen: the main screen's edge
  };
  for (const Case& k : cases) {
    c.position = {k.x, 300};
    c.positionBubble();
    EXPECT_EQ(c.bubble->isOnLeft.get(), k.onLeft) << k.x;
    EXPECT_NEAR(c.bubblePanel()->frame().x(), k.originX, 1e-9) << k.x;
    EXPECT_NEAR(c.bubblePanel()->frame().y(), 300 - 28, 1e-9) << k.x;
  }
  // Taller texts make a taller panel.
  c.dismissBubble(false);
  main.advance(seconds(2));
  c.say(repeat("word ", 50), false);
  EXPECT_GT(c.bubblePanel()->frame().height(), 56);
}

TEST_F(Motion, StopFoldsTheBubbleWithoutMarkingTheIntro) {
  CursorCompanion& c = *companion;
  c.isEnabled = true;
  c.start();
  EXPECT_TRUE(c.panel()->isVisible());
  c.say("Hold it", true);
  main.advance(seconds(1));
  c.stop();
  EXPECT_TRUE(c.bubble->isCollapsing);
  EXPECT_FALSE(c.panel()->isVisible());
  EXPECT_FALSE(c.isRunning());
  main.advance(seconds(1));
  EXPECT_FALSE(c.bubble->text->has_value());
  EXPECT_FALSE(defaults->boolValue(CursorCompanion::kIntroShownKey, false));
}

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
  c.isEnabled = true;
  c.say("ignored while guided", false);
  EXPECT_FALSE(c.bubble->text->has_value());
  EXPECT_TRUE(c.queued().empty());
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
  // A click in one of our own windows squashes it too.
  ui::monitors::dispatchLocalMouseDown({{10, 10}, ui::MouseButton::Right});
  EXPECT_TRUE(companion->model->squished.get());
  main.advance(seconds(0.1));
  companion->stop();
  ui::monitors::dispatchGlobalMouseDown({{10, 10}, ui::MouseButton::Right});
  ui::monitors::dispatchLocalMouseDown({{10, 10}, ui::MouseButton::Left});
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

TEST(CompanionBubbleModel, CountsCharactersAndFormulas) {
  CompanionBubbleModel m;
  EXPECT_FALSE(m.advance());
  EXPECT_FALSE(m.isTyping());
  EXPECT_EQ(m.typedText(), "");
  m.show("\u00e9t\u00e9 \\(a+b\\) \U0001F44D\U0001F3FD!");  // a formula and a skin-toned thumb
  EXPECT_EQ(m.characterCount(), 14);
  EXPECT_EQ(m.formulas, (std::map<int, int>{{4, 11}}));
  EXPECT_TRUE(m.isTyping());
  for (int i = 0; i < 5; ++i) m.advance();
  EXPECT_EQ(m.typed.get(), 11) << "the formula in one step";
  m.advance();
  EXPECT_EQ(m.typed.get(), 12);
  EXPECT_EQ(m.typedText(), "été \\(a+b\\) ");
  m.advance();
  EXPECT_EQ(m.typedText(), "été \\(a+b\\) 👍🏽");  // one character
}

// The pill's pink pixels for a morphing drop in a 400 by 56 canvas at 2 pixels a point.
QRect dropPixels(const MorphingDrop& drop, const std::string& png = "") {
  ui::ViewHost host([drop] { return drop.body(); });
  host.setSize({400, 56});
  if (!png.empty()) testing::savePNG(host, png, ui::Color::white());
  QImage img = testing::paintHost(host, 2);
  return testing::inkBounds(img, [](QRgb p) { return qAlpha(p) > 128 && qRed(p) > 200 && qGreen(p) < 140; });
}

TEST(CompanionLook, MorphingDropGrowsThePillOnEitherSide) {
  ui::ensureApplication();
  struct Case {
    const char* name;
    MorphingDrop drop;
    // Expected pink extent in points, give or take 1.5.
    double minX, maxX, height;
  } cases[] = {
      {"drop only", {0, 0, 0, 26, false}, 26 - 5.875, 26 + 5.875, 16},
      {"drop only on the left", {0, 0, 0, 374, true}, 374 - 5.875, 374 + 5.875, 16},
      {"half way right", {200, 30, 0.5, 26, false}, 14, 214, 30 * 0.8},
      {"half way left", {200, 30, 0.5, 374, true}, 186, 386, 30 * 0.8},
      {"pill right", {200, 30, 1, 26, false}, 14, 214, 30},
      {"pill left", {200, 30, 1, 374, true}, 186, 386, 30},
      {"narrow pill", {10, 23.4, 1, 26, false}, 21, 31, 23.4},
  };
  for (const Case& c : cases) {
    std::string png = std::string("companion-morph-") + (c.drop.isOnLeft ? "left-" : "right-") +
                      std::to_string(int(c.drop.morph * 10));
    QRect px = dropPixels(c.drop, c.drop.width > 100 || c.drop.width == 0 ? png : "");
    ASSERT_FALSE(px.isEmpty()) << c.name;
    EXPECT_NEAR(px.left() / 2.0, c.minX, 1.5) << c.name;
    EXPECT_NEAR((px.right() + 1) / 2.0, c.maxX, 1.5) << c.name;
    EXPECT_NEAR(px.height() / 2.0, c.height, 1.5) << c.name;
    EXPECT_NEAR((px.top() + px.bottom() + 1) / 4.0, 28, 1.5) << c.name;
  }
  // Past morph 0.2 the sharp drop is gone and near morph 1 the liquid one too: no pill, nothing.
  EXPECT_TRUE(dropPixels({0.5, 30, 0.99, 26, false}).isEmpty());
  EXPECT_FALSE(dropPixels({0, 0, 0.19, 26, false}).isEmpty());
}

TEST(CompanionLook, BubbleViewOpensThePillAndTypesInIt) {
  ui::ensureApplication();
  testing::ManualClock clock;
  auto model = std::make_shared<CompanionBubbleModel>();
  ui::ViewHost host([model] { return CompanionBubbleView(model); }, {clock.fn(), nullptr});
  host.setSize({400, 56});
  auto pink = [](QRgb p) { return qAlpha(p) > 128 && qRed(p) > 200 && qGreen(p) < 140; };
  model->show("Hello there");
  QRect closed = testing::inkBounds(testing::paintHost(host, 1), pink);
  EXPECT_NEAR(closed.center().x(), 26, 2);
  EXPECT_LT(closed.width(), 16);
  model->isExpanded = true;
  for (int i = 0; i < 11; ++i) model->advance();
  host.update();
  clock.t += 2;  // past every animation
  QImage open = testing::paintHost(host, 1);
  QRect pill = testing::inkBounds(open, pink);
  ui::Size text = measureBubbleText("Hello there");
  EXPECT_NEAR(pill.width(), std::ceil(text.width) + 20, 2);
  EXPECT_NEAR(pill.left(), 26 - 12, 2);
  ASSERT_TRUE(host.findByText("Hello there"));
  EXPECT_NEAR(host.findByText("Hello there")->frame.minX(), 26 - 12 + 10, 1);
  testing::savePNG(host, "companion-bubble-right", ui::Color::white());
  model->isOnLeft = true;
  clock.t += 2;
  host.update();
  QRect flipped = testing::inkBounds(testing::paintHost(host, 1), pink);
  EXPECT_NEAR(flipped.right() + 1, 400 - 26 + 12, 2);
  EXPECT_NEAR(host.findByText("Hello there")->frame.maxX(), 400 - 26 + 12 - 10, 1);
  testing::savePNG(host, "companion-bubble-left", ui::Color::white());
}

// Under a real X server without a compositing manager: the drop's panel shows only the drop,
// with the window beneath visible around it, and a click on the drop reaches that window and
// squashes the drop.
TEST(CompanionOnScreen, ShapedToTheDropAndClickThrough) {
  ui::ensureApplication();
  if (qEnvironmentVariableIsSet("KESTRO_COMPANION_X_CHILD")) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    VirtualScheduler main;
    ScopedMainQueue scope(main);
    auto defaults = UserDefaults::inMemory();
    auto screen = ui::screens::main();
    ASSERT_TRUE(screen);
    int below = 0;
    ui::WindowConfig under;
    under.style = ui::WindowStyle::Panel;
    ui::Window lower(under, [&] { return ui::color(ui::Color::white()).onTap([&] { ++below; }); });
    lower.setFrame({0, screen->frame.maxY() - 300, 400, 300});
    lower.orderFront();
    testing::XUser user(qEnvironmentVariable("DISPLAY").toStdString());
    ASSERT_TRUE(user.connected());
    auto pump = [] {
      for (int i = 0; i < 15; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
      }
    };
    user.moveTo(100, 100);
    pump();
    CursorCompanion companion(defaults.get(), &main);
    companion.start();
    pump();
    // The drop is centred 38 points right of and 26 below the pointer.
    auto shown = user.capture(118, 106, 40, 40);
    auto at = [&](int x, int y) { return shown.at(x, y); };
    EXPECT_GT(at(20, 20)[0], 200);
    EXPECT_LT(at(20, 20)[1], 140) << "pink at the drop's centre";
    for (auto [x, y] : {std::pair{1, 1}, {38, 1}, {1, 38}, {38, 38}})
      EXPECT_GT(at(x, y)[1], 200) << "the white window shows beside the drop at " << x << "," << y;
    user.click(138, 126);
    pump();
    EXPECT_EQ(below, 1) << "the click went through the drop";
    EXPECT_TRUE(companion.model->squished.get());
    companion.stop();
    return;
  }
  ui::testing::runOnXServer("KESTRO_COMPANION_X_CHILD", "CompanionOnScreen.ShapedToTheDropAndClickThrough",
                            {"800x600x24", false});
}

}  // namespace
}  // namespace kestro
