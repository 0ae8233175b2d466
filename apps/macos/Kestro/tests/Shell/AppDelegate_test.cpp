#include <gtest/gtest.h>

#include <QApplication>

#include <thread>
#include <nlohmann/json.hpp>

#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/SyncStore.h"
#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Chat/ChatWindowController.h"
#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Screen/CompanionBubble.h"
#include "Kestro/Screen/CursorCompanion.h"
#include "Kestro/Screen/ScreenInk.h"
#include "Kestro/Shell/AppDelegate.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/NotchWindowController.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/Voice/LocalTranscriber.h"
#include "Kestro/Voice/LocalVoice.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Analytics.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Testing/FakeAudio.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/MemorySecretStore.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Screens.h"
#include "Platform/UI/Window.h"

namespace kestro {
namespace {

using testing::LoopbackServer;
using testing::Reply;
using VState = VoiceCapture::State;

void ensureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "KestroApp_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

constexpr const char* kUser = R"({"user":{"id":"u-7","name":"Ada","email":"ada@example.com","image":"","role":"student"}})";

// A delegate on the virtual clock with fake stores and services: secrets in memory, the sign-in
// server and the agent launcher scripted, a temporary synced database, one test screen.
struct Shell {
  VirtualScheduler main;
  ScopedMainQueue scope{main};
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  testing::MemorySecretStore secrets;
  std::shared_ptr<HttpClient> http = HttpClient::create();
  LoopbackServer api;  // the makers' API and the tutor agent's loopback server in one
  std::shared_ptr<testing::StreamedReply> events;
  testing::FakeLauncher launcher;
  testing::TempDir dir;
  testing::FakeAudioInput input{AudioFormat::standard(48000, 1)};
  testing::FakeCapturePermission permission{CaptureAuthorization::granted};
  Analytics analytics{http.get()};
  bool microphone = true, screen = true;
  ui::Point pointer{700, 450};
  std::optional<DockPreferences> dock;
  std::vector<std::string> opened;
  std::vector<std::string> created;
  std::string authBase;  // the sign-in server; the loopback API when empty
  // The on-device recogniser and voice; the default ones when null.
  std::shared_ptr<LocalTranscriber> voiceModel;
  std::shared_ptr<LocalVoice> voiceOutputModel;
  std::unique_ptr<AppDelegate> delegate;

  Shell() {
    ensureApplication();
    UserDefaults::replaceStandard(defaults.get());
    ui::screens::setTestScreens({screen1440()});
    api.on("POST", "/capture/", Reply(200));
    api.on("POST", "/session", Reply(200, {}, "{}"));
    api.on("POST", "/turn", Reply(200, {}, "{}"));
    api.on("POST", "/api/transcribe", Reply(200, {}, R"({"text":"what is a derivative"})"));
    events = api.stream("GET", "/events");
  }
  ~Shell() {
    delegate.reset();
    main.runUntilIdle();
    ui::screens::clearTestScreens();
    UserDefaults::replaceStandard(nullptr);
  }
  static ui::Screen screen1440() {
    ui::Screen s;
    s.name = "test";
    s.frame = ui::Rect{{0, 0}, {1440, 900}};
    s.visibleFrame = s.frame;
    return s;
  }
  void storeToken(const std::string& token = "tok") { keychainWrite(token, "sessionToken.test", secrets); }
  bool tokenStored() { return keychainRead("sessionToken.test", secrets).has_value(); }

