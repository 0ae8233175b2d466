// The voice activity badge: which phase shows for which state, and how each form is drawn.

#include <cmath>

#include "Kestro/Chat/AgentHarness.h"
#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceActivityBadge.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/FakeAudio.h"

namespace kestro {
namespace {

using namespace ui;
using Phase = VoiceActivityBadge::Phase;
using Inputs = VoiceActivityBadge::Inputs;
using Mic = Inputs::Mic;

TEST(VoiceActivityBadgePhase, FirstMatchingRuleWins) {
  struct Case {
    const char* what;
    Inputs in;
    std::optional<Phase> expected;
  } cases[] = {
      {"listening outside a voice turn", {Mic::listening}, Phase::listening},
      {"listening beats the narrator", {Mic::listening, true, true, false, true}, Phase::listening},
      {"transcribing", {Mic::transcribing}, Phase::thinking},
      {"captured", {Mic::captured}, Phase::thinking},
      {"failed, no voice turn", {Mic::failed, false, true, false, true}, std::nullopt},
      {"idle, no voice turn, chat busy", {Mic::idle, false, false, false, true}, std::nullopt},
      {"voice turn, question awaiting answer",
       {Mic::idle, true, false, false, true, false},
       Phase::thinking},
      {"voice turn, answer text arrived",
       {Mic::idle, true, false, false, true, true},
       std::nullopt},
      {"voice turn, chat idle", {Mic::idle, true, false, false, false, false}, std::nullopt},
      {"narrator preparing", {Mic::idle, true, true, true, false, true}, Phase::thinking},
      {"narrator reading", {Mic::idle, true, true, false, false, true}, Phase::speaking},
      {"denied, narrator reading in a voice turn",
       {Mic::denied, true, true, false},
       Phase::speaking},
  };
  for (const auto& c : cases) EXPECT_EQ(VoiceActivityBadge::phase(c.in), c.expected) << c.what;
}

TEST(VoiceActivityBadgeBars, LevelAndSpeakingBarHeights) {
  // The last three levels, each 3 + 9 * min(v, 1), or 3 at or below zero.
  auto levels = VoiceActivityBadge::barLevels({0.2, 0.5, 1.4, -0.1});
  ASSERT_EQ(levels, (std::vector<double>{0.5, 1.4, -0.1}));
  EXPECT_NEAR(VoiceActivityBadge::levelBarHeight(levels[0]), 7.5, 1e-9);
  EXPECT_NEAR(VoiceActivityBadge::levelBarHeight(levels[1]), 12, 1e-9);
  EXPECT_NEAR(VoiceActivityBadge::levelBarHeight(levels[2]), 3, 1e-9);
  EXPECT_EQ(VoiceActivityBadge::barLevels({0.3}), (std::vector<double>{0.3}));
  // At t = 0: 4 + 4 (sin(1.7 n) + 1).
  EXPECT_NEAR(VoiceActivityBadge::speakingBarHeight(0, 0), 8, 1e-9);
  EXPECT_NEAR(VoiceActivityBadge::speakingBarHeight(1, 0), 11.966, 1e-3);
  EXPECT_NEAR(VoiceActivityBadge::speakingBarHeight(2, 0), 6.977, 1e-3);
  // Bar 2 swings at 8.1 rad/s: a quarter period later it has moved by its sine.
  double t = M_PI / 2 / 8.1;
  EXPECT_NEAR(VoiceActivityBadge::speakingBarHeight(2, t), 4 + 4 * (std::sin(3.4 + M_PI / 2) + 1),
              1e-9);
}

class BadgeViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
  testing::ManualClock clock;
  std::optional<Phase> phase;
  std::vector<double> levels;
  std::unique_ptr<ViewHost> host;

