#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Kestro/Shell/ModifierShortcuts.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Input.h"

namespace kestro {
namespace {

constexpr std::uint32_t kControl = 0x40000, kOption = 0x80000, kShift = 0x20000,
                        kCommand = 0x100000, kFunction = 0x800000, kCapsLock = 0x10000;

class ModifierShortcutsTest : public ::testing::Test {
 protected:
  VirtualScheduler clock;
  std::uint32_t held = 0;
  int polls = 0;
  std::vector<std::string> events;
  ModifierShortcuts shortcuts{&clock, [this] {
                                ++polls;
                                return held;
                              }};

  void SetUp() override {
    shortcuts.onHoldStart = [this] { events.push_back("start"); };
    shortcuts.onHoldEnd = [this] { events.push_back("end"); };
    shortcuts.onDoubleTap = [this] { events.push_back("double"); };
    shortcuts.start();
  }
  // Holds `flags` for `ms` milliseconds of ticks.
  void keep(std::uint32_t flags, long long ms) {
    held = flags;
    clock.advance(milliseconds(ms));
  }
  using Events = std::vector<std::string>;
};

TEST_F(ModifierShortcutsTest, HoldStartsAfterAQuarterSecondAndEndsOnRelease) {
  keep(kControl | kOption, 100);
  keep(0, 100);
  EXPECT_EQ(events, Events{});

  keep(kControl | kOption, 240);  // eight ticks
  EXPECT_EQ(events, Events{});
  keep(kControl | kOption, 30);  // the ninth, 0.24 s after the first: not yet
  EXPECT_EQ(events, Events{});
  keep(kControl | kOption, 30);  // the tenth, 0.27 s after the first
  EXPECT_EQ(events, Events{"start"});
  keep(kControl | kOption, 500);
  keep(kControl, 30);
  keep(0, 100);
  EXPECT_EQ(events, (Events{"start", "end"}));
}

TEST_F(ModifierShortcutsTest, ExtraModifiersBreakTheChordButCapsLockDoesNot) {
  keep(kControl | kOption | kShift, 600);
  EXPECT_EQ(events, Events{});
  keep(kControl | kOption | kCapsLock, 300);
  EXPECT_EQ(events, Events{"start"});
  keep(kControl | kOption | kShift, 30);
  EXPECT_EQ(events, (Events{"start", "end"}));
}

TEST_F(ModifierShortcutsTest, ChordChangesAndDisablingEndAHold) {
  keep(kControl | kOption, 300);
  shortcuts.holdChord = ModifierChord{ModifierKey::option, ModifierKey::control};  // same keys
  keep(kControl | kOption, 60);
  EXPECT_EQ(events, Events{"start"});
  shortcuts.holdChord = ModifierChord{ModifierKey::command};
  keep(kControl | kOption, 30);
  EXPECT_EQ(events, (Events{"start", "end"}));

  events.clear();
  keep(kCommand, 300);
  shortcuts.isHoldEnabled = false;
  keep(kCommand, 30);
  EXPECT_EQ(events, (Events{"start", "end"}));
  keep(kCommand, 600);
  EXPECT_EQ(events.size(), 2u);

  // An empty chord never matches, not even with nothing held.
  shortcuts.isHoldEnabled = true;
  shortcuts.holdChord = ModifierChord{};
  keep(0, 600);
  EXPECT_EQ(events.size(), 2u);
}

// Press, release, press, release of the text-mode key, in milliseconds of held ticks.
TEST_F(ModifierShortcutsTest, DoubleTapTimings) {
  struct Case {
    long long press1, gap, press2;
    bool fires;
  };
  const Case cases[] = {
      {90, 90, 90, true},   {300, 90, 90, true},  // exactly 0.3 s is still a tap
      {330, 90, 90, false},                       // a long press
      {90, 90, 330, false}, {90, 330, 90, true},  // 0.33 s between release and press
      {90, 360, 90, false},                       // too slow
      {500, 90, 90, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.press1) + "/" + std::to_string(c.gap) + "/" +
                 std::to_string(c.press2));
    shortcuts.reset();
    keep(0, 600);
    events.clear();
    keep(kControl, c.press1);
    keep(0, c.gap);
    keep(kControl, c.press2);
    keep(0, 60);
    EXPECT_EQ(events, c.fires ? Events{"double"} : Events{});
  }
}

TEST_F(ModifierShortcutsTest, OtherModifiersCancelAPendingTap) {
  keep(kControl, 90);
  keep(kControl | kOption, 30);  // option joins while control is down
  keep(0, 90);
  keep(kControl, 90);
  keep(0, 60);
  EXPECT_EQ(events, Events{});

  // A tap, then a short push-to-talk chord: the tap is forgotten.
  keep(0, 600);
  keep(kControl, 90);
  keep(0, 90);
  keep(kControl | kOption, 90);
  keep(0, 60);
  keep(kControl, 90);
  keep(0, 60);
  EXPECT_EQ(events, Events{});

  // A third quick tap starts a new pair.
  keep(0, 600);
  for (int i = 0; i < 3; ++i) {
    keep(kControl, 90);
    keep(0, 90);
  }
  EXPECT_EQ(events, Events{"double"});

  shortcuts.doubleTapKey = ModifierKey::function;
  keep(0, 600);
  events.clear();
  keep(kFunction, 60);
  keep(0, 60);
  keep(kFunction, 60);
  keep(0, 60);
  EXPECT_EQ(events, Events{"double"});
}

TEST_F(ModifierShortcutsTest, PausedPollingIgnoresTheKeyboard) {
  keep(kControl | kOption, 300);
  ASSERT_EQ(events, Events{"start"});
  shortcuts.isPaused = true;
  keep(0, 300);
  EXPECT_EQ(events, Events{"start"});  // not even a running hold ends by itself
  shortcuts.reset();
  EXPECT_EQ(events, (Events{"start", "end"}));
  keep(kControl | kOption, 600);
  keep(kControl, 60);
  keep(0, 60);
  keep(kControl, 60);
  keep(0, 60);
  EXPECT_EQ(events, (Events{"start", "end"}));
  EXPECT_FALSE(shortcuts.isHolding());
}

TEST_F(ModifierShortcutsTest, StartingTwiceKeepsOneTimer) {
  shortcuts.start();
  polls = 0;
  clock.advance(milliseconds(300));
  EXPECT_EQ(polls, 10);
}

TEST(ModifierShortcutsSystemTest, ReadsTheInputLayersModifiers) {
  using ui::Modifiers;
  struct Case {
    Modifiers held;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {Modifiers::None, 0},
      {Modifiers::Control | Modifiers::Option, kControl | kOption},
      {Modifiers::Shift | Modifiers::Command, kShift | kCommand},
      {Modifiers::Function, kFunction},
  };
  for (const auto& c : cases) {
    ui::input::setTestState(c.held, std::nullopt);
    EXPECT_EQ(ModifierShortcuts::systemFlags(), c.flags) << unsigned(c.held);
  }

  // Without a flags source the shortcuts poll the input layer.
  VirtualScheduler clock;
  ModifierShortcuts shortcuts(&clock);
  int starts = 0;
  shortcuts.onHoldStart = [&] { ++starts; };
  shortcuts.start();
  ui::input::setTestState(Modifiers::Control | Modifiers::Option, std::nullopt);
  clock.advance(milliseconds(300));
  ui::input::setTestState(std::nullopt, std::nullopt);
  EXPECT_EQ(starts, 1);
}

TEST(ModifierKeyTest, Vocabulary) {
  EXPECT_EQ(ModifierChord({ModifierKey::option, ModifierKey::control, ModifierKey::option}).keys,
            (std::vector<ModifierKey>{ModifierKey::control, ModifierKey::option}));
  EXPECT_EQ(ModifierKey::keys(kCommand | kFunction | kCapsLock),
            (std::vector<ModifierKey>{ModifierKey::command, ModifierKey::function}));
  EXPECT_EQ(ModifierChord::inOrder({ModifierKey::command, ModifierKey::option}).sentenceName(),
            "Command + Option");
  EXPECT_EQ(ModifierChord{}.sentenceName(), "");
  EXPECT_EQ((ModifierChord{ModifierKey::control, ModifierKey::option}).flags(), 0xC0000u);

  std::string all;
  std::uint32_t mask = 0;
  for (auto v : ModifierKey::allCases) {
    ModifierKey k = v;
    all += std::string(k.rawValue()) + ":" + k.sentenceName() + ":" + k.keycapName() + ":" +
           std::string(k.symbol()) + " ";
    mask |= k.flag();
    EXPECT_EQ(ModifierKey::fromRawValue(k.rawValue()), k);
  }
  EXPECT_EQ(all,
            "control:Control:control:⌃ option:Option:option:⌥ shift:Shift:shift:⇧ "
            "command:Command:command:⌘ function:Fn:fn:fn ");
  EXPECT_EQ(mask, ModifierKey::mask);
  EXPECT_EQ(ModifierKey::fromRawValue("fn"), std::nullopt);

  auto chord = ModifierChord::inOrder({ModifierKey::shift, ModifierKey::function});
  EXPECT_EQ(chord.json(), R"({"keys":["shift","function"]})");
  EXPECT_EQ(ModifierChord::fromJSON(chord.json()), chord);
  EXPECT_EQ(ModifierChord::fromJSON(R"({"keys":[1]})"), std::nullopt);
}

}  // namespace
}  // namespace kestro
