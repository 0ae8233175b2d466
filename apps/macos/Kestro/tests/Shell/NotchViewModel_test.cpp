#include <gtest/gtest.h>

#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Animation.h"

namespace kestro {
namespace {

Course course(const std::string& id) {
  Course c;
  c.id = id;
  c.name = "Course " + id;
  return c;
}

class NotchModel : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_unique<AppSettings>(defaults.get());
    vm = makeModel();
  }
  void TearDown() override {
    vm.reset();
    settings.reset();
  }
  std::unique_ptr<NotchViewModel> makeModel() {
    NotchOpenFeedback f;
    f.playSound = [this] { ++sounds; };
    f.haptic = [this] { ++haptics; };
    return std::make_unique<NotchViewModel>(*settings, &main, f);
  }
  void wait(double s) { main.advance(seconds(s)); }
  // The pointer rests on the notch until it opens, then leaves.
  void openByHover() {
    vm->setHovering(true);
    wait(settings->hoverDelay.get());
    ASSERT_TRUE(vm->isOpen.get());
  }

  VirtualScheduler main;
  ScopedMainQueue scoped{main};
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<NotchViewModel> vm;
  int sounds = 0, haptics = 0;
};

TEST_F(NotchModel, RestingThePointerOpensAfterTheHoverDelayWithSoundAndTap) {
  vm->setHovering(true);
  wait(0.149);
  EXPECT_FALSE(vm->isOpen.get());
  wait(0.001);
  EXPECT_TRUE(vm->isOpen.get());
  EXPECT_EQ(sounds, 1);
  EXPECT_EQ(haptics, 1);

  vm->close();
  vm->setHovering(true);
  wait(0.1);
  vm->setHovering(false);
  wait(5);
  EXPECT_FALSE(vm->isOpen.get()) << "leaving within the delay opens nothing";

  settings->hoverDelay = 0.4;  // read when the pointer arrives
  vm->setHovering(true);
  settings->hoverDelay = 0.0;
  wait(0.39);
  EXPECT_FALSE(vm->isOpen.get());
  wait(0.01);
  EXPECT_TRUE(vm->isOpen.get());
}

TEST_F(NotchModel, SoundAndTapFollowTheSettings) {
  struct Case {
    bool sounds, haptics;
  } cases[] = {{true, false}, {false, true}, {false, false}};
  for (auto c : cases) {
    settings->soundsEnabled = c.sounds;
    settings->hapticsEnabled = c.haptics;
    sounds = haptics = 0;
    vm->close();
    vm->open();
    EXPECT_EQ(sounds, c.sounds ? 1 : 0);
    EXPECT_EQ(haptics, c.haptics ? 1 : 0);
  }
}

TEST_F(NotchModel, LeavingClosesAfterAFixedDelayUnlessThePointerReturns) {
  settings->hoverDelay = 1.0;  // the leave delay is not the hover delay
  openByHover();
  vm->tab = NotchTab::chat;
  vm->setHovering(false);
  wait(0.149);
  EXPECT_TRUE(vm->isOpen.get());
  wait(0.001);
  EXPECT_FALSE(vm->isOpen.get());
  EXPECT_EQ(vm->tab.get(), NotchTab::home) << "closing returns to home";

  openByHover();
  vm->setHovering(false);
  wait(0.1);
  vm->setHovering(true);
  wait(5);
  EXPECT_TRUE(vm->isOpen.get()) << "the return cancelled the pending close";
}