  void make() {
    host = std::make_unique<ViewHost>(
        [this] {
          return hstack({color(Color::black()).frame(20, 26).id("before"),
                         VoiceActivityBadge::pill(phase, levels),
                         color(Color::black()).frame(20, 26).id("after")},
                        VAlign::Center, 8)
              .padding(6)
              .background(color(Color::rgb8(20, 20, 24)));
        },
        ViewHost::Options{clock.fn(), nullptr});
    host->setSize({200, 40});
    host->update();
  }
  void change(std::optional<Phase> p) {
    phase = p;
    host->invalidate();
    host->update();
    clock.t += 1;  // let the spring and the transitions settle
    host->update();
  }
  // The shapes inside the indicator frame, left to right.
  std::vector<Rect> indicatorShapes() {
    Rect frame = host->findByIdentifier("badge.indicator")->frame;
    std::vector<Rect> out;
    for (const auto& e : host->elements())
      if (e.kind == "shape" && e.frame.minX() >= frame.minX() - 0.01 &&
          e.frame.maxX() <= frame.maxX() + 0.01 && e.frame.minY() >= frame.minY() - 0.01 &&
          e.frame.maxY() <= frame.maxY() + 0.01 && e.frame.width() < 6)
        out.push_back(e.frame);
    return out;
  }
};

TEST_F(BadgeViewTest, AbsentBadgeTakesNoSpace) {
  make();
  EXPECT_FALSE(host->findByIdentifier("badge"));
  Rect a = host->findByIdentifier("before")->frame, b = host->findByIdentifier("after")->frame;
  EXPECT_NEAR(b.minX() - a.maxX(), 8, 0.01) << "only the stack spacing between the neighbours";
}

TEST_F(BadgeViewTest, EachPhaseShowsItsTitleInAPillOfHeight26) {
  make();
  struct Case {
    Phase p;
    const char* title;
  } cases[] = {{Phase::listening, "Listening"},
               {Phase::thinking, "Thinking"},
               {Phase::speaking, "Speaking"}};
  for (const auto& c : cases) {
    change(c.p);
    auto badge = host->findByIdentifier("badge");
    ASSERT_TRUE(badge) << c.title;
    EXPECT_NEAR(badge->frame.height(), 26, 0.01);
    auto title = host->findByText(c.title);
    ASSERT_TRUE(title) << c.title;
    EXPECT_NEAR(title->opacity, 1, 0.01);
    Rect ind = host->findByIdentifier("badge.indicator")->frame;
    EXPECT_NEAR(ind.width(), 18, 0.01);
    EXPECT_NEAR(ind.height(), 12, 0.01);
    EXPECT_NEAR(ind.minX() - title->frame.maxX(), 6, 0.01);
    EXPECT_NEAR(title->frame.minX() - badge->frame.minX(), 10, 0.01);
    EXPECT_NEAR(badge->frame.maxX() - ind.maxX(), 10, 0.01);
    testing::savePNG(*host, std::string("badge-") + c.title, Color::rgb8(20, 20, 24));
  }
  change(std::nullopt);
  EXPECT_FALSE(host->findByIdentifier("badge"));
}

TEST_F(BadgeViewTest, ListeningBarsFollowTheLastThreeLevels) {
  levels = {0.2, 0.5, 1.4, -0.1};
  phase = Phase::listening;
  make();
  clock.t += 1;
  host->update();
  auto bars = indicatorShapes();
  ASSERT_EQ(bars.size(), 3u);
  double heights[] = {7.5, 12, 3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(bars[i].width(), 3, 0.01);
    EXPECT_NEAR(bars[i].height(), heights[i], 0.01);
  }
  EXPECT_NEAR(bars[1].minX() - bars[0].maxX(), 2.5, 0.01);

  levels = {};
  host->invalidate();
  host->update();
  clock.t += 1;
  host->update();
  EXPECT_TRUE(indicatorShapes().empty());
  EXPECT_NEAR(host->findByIdentifier("badge.indicator")->frame.width(), 18, 0.01)
      << "the frame still holds the place";
}

TEST_F(BadgeViewTest, SpeakingBarsMoveWithTheClock) {
  phase = Phase::speaking;
  clock.t = 0;
  make();
  auto bars = indicatorShapes();
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_NEAR(bars[0].height(), 8, 0.01);
  EXPECT_NEAR(bars[1].height(), 11.966, 0.01);
  EXPECT_NEAR(bars[2].height(), 6.977, 0.01);
  clock.t = 0.3;
  host->update();
  EXPECT_NEAR(indicatorShapes()[0].height(), VoiceActivityBadge::speakingBarHeight(0, 0.3), 0.01);
}

TEST_F(BadgeViewTest, AppearsFromTheTrailingEdgeWithAFade) {
  make();
  phase = Phase::thinking;
  host->invalidate();
  host->update();
  clock.t += 0.05;
  host->update();
  auto early = host->findByText("Thinking");
  ASSERT_TRUE(early);
  EXPECT_LT(early->opacity, 0.9) << "fading in";
  clock.t += 1;
  host->update();
  EXPECT_NEAR(host->findByText("Thinking")->opacity, 1, 0.01);
}

// The badge as the header shows it, reading the shared objects from the environment.
class BadgeFromObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    VoiceCapture::Services vs;
    vs.input = &input;
    vs.permission = &permission;
    vs.audioQueue = &main;
    vs.main = &main;
    vs.playsSound = false;
    voice = std::make_shared<VoiceCapture>(std::move(vs));
    Narrator::Services ns;
    ns.main = &main;
    narrator = std::make_shared<Narrator>(settings, std::move(ns));
    chat = std::make_shared<ChatStore>(harness, defaults.get(), &main);
    vm = std::make_shared<NotchViewModel>(settings, &main, NotchOpenFeedback{[] {}, [] {}});
    host = std::make_unique<ViewHost>(
        [this] {
          return View(VoiceActivityBadge{})
              .environmentObject(vm)
              .environmentObject(voice)
              .environmentObject(chat)
              .environmentObject(narrator);
        },
        hostOptions(main));
    host->setSize({200, 40});
    host->update();
  }
  std::optional<std::string> shown() {
    main.runUntilIdle();
    host->update();
    main.advance(seconds(1));
    host->update();
    for (const char* t : {"Listening", "Thinking", "Speaking"})
      if (host->findByText(t)) return t;
    return std::nullopt;
  }
  static ChatMessage message(ChatMessage::Role role, std::string text) {
    ChatMessage m;
    m.id = text;
    m.role = role;
    m.text = std::move(text);
    return m;
  }

  VirtualScheduler main;
  ScopedMainQueue scoped{main};
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  AppSettings settings{defaults.get()};
  testing::FakeAudioInput input{AudioFormat::standard(48000, 1)};
  testing::FakeCapturePermission permission{CaptureAuthorization::granted};
  AgentHarness harness{[this] {
    AgentHarness::Options o;
    o.main = &main;
    return o;
  }()};
  std::shared_ptr<VoiceCapture> voice;
  std::shared_ptr<Narrator> narrator;
  std::shared_ptr<ChatStore> chat;
  std::shared_ptr<NotchViewModel> vm;
  std::unique_ptr<ViewHost> host;
};