  AppDelegate& make(std::vector<std::string> arguments = {"kestro"}) {
    AppDelegate::Environment env;
    env.arguments = std::move(arguments);
    env.main = &main;
    env.defaults = defaults.get();
    env.analytics = &analytics;
    env.voice.input = &input;
    env.voice.permission = &permission;
    env.voice.audioQueue = &main;
    env.voice.main = &main;
    env.voice.playsSound = false;
    env.voice.http = http.get();
    env.voice.apiBase = [this] { return api.url("/"); };
    env.voice.local = voiceModel;
    env.narrator.main = &main;
    env.narrator.local = voiceOutputModel;
    env.harness.launcher = &launcher;
    env.harness.http = http.get();
    env.harness.main = &main;
    env.harness.executable = [] { return std::filesystem::path("/bin/true"); };
    env.harness.stateDirectory = [this] { return dir.path / "data" / "agent"; };
    env.harness.dataRoot = [this] { return dir.path / "data"; };
    env.harness.syncDatabase = [this] { return dir.path / "sync.sqlite"; };
    env.harness.apiBase = [this] { return api.url("/"); };
    env.auth.secrets = &secrets;
    env.auth.http = http.get();
    env.auth.main = &main;
    env.auth.apiBase = [this] { return authBase.empty() ? api.url("/") : authBase; };
    env.auth.account = "sessionToken.test";
    env.modifierFlags = [] { return 0u; };
    env.updater.defaults = defaults.get();
    env.updater.main = &main;
    env.updater.hasEnvironment = [](const char*) { return false; };
    env.syncDatabase = dir.path / "sync.sqlite";
    env.microphoneAuthorized = [this] { return microphone; };
    env.screenCaptureAllowed = [this] { return screen; };
    env.dockPreferences = [this] { return dock; };
    env.pointerLocation = [this] { return pointer; };
    env.openURL = [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
    env.onCreate = [this](const char* name) { created.emplace_back(name); };
    env.desktopIntegration = false;
    std::filesystem::create_directories(dir.path / "data" / "agent");
    delegate = std::make_unique<AppDelegate>(std::move(env));
    return *delegate;
  }
  AppDelegate& launch(std::vector<std::string> arguments = {"kestro"}) {
    make(std::move(arguments));
    delegate->applicationDidFinishLaunching();
    settle();
    return *delegate;
  }
  // Runs the main queue, picking up replies from the loopback server.
  void settle() {
    testing::pumpUntil(main, [this] { return delegate->auth->state->kind != AuthStore::State::Kind::loading; });
    main.runUntilIdle();
  }
  NotchViewModel& vm() { return *delegate->notchViewModel(); }
  // Signs in and brings the agent up, as at a launch with an accepted session.
  AppDelegate& launchSignedIn(std::vector<std::string> arguments = {"kestro"}) {
    storeToken();
    api.on("GET", "/auth/get-session", Reply(200, {}, kUser));
    launch(std::move(arguments));
    launcher.output("{\"ready\":true,\"port\":" + std::to_string(api.port()) + "}\n");
    testing::pumpUntil(main, [this] { return delegate->harness->port().has_value(); });
    main.runUntilIdle();
    return *delegate;
  }
  std::size_t requestsTo(const std::string& path) {
    std::size_t n = 0;
    for (auto& r : api.requests()) n += r.path == path;
    return n;
  }
  std::size_t turns() {
    std::size_t n = 0;
    for (auto& r : api.requests()) n += r.path == "/turn";
    return n;
  }
};

TEST(AppDelegate, MembersAreCreatedInTheirOrder) {
  Shell shell;
  shell.make();
  const std::vector<std::string> eager = {"settings", "voice",  "harness", "auth",           "courses",
                                          "streak",   "profile", "shortcuts", "ink", "permissionGuide",
                                          "updater",  "browserBridge"};
  EXPECT_EQ(shell.created, eager);
  EXPECT_EQ(AppDelegate::shared(), nullptr);  // nothing happens before launching has finished
  EXPECT_EQ(shell.delegate->notchViewModel(), nullptr);

  shell.delegate->applicationDidFinishLaunching();
  shell.settle();
  std::vector<std::string> all = eager;
  for (const char* lazy : {"narrator", "chat", "notch", "sync", "backdrop", "cursorCompanion"}) all.push_back(lazy);
  EXPECT_EQ(shell.created, all);
  EXPECT_EQ(AppDelegate::shared(), shell.delegate.get());
}

// The student quits while both on-device models wait for their manifests and the stores' first
// results may be on their way. As at the end of main, the delegate stays but the main loop goes;
// the manifests end afterwards, and neither the loads nor the stores' watches may resume on the
// loop or on the model thread (the sanitizer sees any use of the freed loop).
TEST(AppDelegateDeathTest, QuittingWhileTheModelsLoadLeavesNothingToResume) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* models = new LoopbackServer;  // outlives everything, like a remote server
        auto speechManifest = models->stream("GET", std::string(LocalTranscriber::serverPath) + "manifest.json", 200,
                                             {{"Content-Type", "application/json"}});
        auto voiceManifest = models->stream("GET", std::string(LocalVoice::serverPath) + "manifest.json", 200,
                                            {{"Content-Type", "application/json"}});
        auto shell = std::make_unique<Shell>();
        LocalTranscriber::Options speech;
        speech.origin = models->url("");
        speech.speechFolder = shell->dir.path / "Speech";
        speech.familyBuilt = [] { return true; };
        LocalVoice::Options voice;
        voice.origin = models->url("");
        voice.folder = shell->dir.path / "Voice";
        voice.familyBuilt = [] { return true; };
        shell->voiceModel = std::make_shared<LocalTranscriber>(std::move(speech));
        shell->voiceOutputModel = std::make_shared<LocalVoice>(std::move(voice));
        shell->launch();
        const auto wait = std::chrono::seconds(20);
        if (!speechManifest->waitUntilOpened(wait) || !voiceManifest->waitUntilOpened(wait)) std::exit(2);
        shell->main.runUntilIdle();  // the stores' first results may still be on their way
        shell->delegate->applicationWillTerminate();
        AppDelegate* kept = shell->delegate.release();  // as main does
        shell.reset();
        speechManifest->finish();  // an empty body: not a manifest, so both loads fail
        voiceManifest->finish();
        speechManifest->waitUntilClosed(wait);
        voiceManifest->waitUntilClosed(wait);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (kept) std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AppDelegate, LaunchSwitches) {
  struct Case {
    std::vector<std::string> args;
    bool open;
    NotchTab tab;
    bool asksPermissions;
  };
  const Case cases[] = {
      {{"kestro"}, false, NotchTab::home, false},
      {{"kestro", "--chat", "--settings"}, true, NotchTab::settings, false},
      {{"kestro", "--chat"}, true, NotchTab::chat, false},
      {{"kestro", "--open"}, true, NotchTab::home, false},
      {{"kestro", "--permissions"}, true, NotchTab::home, true},
  };
  for (const auto& c : cases) {
    Shell shell;
    shell.storeToken();
    shell.api.on("GET", "/auth/get-session", Reply(200, {}, kUser));
    shell.launch(c.args);
    EXPECT_EQ(shell.vm().isOpen.get(), c.open) << c.args.back();
    EXPECT_EQ(shell.vm().tab.get(), c.tab) << c.args.back();
    EXPECT_EQ(shell.vm().asksPermissions.get(), c.asksPermissions) << c.args.back();
  }
}

TEST(AppDelegate, CheatSheetSwitchOpensTheFirstCourseOnceCoursesLoad) {
  Shell shell;
  shell.storeToken();
  shell.api.on("GET", "/auth/get-session", Reply(200, {}, kUser));
  shell.launch({"kestro", "--cheat-sheet"});
  EXPECT_FALSE(shell.vm().openCourse->has_value());  // courses loaded but empty
  shell.delegate->sync().db()->execute(
      "INSERT INTO course (id, name, category) VALUES ('c1', 'Algebra', 'math'), ('c2', 'Biology', 'science')").get();
  ASSERT_TRUE(testing::pumpUntil(shell.main, [&] { return shell.vm().openCourse->has_value(); }));
  EXPECT_EQ(shell.vm().openCourse.get()->id, "c1");
  shell.vm().close();
  shell.delegate->sync().db()->execute("UPDATE course SET name = 'Algebra I' WHERE id = 'c1'").get();
  ASSERT_TRUE(testing::pumpUntil(shell.main, [&] { return shell.delegate->courses->courses()[0].name == "Algebra I"; }));
  EXPECT_FALSE(shell.vm().openCourse->has_value());  // only once
}

TEST(AppDelegate, SignInReactions) {
  Shell shell;
  shell.storeToken();
  shell.screen = false;  // screen recording not allowed: ask once
  shell.analytics.setup({"key", shell.api.url(), true});
  shell.api.on("GET", "/auth/get-session", Reply(200, {}, kUser));
  auto& d = shell.launch();
  EXPECT_EQ(d.auth->state->kind, AuthStore::State::Kind::signedIn);
  EXPECT_EQ(shell.analytics.distinctID(), "u-7");
  EXPECT_TRUE(shell.vm().asksPermissions.get());
  EXPECT_TRUE(shell.vm().isOpen.get());
  EXPECT_TRUE(d.harness->wantsRunning);
  ASSERT_EQ(shell.launcher.launches.size(), 1u);

  // A real sign-out: the token is gone, the agent's data and the synced rows go too.
  d.sync().db()->execute("INSERT INTO course (id, name) VALUES ('c1', 'Algebra')").get();
  ASSERT_TRUE(testing::pumpUntil(shell.main, [&] { return d.courses->courses().size() == 1; }));
  d.auth->signOut();
  shell.main.runUntilIdle();
  EXPECT_TRUE(shell.vm().requiresSignIn.get());
  EXPECT_FALSE(shell.vm().asksPermissions.get());
  EXPECT_TRUE(shell.vm().isOpen.get());
  EXPECT_FALSE(d.harness->wantsRunning);
  EXPECT_TRUE(shell.launcher.launches[0].process->inputClosed);
  shell.main.advance(seconds(2.1));
  EXPECT_TRUE(shell.launcher.launches[0].process->terminated);
  EXPECT_FALSE(std::filesystem::exists(shell.dir.path / "data" / "agent"));
  EXPECT_TRUE(testing::pumpUntil(shell.main, [&] { return d.courses->courses().empty(); }));

  // Signing in again in the same launch does not ask for permissions again.
  shell.vm().close();
  shell.storeToken();
  d.auth->restore();
  ASSERT_TRUE(testing::pumpUntil(shell.main, [&] { return d.auth->state->kind == AuthStore::State::Kind::signedIn; }));
  shell.main.runUntilIdle();
  EXPECT_FALSE(shell.vm().requiresSignIn.get());
  EXPECT_FALSE(shell.vm().asksPermissions.get());
  EXPECT_FALSE(shell.vm().isOpen.get());
}

TEST(AppDelegate, UnreachableServerKeepsAgentAndData) {
  Shell shell;
  {
    LoopbackServer gone;
    shell.authBase = gone.url("/");
  }
  shell.storeToken();
  {
    SyncStore seed([] { return std::nullopt; }, shell.dir.path / "sync.sqlite");
    seed.db()->execute("INSERT INTO course (id, name) VALUES ('c1', 'Algebra')").get();
  }
  auto& d = shell.launch();
  EXPECT_EQ(d.auth->state->kind, AuthStore::State::Kind::signedOut);
  EXPECT_TRUE(shell.vm().requiresSignIn.get());
  EXPECT_TRUE(shell.vm().isOpen.get());
  EXPECT_TRUE(shell.tokenStored());
  EXPECT_TRUE(shell.launcher.launches.empty());
  EXPECT_TRUE(std::filesystem::exists(shell.dir.path / "data" / "agent"));
  EXPECT_TRUE(testing::pumpUntil(shell.main, [&] { return d.courses->courses().size() == 1; }));
}

TEST(AppDelegate, SpokenDeliveryChoice) {
  struct Case {
    bool readAloud, companion;
    SpokenDelivery expected;
  };
  const Case cases[] = {{true, true, SpokenDelivery::voice},
                        {false, true, SpokenDelivery::bubble},
                        {false, false, SpokenDelivery::notch}};
  for (const auto& c : cases) {
    Shell shell;
    auto& d = shell.launchSignedIn();
    shell.vm().close();
    d.narrator().isEnabled = c.readAloud;
    d.settings->cursorCompanionEnabled = c.companion;
    d.handleSpokenQuestion("what is a derivative");
    EXPECT_EQ(d.spokenDelivery(), c.expected);
    EXPECT_TRUE(shell.vm().isThinking.get());
    EXPECT_EQ(shell.vm().tab.get(), NotchTab::chat);
    EXPECT_FALSE(shell.vm().isOpen.get());
  }
}

TEST(AppDelegate, ThinkingTimesOutAfter45Seconds) {
  Shell shell;
  auto& d = shell.launchSignedIn();
  shell.vm().close();
  d.settings->cursorCompanionEnabled = false;
  d.handleSpokenQuestion("what is a derivative");
  testing::pumpUntil(shell.main, [&] { return shell.turns() == 1; });
  shell.main.advance(seconds(44.9));
  EXPECT_TRUE(shell.vm().isThinking.get());
  EXPECT_FALSE(shell.vm().isOpen.get());
  shell.main.advance(seconds(0.2));
  EXPECT_FALSE(shell.vm().isThinking.get());
  EXPECT_TRUE(shell.vm().isOpen.get());
  EXPECT_EQ(shell.vm().tab.get(), NotchTab::chat);
  EXPECT_EQ(d.thinkingTimeout(), nullptr);
}

ChatMessage reply(std::string text, bool streaming) {
  ChatMessage m;
  m.id = "a1";
  m.role = ChatMessage::Role::assistant;
  m.text = std::move(text);
  m.isStreaming = streaming;
  return m;
}

TEST(AppDelegate, AnswerDelivery) {
  // Read-aloud: the notch stays closed. Bubble: shown once the answer has finished. Notch: opens
  // on the first text.
  {
    Shell shell;
    auto& d = shell.launchSignedIn();
    shell.vm().close();
    d.narrator().isEnabled = true;
    d.handleSpokenQuestion("q");
    d.chat().messages = {reply("Half of it.", true)};
    shell.main.runUntilIdle();
    EXPECT_FALSE(shell.vm().isThinking.get());
    EXPECT_FALSE(shell.vm().isOpen.get());
  }
  {
    Shell shell;
    auto& d = shell.launchSignedIn();
    shell.vm().close();
    d.handleSpokenQuestion("q");
    d.chat().messages = {reply("Half", true)};
    shell.main.runUntilIdle();
    EXPECT_TRUE(shell.vm().isThinking.get());
    EXPECT_FALSE(d.cursorCompanion().bubble->text->has_value());
    shell.main.advance(seconds(60));  // no timeout while the answer streams
    EXPECT_TRUE(shell.vm().isThinking.get());
    d.chat().messages = {reply("Half of **it**.", false)};
    shell.main.runUntilIdle();
    EXPECT_FALSE(shell.vm().isThinking.get());
    EXPECT_FALSE(shell.vm().isOpen.get());
    EXPECT_EQ(d.cursorCompanion().bubble->text.get(), std::optional<std::string>("Half of it."));
  }
  {
    Shell shell;
    auto& d = shell.launchSignedIn();
    shell.vm().close();
    d.settings->cursorCompanionEnabled = false;
    d.handleSpokenQuestion("q");
    d.chat().messages = {reply("H", true)};
    shell.main.runUntilIdle();
    EXPECT_TRUE(shell.vm().isOpen.get());
    EXPECT_EQ(shell.vm().tab.get(), NotchTab::chat);
  }
  {
    // With the chat window in view the bubble is skipped, but thinking still ends.
    Shell shell;
    auto& d = shell.launchSignedIn();
    shell.vm().close();
    d.chatWindowVisible = [] { return true; };
    d.handleSpokenQuestion("q");
    d.chat().messages = {reply("Done.", false)};
    shell.main.runUntilIdle();
    EXPECT_FALSE(shell.vm().isThinking.get());
    EXPECT_FALSE(shell.vm().isOpen.get());
    EXPECT_FALSE(d.cursorCompanion().bubble->text->has_value());
  }
  {
    // Opening the notch by other means ends thinking; the answer is not delivered again.
    Shell shell;
    auto& d = shell.launchSignedIn();
    shell.vm().close();
    d.handleSpokenQuestion("q");
    shell.vm().open();
    shell.main.runUntilIdle();
    EXPECT_FALSE(shell.vm().isThinking.get());
    d.chat().messages = {reply("Done.", false)};
    shell.main.runUntilIdle();
    EXPECT_FALSE(d.cursorCompanion().bubble->text->has_value());
  }
}

TEST(AppDelegate, HoldWhileSignedOutOpensTheSignInGate) {
  Shell shell;
  auto& d = shell.launch();
  shell.vm().close();
  d.holdStarted();
  EXPECT_TRUE(shell.vm().isOpen.get());
  EXPECT_EQ(d.voice->state->kind, VState::Kind::idle);
  EXPECT_FALSE(shell.input.isRunning());
}

TEST(AppDelegate, HoldOnTheSettingsTabGoesHomeAndRecords) {
  Shell shell;
  auto& d = shell.launchSignedIn();
  shell.vm().asksPermissions = false;
  d.openSettings();
  d.holdStarted();
  shell.main.runUntilIdle();
  EXPECT_EQ(shell.vm().tab.get(), NotchTab::home);
  EXPECT_EQ(d.voice->state->kind, VState::Kind::listening);
  EXPECT_TRUE(shell.vm().isVoiceTurn.get());
}

TEST(AppDelegate, DockClicksAndReopen) {
  Shell shell;
  auto& d = shell.launchSignedIn();
  shell.vm().asksPermissions = false;
  shell.vm().open();
  shell.pointer = {700, 40};  // on the Dock band
  d.handleClickOutside();
  ASSERT_NE(d.pendingDockClose(), nullptr);
  EXPECT_TRUE(d.applicationShouldHandleReopen(true));  // a click on the Dock icon
  shell.main.advance(seconds(1));
  EXPECT_TRUE(shell.vm().isOpen.get());

  d.handleClickOutside();  // the Dock itself
  shell.main.advance(seconds(0.5));
  EXPECT_TRUE(shell.vm().isOpen.get());
  shell.main.advance(seconds(0.2));
  EXPECT_FALSE(shell.vm().isOpen.get());

  shell.vm().open();
  shell.pointer = {700, 450};
  shell.vm().holdOpenForPopover = true;
  d.handleClickOutside();
  EXPECT_TRUE(shell.vm().isOpen.get());
  shell.vm().holdOpenForPopover = false;
  d.handleClickOutside();
  EXPECT_FALSE(shell.vm().isOpen.get());
}

TEST(AppDelegate, EscapeRules) {
  Shell shell;
  auto& d = shell.launchSignedIn();
  shell.vm().asksPermissions = false;
  ui::KeyEvent escape;
  escape.keyCode = ui::keycode::escape;
  escape.window = d.notchPanel();

  shell.vm().open();
  d.shortcuts->isPaused = true;  // the shortcut recorder takes the key
  EXPECT_FALSE(d.handleKeyDown(escape));
  EXPECT_TRUE(shell.vm().isOpen.get());
  d.shortcuts->isPaused = false;

  ui::KeyEvent elsewhere = escape;
  elsewhere.window = nullptr;
  EXPECT_FALSE(d.handleKeyDown(elsewhere));
  EXPECT_TRUE(shell.vm().isOpen.get());

  d.voice->start();
  shell.main.runUntilIdle();
  ASSERT_EQ(d.voice->state->kind, VState::Kind::listening);
  int take = d.voice->take;
  EXPECT_TRUE(d.handleKeyDown(escape));
  EXPECT_FALSE(shell.vm().isOpen.get());
  EXPECT_EQ(d.voice->state->kind, VState::Kind::idle);
  EXPECT_EQ(d.voice->take, take + 1);
  EXPECT_EQ(shell.turns(), 0u);  // nothing was sent
}

TEST(AppDelegate, SwipeOverTheHomeScreenSelectsCourses) {
  Shell shell;
  auto& d = shell.launchSignedIn();
  shell.vm().asksPermissions = false;
  shell.vm().open();
  ui::ScrollEvent e;
  e.hasPreciseDeltas = true;
  e.window = d.notchPanel();
  e.deltaX = -60;
  e.phase = ui::EventPhase::Began;
  EXPECT_FALSE(d.handleScroll(e));  // one course or none: the scroll passes on
  d.sync().db()->execute(
      "INSERT INTO course (id, name) VALUES ('c1', 'Algebra'), ('c2', 'Biology'), ('c3', 'Chemistry')").get();
  ASSERT_TRUE(testing::pumpUntil(shell.main, [&] { return d.courses->courses().size() == 3; }));
  EXPECT_TRUE(d.handleScroll(e));
  EXPECT_EQ(d.courses->selectedIndex(), 1);
  e.phase = ui::EventPhase::Changed;
  EXPECT_TRUE(d.handleScroll(e));
  EXPECT_EQ(d.courses->selectedIndex(), 1);  // one swipe, one course
  e.momentumPhase = ui::EventPhase::Changed;
  EXPECT_FALSE(d.handleScroll(e));
}

TEST(AppDelegate, AppRequests) {
  Shell shell;
  auto& d = shell.launch();
  auto page = d.handleAppRequest("page_context", nlohmann::json{{"id", "1"}, {"kind", "page_context"}});
  ASSERT_TRUE(page.isReady());
  EXPECT_THROW(page.get(), BrowserBridgeError);
  auto other = d.handleAppRequest("open_tab", nlohmann::json{{"id", "2"}, {"kind", "open_tab"}});
  ASSERT_TRUE(other.isReady());
  try {
    other.get();
    FAIL();
  } catch (const AgentLinkError& e) {
    EXPECT_EQ(e.code(), AgentLinkError::Code::unsupportedURL);
  }
}

TEST(AppDelegate, BrowserAnnouncements) {
  Shell shell;
  auto& d = shell.launch();
  d.cursorCompanion().guideTarget = nullptr;
  auto said = [&] {
    shell.main.advance(seconds(30));  // let each bubble fold away
    return d.cursorCompanion().bubble->text.get();
  };
  std::optional<std::string> chrome = std::string("com.google.Chrome");
  d.browserConnected(chrome);
  EXPECT_EQ(d.cursorCompanion().bubble->text.get(), std::optional<std::string>("Chrome extension is connected"));
  EXPECT_EQ(shell.defaults->stringList("announcedBrowsers"), UserDefaults::StringList{"com.google.Chrome"});
  said();
  d.browserDisconnected(chrome);
  shell.main.advance(seconds(2));
  d.browserConnected(chrome);  // within 3 s: silent
  EXPECT_FALSE(d.cursorCompanion().bubble->text->has_value());
  d.browserDisconnected(chrome);
  shell.main.advance(seconds(4));
  d.browserConnected(chrome);
  EXPECT_EQ(d.cursorCompanion().bubble->text.get(), std::optional<std::string>("Chrome’s connected again"));
  said();
  d.browserConnected(std::nullopt);
  EXPECT_EQ(d.cursorCompanion().bubble->text.get(), std::optional<std::string>("Browser extension is connected"));
  said();
  d.settings->cursorCompanionEnabled = false;
  d.browserConnected(std::string("com.brave.Browser"));
  EXPECT_EQ(shell.defaults->stringList("announcedBrowsers"),
            (UserDefaults::StringList{"com.google.Chrome", "unknown"}));
}

TEST(AppDelegate, CompanionIntroOnceAfterSwitchingOn) {
  Shell shell;
  auto& d = shell.launch();
  shell.main.advance(seconds(1.1));
  EXPECT_EQ(d.cursorCompanion().bubble->text.get(), std::optional<std::string>("Hold Control + Option to ask me something"));
  d.holdStarted();  // dismisses the intro and marks it seen (here the sign-in gate opens)
  shell.main.advance(seconds(2));
  EXPECT_TRUE(shell.defaults->boolValue(CursorCompanion::kIntroShownKey, false));
  d.settings->cursorCompanionEnabled = false;
  d.settings->cursorCompanionEnabled = true;
  shell.main.advance(seconds(1.1));
  EXPECT_FALSE(d.cursorCompanion().bubble->text->has_value());
}

TEST(AppDelegate, PermissionsSwitchWithoutASessionShowsTheSignInGate) {
  Shell shell;
  shell.launch({"kestro", "--permissions"});
  EXPECT_TRUE(shell.vm().isOpen.get());
  EXPECT_TRUE(shell.vm().requiresSignIn.get());
  EXPECT_FALSE(shell.vm().asksPermissions.get());
}

TEST(AppDelegate, ReplyLanguageReachesTheRunningAgentAtOnce) {
  Shell shell;
  auto& d = shell.launch();  // signed out: no agent
  d.settings->replyLanguage = std::string("fr");
  shell.main.runUntilIdle();
  EXPECT_EQ(shell.requestsTo("/session"), 0u);
  EXPECT_EQ(d.harness->replyLanguage(), std::optional<std::string>("French"));
  d.settings->replyLanguage = std::string("xx");
  EXPECT_EQ(d.harness->replyLanguage(), std::nullopt);

  Shell running;
  auto& r = running.launchSignedIn();
  ASSERT_TRUE(testing::pumpUntil(running.main, [&] { return running.requestsTo("/session") >= 1; }));
  std::size_t before = running.requestsTo("/session");
  r.settings->replyLanguage = std::string("de");
  ASSERT_TRUE(testing::pumpUntil(running.main, [&] { return running.requestsTo("/session") == before + 1; }));
  r.settings->replyLanguage = std::string("de");  // unchanged: nothing more
  running.main.runUntilIdle();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  running.main.runUntilIdle();
  EXPECT_EQ(running.requestsTo("/session"), before + 1);
}

TEST(AppDelegate, DockIconFollowsTheSetting) {
  using ui::application::ActivationPolicy;
  Shell shell;
  shell.defaults->setBool("showInDock", false);
  auto& d = shell.launch();
  EXPECT_EQ(ui::application::activationPolicy(), ActivationPolicy::accessory);
  EXPECT_TRUE(d.notchPanel()->isVisible());
  d.settings->showInDock = true;
  EXPECT_EQ(ui::application::activationPolicy(), ActivationPolicy::regular);
}


// The views of the launched application, in the panels it builds: what the student types reaches
// the agent, and what the stores publish reaches the screen without any other change.
class AppPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.launchSignedIn();
    ASSERT_TRUE(shell.events->waitUntilOpened(std::chrono::seconds(5)));
  }
  ui::ViewHost& notch() { return shell.delegate->notchPanel()->host(); }
  // Runs the main queue and redraws `host` until `done` holds.
  bool until(ui::ViewHost& host, const std::function<bool()>& done) {
    return testing::pumpUntil(shell.main, [&] {
      host.update();
      return done();
    });
  }
  bool shows(ui::ViewHost& host, const std::string& text) {
    auto e = host.findByText(text);
    return e && e->opacity > 0.01;
  }
  void openOn(NotchTab tab) {
    shell.vm().tab = tab;
    shell.vm().open();
    shell.main.runUntilIdle();
    notch().update();
  }
  void ask(ui::ViewHost& host, const std::string& question) {
    auto field = host.findByIdentifier("question");
    ASSERT_TRUE(field) << host.dump();
    host.type(*field, question);
    host.update();
    host.keyDown({"return"});
  }
  void answer(const std::string& question, const std::string& text) {
    nlohmann::json snapshot = {{"busy", false},
                               {"messages",
                                {{{"id", "1"}, {"role", "user"}, {"text", question}},
                                 {{"id", "2"}, {"role", "assistant"}, {"text", text}}}}};
    shell.events->send("data: " + snapshot.dump() + "\n");
  }
  Shell shell;
};