TEST_F(NotchModel, SettingsAndCourseSheetOnlyCloseWhenIdle) {
  struct Case {
    const char* name;
    std::function<void(NotchViewModel&)> show;
  } cases[] = {
      {"settings", [](NotchViewModel& m) { m.showSettings(); }},
      {"course", [](NotchViewModel& m) { m.open(course("bio")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openByHover();
    c.show(*vm);
    vm->setHovering(false);
    wait(9.9);
    EXPECT_TRUE(vm->isOpen.get()) << "leaving does not close it";
    wait(0.1);
    EXPECT_FALSE(vm->isOpen.get()) << "the idle countdown from the leave does";
    EXPECT_EQ(vm->tab.get(), NotchTab::home);
    EXPECT_FALSE(vm->openCourse.get().has_value());
  }
  // With the pointer inside, the idle check only re-arms.
  openByHover();
  vm->showSettings();
  wait(35);
  EXPECT_TRUE(vm->isOpen.get());
}

TEST_F(NotchModel, IdleCloseAfterTheDelayAndNeverWithoutOne) {
  vm->open();
  wait(9.99);
  EXPECT_TRUE(vm->isOpen.get());
  wait(0.01);
  EXPECT_FALSE(vm->isOpen.get());

  for (double delay : {0.0, -1.0}) {
    settings->idleCloseDelay = delay;
    vm->open();
    EXPECT_FALSE(vm->idleClose);
    wait(600);
    EXPECT_TRUE(vm->isOpen.get()) << delay;
    vm->close();
  }
}

TEST_F(NotchModel, HoldsKeepTheNotchOpenAndBusyHoldsOnlyTheIdleCheck) {
  bool busy = false;
  struct Case {
    const char* name;
    std::function<void(NotchViewModel&, bool)> hold;
    bool leaveCloses;
  } cases[] = {
      {"voice", [](NotchViewModel& m, bool on) { m.holdOpenForVoice = on; }, false},
      {"sign-in", [](NotchViewModel& m, bool on) { m.holdOpenForSignIn = on; }, false},
      {"popover", [](NotchViewModel& m, bool on) { m.holdOpenForPopover = on; }, false},
      {"permissions", [](NotchViewModel& m, bool on) { m.asksPermissions = on; }, false},
      {"busy", [&busy](NotchViewModel&, bool on) { busy = on; }, true},
  };
  vm->isBusy = [&busy] { return busy; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openByHover();
    c.hold(*vm, true);
    vm->setHovering(false);
    wait(0.15);
    EXPECT_EQ(vm->isOpen.get(), !c.leaveCloses) << "leave-close check";

    vm->open();
    wait(45);
    EXPECT_TRUE(vm->isOpen.get()) << "idle check";
    c.hold(*vm, false);
    wait(10);
    EXPECT_FALSE(vm->isOpen.get()) << "the re-armed countdown closes once released";
  }
}

TEST_F(NotchModel, OpenOnAnOpenNotchNeitherSoundsNorRestartsTheCountdown) {
  vm->open();
  wait(6);
  vm->open();
  EXPECT_EQ(sounds, 1);
  wait(4);
  EXPECT_FALSE(vm->isOpen.get());
}

TEST_F(NotchModel, CloseOnAClosedNotchCancelsWorkAndKeepsTabAndCourse) {
  vm->tab = NotchTab::chat;
  vm->openCourse = course("chem");
  vm->setHovering(true);
  vm->close();
  wait(5);
  EXPECT_FALSE(vm->isOpen.get()) << "the pending open was cancelled";
  EXPECT_EQ(vm->tab.get(), NotchTab::chat);
  EXPECT_EQ(vm->openCourse.get()->id, "chem");
}

TEST_F(NotchModel, CloseAnnouncesItsThreeChangesInOrder) {
  vm->open();
  vm->tab = NotchTab::chat;
  vm->openCourse = course("x");
  std::vector<std::string> log;
  CancellableSet subs;
  vm->isOpen.publisher()
      .dropFirst()
      .sink([&](bool v) { log.push_back(v ? "open" : "closed"); })
      .store(subs);
  vm->tab.publisher()
      .dropFirst()
      .sink([&](NotchTab t) { log.push_back(notch_tab::rawValue(t)); })
      .store(subs);
  vm->openCourse.publisher()
      .dropFirst()
      .sink([&](const std::optional<Course>& c) { log.push_back(c ? c->id : "no course"); })
      .store(subs);
  vm->close();
  EXPECT_EQ(log, (std::vector<std::string>{"closed", "home", "no course"}));
}

TEST_F(NotchModel, OpenWithACourseSetsItFirstOrAnimatesItIn) {
  std::vector<std::pair<std::string, bool>> seen;  // course at each change, animated?
  std::optional<ui::Size> sizeWhenOpened;
  CancellableSet subs;
  vm->isOpen.publisher()
      .dropFirst()
      .sink([&](bool open) {
        if (open) sizeWhenOpened = vm->openSize();
      })
      .store(subs);
  vm->openCourse.publisher()
      .dropFirst()
      .sink([&](const std::optional<Course>& c) {
        auto a = ui::currentTransactionAnimation();
        seen.emplace_back(c ? c->id : "", a && *a == ui::Animation::spring(0.42, 0.82, 0));
      })
      .store(subs);
  vm->open(course("bio"));
  EXPECT_TRUE(vm->isOpen.get());
  ASSERT_TRUE(sizeWhenOpened);
  EXPECT_EQ(*sizeWhenOpened, (ui::Size{620, 470})) << "the first open frame shows the sheet";
  vm->open(course("chem"));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"bio", false}, {"chem", true}}));
}