TEST_F(BadgeFromObjectsTest, FollowsAVoiceTurnFromListeningToSpeaking) {
  EXPECT_EQ(shown(), std::nullopt);
  voice->state = VoiceCapture::State::listening();
  EXPECT_EQ(shown(), "Listening") << "even outside a voice turn";
  voice->state = VoiceCapture::State::captured("what is 2x");
  EXPECT_EQ(shown(), "Thinking");
  voice->state = VoiceCapture::State::idle();
  vm->isVoiceTurn = true;
  chat->isBusy = true;
  chat->messages = {message(ChatMessage::Role::user, "what is 2x")};
  EXPECT_EQ(shown(), "Thinking") << "the answer is awaited";
  chat->messages = {message(ChatMessage::Role::user, "what is 2x"),
                    message(ChatMessage::Role::assistant, "It doubles x.")};
  EXPECT_EQ(shown(), std::nullopt) << "the answer arrived and is not read aloud";
  narrator->speakingID = std::string("It doubles x.");
  narrator->isPreparing = true;
  EXPECT_EQ(shown(), "Thinking");
  narrator->isPreparing = false;
  EXPECT_EQ(shown(), "Speaking");
  vm->isVoiceTurn = false;
  EXPECT_EQ(shown(), std::nullopt);
  voice->state = VoiceCapture::State::failed("The microphone stopped.");
  EXPECT_EQ(shown(), std::nullopt);
}

TEST_F(BadgeFromObjectsTest, ListeningBarsDrawTheCaptureLevels) {
  voice->state = VoiceCapture::State::listening();
  std::vector<double> levels(28, 0.0);
  levels[25] = 0.2, levels[26] = 1.0, levels[27] = 0.5;
  voice->levels = levels;
  ASSERT_EQ(shown(), "Listening");
  Rect frame = host->findByIdentifier("badge.indicator")->frame;
  std::vector<double> heights;
  for (const auto& e : host->elements())
    if (e.kind == "shape" && e.frame.width() < 6 && e.frame.minX() >= frame.minX() - 0.01 &&
        e.frame.maxX() <= frame.maxX() + 0.01)
      heights.push_back(e.frame.height());
  ASSERT_EQ(heights.size(), 3u);
  EXPECT_NEAR(heights[0], 4.8, 0.01);
  EXPECT_NEAR(heights[1], 12, 0.01);
  EXPECT_NEAR(heights[2], 7.5, 0.01);
}

}  // namespace
}  // namespace kestro