TEST_F(AppPanels, TheNotchSendsATypedQuestionAndShowsTheAnswer) {
  openOn(NotchTab::chat);
  ask(notch(), "What is a vector?");
  ASSERT_TRUE(until(notch(), [&] { return shell.turns() == 1; })) << "the question is sent";
  auto turn = nlohmann::json::parse(shell.api.requests().back().body);
  EXPECT_EQ(turn["text"], "What is a vector?");
  answer("What is a vector?", "An arrow with a length.");
  EXPECT_TRUE(until(notch(), [&] { return shows(notch(), "An arrow with a length."); }))
      << notch().dump();
  EXPECT_TRUE(shows(notch(), "What is a vector?"));
}

TEST_F(AppPanels, TheChatWindowHostsTheSameConversation) {
  openOn(NotchTab::chat);
  answer("Why?", "Because.");
  ASSERT_TRUE(until(notch(), [&] { return shows(notch(), "Because."); }));
  ChatWindowController& controller = shell.delegate->chatWindow();
  controller.show();
  ui::ViewHost& window = controller.window()->host();
  EXPECT_TRUE(until(window, [&] { return shows(window, "Because."); })) << window.dump();
  ask(window, "And then?");
  EXPECT_TRUE(until(window, [&] { return shell.turns() == 1; })) << "sent from the window";
  answer("And then?", "Then nothing.");
  EXPECT_TRUE(until(window, [&] { return shows(window, "Then nothing."); }));
  EXPECT_TRUE(until(notch(), [&] { return shows(notch(), "Then nothing."); }));
}