TEST_F(NotchModel, ShowSettingsSwitchesOnceWithASpring) {
  std::vector<bool> animated;
  CancellableSet subs;
  vm->tab.publisher()
      .dropFirst()
      .sink([&](NotchTab) {
        auto a = ui::currentTransactionAnimation();
        animated.push_back(a && *a == ui::Animation::spring(0.42, 0.82, 0));
      })
      .store(subs);
  vm->showSettings();
  vm->showSettings();
  EXPECT_EQ(vm->tab.get(), NotchTab::settings);
  EXPECT_EQ(animated, (std::vector<bool>{true})) << "a second call changes nothing";
}

TEST_F(NotchModel, OpenSizeTakesTheFirstRuleThatApplies) {
  struct Case {
    bool signIn, permissions, course;
    NotchTab tab;
    ui::Size size;
  } cases[] = {
      {true, true, true, NotchTab::settings, {520, 224}},
      {false, true, true, NotchTab::settings, {460, 200}},
      {false, false, true, NotchTab::settings, {620, 470}},
      {false, false, false, NotchTab::home, {500, 384}},
      {false, false, false, NotchTab::chat, {520, 404}},
      {false, false, false, NotchTab::settings, {760, 560}},
  };
  for (const auto& c : cases) {
    vm->requiresSignIn = c.signIn;
    vm->asksPermissions = c.permissions;
    vm->openCourse = c.course ? std::optional<Course>(course("c")) : std::nullopt;
    vm->tab = c.tab;
    EXPECT_EQ(vm->openSize(), c.size) << c.size.width;
  }
}

TEST_F(NotchModel, DelayedActionsOutliveNoModel) {
  vm->setHovering(true);
  vm.reset();
  wait(1);  // the pending open finds the model gone (sanitizers catch a stale pointer)
  EXPECT_EQ(sounds, 0);
  vm = makeModel();
  vm->open();
  vm.reset();
  wait(20);
  EXPECT_EQ(main.pendingCount(), 0u);
}

TEST(NotchTabs, RawValuesAndTitles) {
  EXPECT_EQ(std::size(notch_tab::allCases), 3u);
  for (NotchTab t : notch_tab::allCases)
    EXPECT_EQ(notch_tab::fromRawValue(notch_tab::rawValue(t)), t);
  EXPECT_EQ(notch_tab::fromRawValue("home"), NotchTab::home);
  EXPECT_FALSE(notch_tab::fromRawValue("Home")) << "raw values are lower case";
  EXPECT_FALSE(notch_tab::fromRawValue(""));
  EXPECT_EQ(notch_tab::title(NotchTab::settings), "Settings");
}

class NotchScreens : public NotchModel {
 protected:
  void TearDown() override {
    ui::screens::clearTestScreens();
    NotchModel::TearDown();
  }
  static ui::Screen plain(const std::string& name, ui::Rect frame) {
    return ui::Screen{name, frame, frame, 1};
  }
};

TEST_F(NotchScreens, HousingSizeFromTheSafeAreaAndTheAreasBesideIt) {
  ui::Screen measured = plain("Built-in", {0, 0, 1512, 982});
  measured.safeAreaTop = 32;
  measured.auxiliaryTopLeftArea = ui::Rect{0, 950, 640, 32};
  measured.auxiliaryTopRightArea = ui::Rect{872, 950, 640, 32};
  ui::Screen noInset = measured;
  noInset.safeAreaTop = 0;
  ui::Screen noRightArea = measured;
  noRightArea.auxiliaryTopRightArea.reset();
  struct Case {
    ui::Screen screen;
    std::optional<ui::Size> size;
  } cases[] = {
      {measured, ui::Size{232, 32}},
      {ui::Screen::withCameraHousing("Built-in", {0, 0, 1512, 982}, {200, 32}), ui::Size{200, 32}},
      {noInset, std::nullopt},
      {noRightArea, std::nullopt},
      {plain("External", {0, 0, 1920, 1080}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notchSize(c.screen), c.size);
    vm->update(c.screen);
    EXPECT_EQ(vm->notchSize.get(), c.size.value_or(ui::Size{190, 32}));
    EXPECT_EQ(vm->hasPhysicalNotch.get(), c.size.has_value());
  }
}

TEST_F(NotchScreens, TheNotchScreenIsTheFirstWithAHousingElseTheMainOne) {
  ui::Screen external = plain("External", {0, 0, 1920, 1080});
  ui::Screen builtIn = ui::Screen::withCameraHousing("Built-in", {1920, 0, 1512, 982}, {200, 32});
  ui::Screen other = plain("Other", {-1280, 0, 1280, 1024});
  ui::screens::setTestScreens({external, builtIn});
  EXPECT_EQ(notchScreen()->name, "Built-in");
  ui::screens::setTestScreens({external, other});
  EXPECT_EQ(notchScreen()->name, "External");
  ui::screens::setTestScreens({});
  EXPECT_FALSE(notchScreen());
}

}  // namespace
}  // namespace kestro
