#pragma once

// The notch panel's objects on a virtual clock, for the home, course and streak views: hosts of
// any size with the whole notch environment, and courses built from short descriptions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Kestro/tests/ViewTestSupport.h"

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/StreakStore.h"
#include "Kestro/Chat/AgentHarness.h"
#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Home/HomeView.h"
#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Screen/ScreenInk.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/NotchWindowController.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Screens.h"
#include "Platform/UI/Workspace.h"

namespace kestro::testing {

// A skill at a level, named after its id.
inline Course::Skill skill(const std::string& id, std::int64_t level = 0, double toNext = 0) {
  return Course::Skill{id, "Skill " + id, level, toNext};
}

// Units "u1", "u2", ... with the given skills.
inline Course courseWith(const std::string& id, const std::string& category,
                         std::vector<std::vector<Course::Skill>> units) {
  Course c;
  c.id = id;
  c.name = "Course " + id;
  c.category = category;
  for (std::size_t i = 0; i < units.size(); ++i)
    c.outline.push_back({"u" + std::to_string(i + 1), "Unit " + std::to_string(i + 1), std::move(units[i])});
  return c;
}

// The notch panel's objects as the application makes them, on a virtual clock, with the user
// defaults in memory and no sounds.
struct NotchObjects {
  void make() {
    ui::ensureApplication();
    UserDefaults::replaceStandard(defaults.get());
    AgentHarness::Options o;
    o.main = &main;
    harness = std::make_unique<AgentHarness>(o);
    env.settings = std::make_shared<AppSettings>(defaults.get());
    env.settings->soundsEnabled = false;
    env.voice = std::make_shared<VoiceCapture>();
    env.narrator = std::make_shared<Narrator>(*env.settings);
    env.chat = std::make_shared<ChatStore>(*harness, defaults.get(), &main);
    env.auth = std::make_shared<AuthStore>();
    env.courses = std::make_shared<CourseStore>();
    env.ink = std::make_shared<ScreenInk>();
    env.updater = std::make_shared<Updater>();
    env.bridge = std::make_shared<BrowserBridge>();
    env.streaks = std::make_shared<StreakStore>();
    env.profiles = std::make_shared<ProfileStore>();
    NotchOpenFeedback quiet{[] {}, [] {}};
    vm = std::make_shared<NotchViewModel>(*env.settings, &main, quiet);
  }
  // After the hosts that show them are gone.
  void release() {
    vm.reset();
    env = {};
    harness.reset();
    UserDefaults::replaceStandard(nullptr);
  }

  VirtualScheduler main;
  ScopedMainQueue scoped{main};
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  std::unique_ptr<AgentHarness> harness;
  NotchEnvironment env;
  std::shared_ptr<NotchViewModel> vm;
};

class HomeFixture : public ::testing::Test, protected NotchObjects {
 protected:
  void SetUp() override {
    make();
    env.settings->idleCloseDelay = 0;  // the tests move the clock on for longer than that
    ui::setURLOpener([this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
  }
  void TearDown() override {
    HomeActions::shared() = {};
    ui::setURLOpener({});
    hosts.clear();
    release();
  }
  // A host of `size` showing `view` with the notch environment.
  ui::ViewHost& hostFor(std::function<ui::View()> view, ui::Size size) {
    hosts.push_back(std::make_unique<ui::ViewHost>(
        [this, view] { return withNotchEnvironment(view(), vm, env); }, ui::hostOptions(main)));
    hosts.back()->setSize(size);
    hosts.back()->update();
    return *hosts.back();
  }
  // Moves the clock on in frames of 1/30 s.
  void settle(ui::ViewHost& h, double seconds = 1.5) {
    for (int i = 0; i < int(seconds * 30 + 0.5); ++i) {
      main.advance(kestro::seconds(1.0 / 30));
      h.update();
    }
  }
  void load(std::vector<Course> list) { env.courses->state = CourseStore::State::loaded(std::move(list)); }
  // The element of kind `kind` with this identifier.
  static std::optional<ui::Element> named(const ui::ViewHost& h, const std::string& id,
                                          const std::string& kind = "text") {
    for (const auto& e : h.elements())
      if (e.identifier == id && e.kind == kind) return e;
    return std::nullopt;
  }
  static std::string textOf(const ui::ViewHost& h, const std::string& id) {
    auto e = named(h, id);
    return e ? e->text : "<none>";
  }
  static bool visible(const ui::ViewHost& h, const std::string& id) {
    auto e = h.findByIdentifier(id);
    return e && e->opacity > 0.01;
  }

  std::vector<std::unique_ptr<ui::ViewHost>> hosts;
  std::vector<std::string> opened;
};

}  // namespace kestro::testing