TEST_F(AppPanels, TheBackdropFollowsTheOpenHomeScreen) {
  ui::ViewHost& backdrop = shell.delegate->backdrop()->panel().host();
  backdrop.setSize({1440, 720});
  auto opacity = [&] {
    backdrop.update();
    auto e = backdrop.findByIdentifier("NotchBackdrop");
    return e ? e->opacity : -1.0;
  };
  EXPECT_EQ(opacity(), 0) << "closed";
  openOn(NotchTab::home);
  // The fade runs on the panel's own clock.
  EXPECT_TRUE(testing::pumpUntil(shell.main, [&] { return opacity() == 1; }, std::chrono::seconds(5)));
  openOn(NotchTab::chat);
  EXPECT_TRUE(testing::pumpUntil(shell.main, [&] { return opacity() == 0; }, std::chrono::seconds(5)));
}

TEST_F(AppPanels, TheUpdateToastComesAndGoesWithTheNotice) {
  shell.vm().close();
  shell.main.runUntilIdle();
  auto toast = [&] {
    notch().update();
    return notch().findByIdentifier("toast-ready-2.1").has_value();
  };
  EXPECT_FALSE(toast());
  shell.delegate->updater->readyVersion = std::string("2.1");
  ASSERT_TRUE(until(notch(), toast)) << "shown on the notice alone";
  shell.delegate->updater->dismissNotice();
  EXPECT_TRUE(until(notch(), [&] { return !toast(); })) << "gone with the notice";
}

}  // namespace
}  // namespace kestro
