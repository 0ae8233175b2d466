#include <gtest/gtest.h>

#include "Kestro/AnswerDelivery.h"
#include "Kestro/ChatMessage.h"
#include "Kestro/DesktopRules.h"
#include "Kestro/LaunchOptions.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Screens.h"

namespace kestro {
namespace {

TEST(LaunchOptions, HostRoleLooksOnlyPastTheExecutable) {
  EXPECT_TRUE(isNativeMessagingHost({"/opt/kestro", "chrome-extension://abc/"}));
  EXPECT_TRUE(isNativeMessagingHost({"/opt/kestro", "--parent-window=0", "chrome-extension://abc/"}));
  EXPECT_FALSE(isNativeMessagingHost({"chrome-extension://abc/"}));
  EXPECT_FALSE(isNativeMessagingHost({"/opt/kestro", "--chat", "xchrome-extension://"}));
  EXPECT_FALSE(isNativeMessagingHost({}));
}

TEST(LaunchOptions, FirstSwitchInPrecedenceOrderWins) {
  struct Case {
    std::vector<std::string> args;
    std::optional<LaunchSwitch> expected;
  };
  const Case cases[] = {
      {{"kestro"}, std::nullopt},
      {{"kestro", "--chat", "--settings"}, LaunchSwitch::settings},
      {{"kestro", "--open", "--chat"}, LaunchSwitch::chat},
      {{"kestro", "--cheat-sheet", "--permissions"}, LaunchSwitch::permissions},
      {{"kestro", "--open", "--cheat-sheet"}, LaunchSwitch::cheatSheet},
      {{"kestro", "--open"}, LaunchSwitch::open},
      {{"--open"}, LaunchSwitch::open},  // the executable path counts too
      {{"kestro", "--settings=1", "-open", "--Chat"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseLaunchSwitch(c.args), c.expected) << c.args.back();
}

ui::Screen screen(double x, double y, double w, double h) {
  ui::Screen s;
  s.frame = ui::Rect{{x, y}, {w, h}};
  s.visibleFrame = s.frame;
  return s;
}

TEST(DesktopRules, DockBand) {
  struct Case {
    const char* name;
    std::optional<DockPreferences> prefs;
    double thickness;
    std::string orientation;
  };
  const Case cases[] = {
      {"domain missing", std::nullopt, 72, "bottom"},
      {"defaults", DockPreferences{}, 72, "bottom"},
      {"magnified", DockPreferences{48.0, 128.0, true, std::nullopt}, 152, "bottom"},
      {"large ignored without magnification", DockPreferences{48.0, 128.0, false, std::nullopt}, 72, "bottom"},
      {"small tiles, left", DockPreferences{30.0, std::nullopt, true, "left"}, 54, "left"},
  };
  for (const auto& c : cases) {
    auto band = dockBand(c.prefs);
    EXPECT_EQ(band.thickness, c.thickness) << c.name;
    EXPECT_EQ(band.orientation, c.orientation) << c.name;
  }
}

TEST(DesktopRules, PointerOverDock) {
  std::vector<ui::Screen> screens = {screen(0, 0, 1440, 900), screen(1440, 0, 1920, 1080)};
  DockPreferences bottom{48.0, std::nullopt, false, "bottom"};
  DockPreferences left{48.0, std::nullopt, false, "left"};
  DockPreferences right{48.0, std::nullopt, false, "right"};
  struct Case {
    ui::Point p;
    DockPreferences prefs;
    bool expected;
  };
  const Case cases[] = {
      {{700, 71}, bottom, true},     {{700, 73}, bottom, false},   {{700, 72}, bottom, true},
      {{1500, 300}, left, true},     {{1513, 300}, left, false},   {{1440 + 1920 - 50, 500}, right, true},
      {{1440 - 50, 500}, right, true}, {{5000, 10}, bottom, false},  // outside every screen
      {{700, 0}, bottom, false},                                     // bottom edge lies outside the frame
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPointOverDock(c.p, screens, c.prefs), c.expected) << c.p.x << "," << c.p.y << " " << *c.prefs.orientation;
}

ui::ScrollEvent scroll(double dx, double dy, ui::EventPhase phase = ui::EventPhase::Changed) {
  ui::ScrollEvent e;
  e.deltaX = dx;
  e.deltaY = dy;
  e.hasPreciseDeltas = true;
  e.phase = phase;
  return e;
}

TEST(DesktopRules, SwipeMovesOneCourseAtMostPerSwipe) {
  using ui::EventPhase;
  SwipeState state;
  struct Step {
    ui::ScrollEvent event;
    bool swallow;
    int courseStep;
  };
  const Step leftSwipe[] = {
      {scroll(-10, 0, EventPhase::Began), true, 0}, {scroll(-25, 2), true, 0}, {scroll(-20, 1), true, 1},
      {scroll(-40, 0), true, 0},  // already handled
      {scroll(-5, 0, EventPhase::Ended), true, 0},
      // a new swipe to the right
      {scroll(30, 0, EventPhase::Began), true, 0}, {scroll(11, 0), true, -1},
      {scroll(0, 0, EventPhase::Cancelled), true, 0},
      // a vertical scroll passes on
      {scroll(0, -12, EventPhase::Began), false, 0}, {scroll(3, -12), false, 0},
  };
  for (std::size_t i = 0; i < std::size(leftSwipe); ++i) {
    auto out = trackSwipe(state, leftSwipe[i].event);
    EXPECT_EQ(out.swallow, leftSwipe[i].swallow) << i;
    EXPECT_EQ(out.courseStep, leftSwipe[i].courseStep) << i;
  }
  // Once horizontal travel began, a mostly vertical event still belongs to the swipe.
  SwipeState s;
  EXPECT_TRUE(trackSwipe(s, scroll(-5, 0, EventPhase::Began)).swallow);
  EXPECT_TRUE(trackSwipe(s, scroll(-1, -9)).swallow);
}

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
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextDeliveryStep(c.messages, before.size(), c.problem, c.busy, c.delivery).action, c.expected) << c.name;
}

}  // namespace
}  // namespace kestro
