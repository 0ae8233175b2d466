// The notch's forms as the root view derives them, checked through the laid-out tree, and the
// main forms rendered to PNG files in the build folder.

#include <gtest/gtest.h>

#include <QImage>

#include "Kestro/tests/HomeTestSupport.h"
#include "Kestro/tests/ViewTestSupport.h"

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/SignInView.h"
#include "Kestro/Account/StreakStore.h"
#include "Kestro/Account/UserAvatar.h"
#include "Kestro/Chat/AgentHarness.h"
#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Screen/PermissionsView.h"
#include "Kestro/Screen/ScreenInk.h"
#include "Kestro/Settings/SettingsView.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/NotchRootView.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/NotchWindowController.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "MorphletUI/MorphletView.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Screens.h"

namespace kestro {
namespace {

using ui::Rect;
using ui::Size;

Course course(const std::string& id, const std::string& name) {
  Course c;
  c.id = id;
  c.name = name;
  c.category = "Science";
  c.outline = {{"u1", "Cells", {{"s1", "Membranes"}, {"s2", "Organelles"}}}};
  return c;
}

const ui::Screen kNotched = ui::Screen::withCameraHousing("Built-in", {0, 0, 1512, 982}, {200, 32});
const ui::Screen kPlain = ui::Screen{"Display", {0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 1};

// The notch panel's objects on a virtual clock, with the root view in an 880 x 620 host.
class NotchRoot : public ::testing::Test, protected testing::NotchObjects {
 protected:
  void SetUp() override {
    make();
    host = std::make_unique<ui::ViewHost>(
        [this] { return withNotchEnvironment(NotchRootView(), vm, env); }, ui::hostOptions(main));
    host->setSize({880, 620});
    use(kNotched);
  }
  void TearDown() override {
    host.reset();
    release();
  }
  void use(const ui::Screen& screen) {
    vm->update(screen);
    settle();
  }
  // Lets every animation come to rest (springs settle well within a second).
  void settle(double seconds = 1.5) {
    for (int i = 0; i < int(seconds * 30); ++i) {
      main.advance(kestro::seconds(1.0 / 30));
      host->update();
    }
  }
  Rect notch() {
    auto e = host->findByIdentifier("notch");
    EXPECT_TRUE(e) << host->dump();
    return e ? e->frame : Rect{};
  }
  bool shows(const std::string& id) {
    auto e = host->findByIdentifier(id);
    return e && e->opacity > 0.01;
  }
  void loadCourses(int n) {
    std::vector<Course> list;
    for (int i = 0; i < n; ++i)
      list.push_back(course("c" + std::to_string(i), "Course " + std::to_string(i)));
    env.courses->state = CourseStore::State::loaded(list);
  }

  std::unique_ptr<ui::ViewHost> host;
};

TEST_F(NotchRoot, BareNotchHangsFromTheTopOrFloatsAsAnIsland) {
  // 200 + 2 x 6 ears, flush with the top, centred in the 880-point panel.
  EXPECT_EQ(notch(), (Rect{334, 0, 212, 32}));
  use(kPlain);
  EXPECT_EQ(notch(), (Rect{345, 8, 190, 32})) << "the island floats 8 points below the top";
}

TEST_F(NotchRoot, AnActivityWidensTheClosedNotchAndKeepsItsSizeFromListeningToThinking) {
  env.voice->state = VoiceCapture::State::listening();
  settle();
  EXPECT_EQ(notch(), (Rect{235, 0, 410, 32}));
  EXPECT_TRUE(host->findByText("Listening"));
  env.voice->state = VoiceCapture::State::idle();
  vm->isThinking = true;
  settle();
  EXPECT_EQ(notch(), (Rect{235, 0, 410, 32}));
  EXPECT_TRUE(host->findByText("Thinking"));
  EXPECT_FALSE(host->findByText("Listening"));
}

TEST_F(NotchRoot, DerivedValuesFollowTheFormTable) {
  using Activity = ClosedActivityView::Activity;
  struct Case {
    const char* name;
    NotchForm::Inputs in;
    std::optional<Activity> activity;
    bool toast;
    double top, bottom;
    Size frame;
    double ears;
  };
  NotchForm::Inputs notched;
  notched.hasPhysicalNotch = true;
  notched.notchSize = {200, 32};
  NotchForm::Inputs island;
  auto with = [](NotchForm::Inputs in, auto change) {
    change(in);
    return in;
  };
  Case cases[] = {
      {"bare notched", notched, std::nullopt, false, 6, 10, {200, 32}, 12},
      {"bare island", island, std::nullopt, false, 16, 16, {190, 32}, 0},
      {"listening",
       with(notched, [](auto& i) { i.voiceListening = true, i.voiceIdle = false; }),
       Activity::listening,
       false,
       6,
       10,
       {398, 32},
       12},
      {"transcribing",
       with(island, [](auto& i) { i.voiceTranscribing = true, i.voiceIdle = false; }),
       Activity::thinking,
       false,
       16,
       16,
       {388, 32},
       0},
      {"thinking beats the toast",
       with(notched, [](auto& i) { i.isThinking = true, i.hasUpdateNotice = true; }),
       Activity::thinking,
       false,
       6,
       10,
       {398, 32},
       12},
      {"toast notched",
       with(notched, [](auto& i) { i.hasUpdateNotice = true; }),
       std::nullopt,
       true,
       14,
       22,
       {392, 90},
       28},
      {"toast island",
       with(island, [](auto& i) { i.hasUpdateNotice = true; }),
       std::nullopt,
       true,
       22,
       22,
       {420, 58},
       0},
      {"open",
       with(notched,
            [](auto& i) { i.isOpen = true, i.voiceListening = true, i.hasUpdateNotice = true; }),
       std::nullopt,
       false,
       14,
       22,
       {500, 384},
       28},
      {"open island",
       with(island,
            [](auto& i) {
              i.isOpen = true, i.openSize = {760, 560};
            }),
       std::nullopt,
       false,
       22,
       22,
       {760, 560},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotchForm f = NotchForm::derive(c.in);
    EXPECT_EQ(f.closedActivity, c.activity);
    EXPECT_EQ(f.showsUpdateToast, c.toast);
    EXPECT_EQ(f.topRadius, c.top);
    EXPECT_EQ(f.bottomRadius, c.bottom);
    EXPECT_EQ(f.notchFrameSize, c.frame);
    EXPECT_EQ(f.ears, c.ears);
  }

  // The side cards: open home, no gate, no sheet, idle voice and more than one course.
  NotchForm::Inputs home = with(notched, [](auto& i) { i.isOpen = true, i.loadedCourses = 2; });
  EXPECT_TRUE(NotchForm::derive(home).showsSideCards);
  EXPECT_FALSE(NotchForm::derive(with(home, [](auto& i) { i.loadedCourses = 1; })).showsSideCards);
  EXPECT_FALSE(NotchForm::derive(with(home, [](auto& i) { i.voiceIdle = false; })).showsSideCards);
  EXPECT_FALSE(NotchForm::derive(with(home, [](auto& i) { i.onHomeTab = false; })).showsSideCards);
  EXPECT_FALSE(
      NotchForm::derive(with(home, [](auto& i) { i.requiresSignIn = true; })).showsSideCards);
  EXPECT_FALSE(
      NotchForm::derive(with(home, [](auto& i) { i.asksPermissions = true; })).showsSideCards);
  EXPECT_FALSE(
      NotchForm::derive(with(home, [](auto& i) { i.hasOpenCourse = true; })).showsSideCards);
}

TEST_F(NotchRoot, ThePointerOpensTheNotchExceptWhileTheToastShows) {
  host->pointerMoved({440, 10});
  EXPECT_TRUE(vm->isHovering);
  settle(0.2);
  EXPECT_TRUE(vm->isOpen.get());
  host->pointerMoved({440, 600});
  EXPECT_FALSE(vm->isHovering);
  settle(0.3);
  EXPECT_FALSE(vm->isOpen.get()) << "leaving closes it";

  env.updater->readyVersion = std::string("2.1");
  settle();
  EXPECT_EQ(notch(), (Rect{230, 0, 420, 90}));
  host->pointerMoved({440, 40});
  settle(0.5);
  EXPECT_FALSE(vm->isHovering) << "no hover reports while the toast shows";
  EXPECT_FALSE(vm->isOpen.get());
}

TEST_F(NotchRoot, OpenFormsShowTheirScreenAtTheirSize) {
  struct Case {
    const char* name;
    std::function<void(NotchViewModel&)> arrange;
    const char* screen;
    Size size;  // before the ears
  } cases[] = {
      {"home", [](NotchViewModel&) {}, "home", {500, 384}},
      {"chat", [](NotchViewModel& m) { m.tab = NotchTab::chat; }, "chat", {520, 404}},
      {"settings", [](NotchViewModel& m) { m.tab = NotchTab::settings; }, "settings", {760, 560}},
      {"sign-in over permissions",
       [](NotchViewModel& m) { m.requiresSignIn = true, m.asksPermissions = true; },
       "SignInView",
       {520, 224}},
      {"permissions",
       [](NotchViewModel& m) { m.asksPermissions = true; },
       "PermissionsView",
       {460, 200}},
      {"course",
       [](NotchViewModel& m) { m.openCourse = course("bio", "Biology"); },
       "CourseSheetView",
       {620, 470}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm->requiresSignIn = false;
    vm->asksPermissions = false;
    vm->close();
    c.arrange(*vm);
    vm->open();
    settle();
    EXPECT_EQ(notch().size, (Size{c.size.width + 28, c.size.height}));
    EXPECT_TRUE(shows(c.screen)) << host->dump();
    bool covered = std::string(c.screen) == "SignInView" ||
                   std::string(c.screen) == "PermissionsView" ||
                   std::string(c.screen) == "CourseSheetView";
    EXPECT_EQ(shows("header"), !covered) << "gates and the course sheet replace the header";
  }
}

TEST_F(NotchRoot, CourseSheetPaddingIsTheInsetLessFourteen) {
  for (const auto& [screen, padding] : {std::pair{kNotched, 14.0}, std::pair{kPlain, 4.0}}) {
    use(screen);
    vm->close();
    vm->open(course("bio", "Biology"));
    settle();
    auto sheet = host->findByIdentifier("CourseSheetView");
    ASSERT_TRUE(sheet);
    EXPECT_NEAR(sheet->frame.minX() - notch().minX(), padding, 0.01) << screen.name;
  }
}

TEST_F(NotchRoot, SideCardsBesideTheOpenHomeScreenWithMoreThanOneCourse) {
  loadCourses(1);
  vm->open();
  settle();
  EXPECT_FALSE(shows("SideCourseCards"));
  loadCourses(3);
  settle();
  ASSERT_TRUE(shows("SideCourseCards"));
  auto card = host->findByIdentifier("mini-c1");
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->frame.maxX() <= notch().minX() || card->frame.minX() >= notch().maxX())
      << "cards lie beside the notch";
  EXPECT_GE(card->frame.minY(), 118);
  // Moving from the notch onto a card keeps it open.
  host->pointerMoved(notch().center());
  host->pointerMoved(card->center());
  EXPECT_TRUE(vm->isHovering);
  settle(0.5);
  EXPECT_TRUE(vm->isOpen.get());
  env.voice->state = VoiceCapture::State::listening();
  settle();
  EXPECT_FALSE(shows("SideCourseCards")) << "hidden while the voice capture is busy";
}

TEST_F(NotchRoot, BackdropShowsOnlyBehindTheOpenHomeScreen) {
  ui::ViewHost backdrop([this] { return NotchBackdrop().environmentObject(vm); },
                        ui::hostOptions(main));
  backdrop.setSize({1512, 720});
  auto opacity = [&] {
    for (int i = 0; i < 30; ++i) {
      main.advance(seconds(1.0 / 30));
      backdrop.update();
    }
    return backdrop.findByIdentifier("NotchBackdrop")->opacity;
  };
  EXPECT_EQ(opacity(), 0);
  vm->open();
  EXPECT_EQ(opacity(), 1);
  vm->tab = NotchTab::chat;
  EXPECT_EQ(opacity(), 0);
  vm->tab = NotchTab::home;
  vm->requiresSignIn = true;
  EXPECT_EQ(opacity(), 0);
}

class NotchRender : public NotchRoot {
 protected:
  void save(const std::string& name) {
    settle();
    std::string path = std::string(KESTRO_TEST_BINARY_DIR) + "/notch-" + name + ".png";
    ASSERT_TRUE(host->renderPNG(path, 2, ui::Color::rgb8(214, 220, 232))) << path;
    QImage img(QString::fromStdString(path));
    ASSERT_FALSE(img.isNull());
    // The notch is black at its centre and the panel around it shows the backdrop colour.
    Rect n = notch();
    QRgb centre = img.pixel(int(n.midX() * 2), int((n.minY() + 3) * 2));
    EXPECT_LT(qRed(centre) + qGreen(centre) + qBlue(centre), 60) << name;
    EXPECT_EQ(img.pixel(4, 1200), qRgb(214, 220, 232)) << name;
    int light = 0;  // text and controls drawn on the black, away from the rounded corners
    Rect inner = n.insetBy(24, 0);
    for (int y = int(inner.minY() * 2); y < int(inner.maxY() * 2); y += 2)
      for (int x = int(inner.minX() * 2); x < int(inner.maxX() * 2); x += 2) {
        QRgb p = img.pixel(x, y);
        light += qRed(p) + qGreen(p) + qBlue(p) > 300;
      }
    if (name != "bare" && name != "island") {
      EXPECT_GT(light, 40) << name << " has content";
    }
  }
};

TEST_F(NotchRender, MainForms) {
  save("bare");
  use(kPlain);
  save("island");
  use(kNotched);
  env.voice->state = VoiceCapture::State::listening();
  save("listening");
  env.voice->state = VoiceCapture::State::idle();
  env.updater->readyVersion = std::string("2.1");
  save("toast");
  env.updater->readyVersion = std::nullopt;
  auto user = AuthStore::User{"u1", "Ada Lovelace", "ada@example.com", std::nullopt, "student"};
  env.auth->state = AuthStore::State::signedIn(user);
  loadCourses(3);
  vm->open();
  save("open-home");
  vm->tab = NotchTab::chat;
  save("open-chat");
  vm->tab = NotchTab::settings;
  save("open-settings");
}

// The two panels on test screens: placement, level, click-through and the notch geometry.
class NotchPanels : public NotchRoot {
 protected:
  void TearDown() override {
    ui::screens::clearTestScreens();
    NotchRoot::TearDown();
  }
};

TEST_F(NotchPanels, PlacedAtTheTopCentreOfTheNotchScreenAndMovedWithIt) {
  auto make = [this] {
    return std::make_unique<NotchWindowController>(
        env, NotchWindowController::Options{&main, ui::hostOptions(main)});
  };
  ui::Screen external{"External", {-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1050}, 1};
  ui::screens::setTestScreens({external, kNotched});
  auto controller = make();
  NotchPanel& panel = controller->panel();
  EXPECT_EQ(panel.frame(), (Rect{316, 362, 880, 620})) << "the built-in screen";
  EXPECT_TRUE(controller->viewModel().hasPhysicalNotch.get());
  EXPECT_EQ(controller->viewModel().notchSize.get(), (Size{200, 32}));
  EXPECT_EQ(panel.config().level, 27);
  EXPECT_FALSE(panel.config().activatesOnClick);
  EXPECT_TRUE(panel.config().canBecomeKey);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_TRUE(panel.host().findByIdentifier("notch")) << "the panel hosts the root view";

  BackdropWindowController backdrop(controller->sharedViewModel(), ui::hostOptions(main));
  EXPECT_EQ(backdrop.panel().frame(), (Rect{0, 262, 1512, 720}));
  EXPECT_EQ(backdrop.panel().config().level, 26);
  EXPECT_TRUE(backdrop.panel().config().ignoresMouseEvents) << "clicks reach the windows below";

  controller->place(external);
  backdrop.place(external);
  EXPECT_EQ(panel.frame(), (Rect{-1400, 460, 880, 620}));
  EXPECT_EQ(backdrop.panel().frame(), (Rect{-1920, 360, 1920, 720}));

  ui::screens::setTestScreens({});
  auto unplaced = make();
  EXPECT_EQ(unplaced->panel().frame(), (Rect{0, 0, 880, 620})) << "keeps its creation rectangle";
  EXPECT_EQ(unplaced->viewModel().notchSize.get(), (Size{190, 32}));
}

// The screens the open notch shows, each in a host of its own size with the panel's objects.
class NotchScreensViews : public NotchRoot {
 protected:
  // The element of kind `kind` that the identifier `id` names.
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
  std::unique_ptr<ui::ViewHost> hostFor(std::function<ui::View()> view, Size size) {
    auto h = std::make_unique<ui::ViewHost>(
        [this, view] { return withNotchEnvironment(view(), vm, env); }, ui::hostOptions(main));
    h->setSize(size);
    h->update();
    return h;
  }
};

TEST_F(NotchScreensViews, GatesCloseTheNotchThroughTheirActions) {
  vm->requiresSignIn = true;
  vm->open();
  settle();
  host->click(*host->findByIdentifier("signInClose"));
  EXPECT_FALSE(vm->isOpen.get());
  EXPECT_TRUE(vm->requiresSignIn.get()) << "the sign-in state is the shell's";

  // Skipping the last missing step leaves the notch open; closing the view closes it.
  PermissionsServices::shared() = {[] { return CaptureAuthorization::granted; }, {}, [] { return false; }, {}, [] {}};
  for (const char* action : {"skip", "permissionsClose"}) {
    vm->requiresSignIn = false;
    vm->asksPermissions = true;
    vm->open();
    settle();
    ASSERT_TRUE(shows("PermissionsView")) << action;
    host->click(*host->findByIdentifier(action));
    settle();
    EXPECT_FALSE(vm->asksPermissions.get()) << action;
    EXPECT_EQ(vm->isOpen.get(), std::string(action) == "skip") << action;
  }
  PermissionsServices::shared() = {};
}

TEST_F(NotchScreensViews, AvatarChoosesPictureMorphletOrSymbol) {
  struct Case {
    const char* name;
    std::optional<AuthStore::User> user;
    const char* identifier;
  };
  auto user = [](std::optional<std::string> image) {
    return AuthStore::User{"u1", "Émile Zola", "e@example.com", std::move(image), "student"};
  };
  const Case cases[] = {
      {"no user", std::nullopt, "avatarSymbol"},
      {"no picture", user(std::nullopt), "avatarMorphlet"},
      {"an address that does not parse", user("not a url"), "avatarMorphlet"},
      {"a file address is never read", user("file:///etc/passwd"), "avatarMorphlet"},
      {"a web picture", user("https://example.com/me.png"), "avatarPicture"},
  };
  for (const auto& c : cases) {
    auto h = hostFor([&] { return UserAvatar(c.user, 32); }, {100, 100});
    auto node = h->findByIdentifier(c.identifier);
    ASSERT_TRUE(node) << c.name;
    EXPECT_EQ(node->frame.size, (Size{32, 32})) << c.name;
    if (c.user) {
      EXPECT_TRUE(h->findByAccessibilityLabel("Émile Zola")) << c.name;
    }
  }
  // The generated avatar follows the identifier, not the name.
  auto avatar = [&](const char* id) {
    auto h = hostFor([&] {
      return UserAvatar(AuthStore::User{id, "Émile Zola", "e@example.com", std::nullopt, "student"}, 32);
    }, {100, 100});
    const std::string path = testing::outputPath(std::string("UserAvatar-") + id + ".png");
    EXPECT_TRUE(h->renderPNG(path, 1, ui::Color::black()));
    return QImage(QString::fromStdString(path));
  };
  EXPECT_EQ(avatar("u1"), avatar("u1"));
  EXPECT_NE(avatar("u1"), avatar("u2"));
}

TEST_F(NotchScreensViews, SignInViewStates) {
  env.updater->canCheckForUpdates = false;
  auto h = hostFor([&] { return SignInView(6); }, {520, 224});
  auto google = named(*h, "signIn.google", "button"), apple = named(*h, "signIn.apple", "button");
  ASSERT_TRUE(google && apple);
  EXPECT_TRUE(google->enabled && apple->enabled);
  EXPECT_EQ(google->opacity, 1);
  EXPECT_TRUE(h->findByText("Sign in with Google"));
  EXPECT_TRUE(h->findByText("Ask out loud, solve step by step, right from your notch."));
  auto bar = h->findByIdentifier("signInTopBar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->frame.height(), std::max(30.0, vm->notchSize->height));
  EXPECT_NEAR(bar->frame.minX(), 0, 0.01) << "an inset of 6 leaves the bar unpadded";
  testing::savePNG(*h, "SignInView-idle", ui::Color::black());

  // Google pending: its button shows progress, Apple is dimmed, both are disabled, and a second
  // press changes nothing.
  env.auth->pendingProvider = AuthStore::Provider::google;
  h->update();
  google = named(*h, "signIn.google", "button");
  apple = named(*h, "signIn.apple", "button");
  EXPECT_FALSE(google->enabled || apple->enabled);
  EXPECT_EQ(google->opacity, 1);
  EXPECT_EQ(apple->opacity, 0.5);
  h->click(*apple);
  EXPECT_EQ(env.auth->pendingProvider.get(), AuthStore::Provider::google);
  testing::savePNG(*h, "SignInView-pending", ui::Color::black());

  env.auth->pendingProvider = std::nullopt;
  env.auth->errorMessage = std::string("Couldn't reach Kestro. Check your connection and try again. ") +
                           "This line is long enough to wrap onto a second one.";
  h->update();
  EXPECT_TRUE(h->findByText(*env.auth->errorMessage.get()));
  EXPECT_FALSE(h->findByText("Ask out loud, solve step by step, right from your notch."));

  // The overflow menu: the update item is shown disabled while no check can start.
  auto menu = named(*h, "signInMenu", "button");
  ASSERT_TRUE(menu);
  h->click(*menu);
  h->update();
  auto check = named(*h, "checkForUpdates", "button");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->enabled);
  EXPECT_TRUE(named(*h, "quit", "button"));
}

}  // namespace
}  // namespace kestro
