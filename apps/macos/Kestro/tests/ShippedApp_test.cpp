// The shipped application, started the way `make run` starts it, on a private X server with a
// compositing manager, signed in against a loopback makers' API with the fake tutor agent. The
// test acts only through the X server (XTest pointer and keys) and reads only the screen (OCR).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Kestro/Account/AuthStore.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/Secrets.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/XServer.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::XServer;
using testing::XUser;

constexpr int kWidth = 1280, kHeight = 800;
// Every wait is a deadline on its condition, never a fixed time: sanitized runs on a shared,
// loaded machine take many times an idle run's seconds (each step prints its time).
constexpr std::chrono::seconds kStepBound{90};
// Where the open island's controls sit, from the screen's top centre: the header's Chat tab, and
// the composer's row with its question field and open-in-a-window button.
constexpr int kChatTabX = -185, kHeaderY = 24, kFieldX = -40, kComposerY = 376, kExpandX = 220;
// The header's mascot: a 20 point square, with room for its antialiased edge.
constexpr int kMascotSide = 28;
constexpr const char* kUser =
    R"({"user":{"id":"u-1","name":"Ada Lovelace","email":"ada@example.com","image":"","role":"student"}})";

// What the screen says, lower-cased and with runs of white space as one space, as Tesseract reads
// it from a capture. Its own program runs it, outside this sanitized process.
class ScreenReader {
 public:
  explicit ScreenReader(fs::path scratch) : image_(std::move(scratch) / "screen.pgm") {}
  static bool ready() { return ::access(kTesseract, X_OK) == 0; }

  // `darkOnLight` for text drawn dark on a light card.
  std::string read(const XUser::Image& image, bool darkOnLight = false) {
    {
      // The interface draws light text on dark fills: as dark text on white, Tesseract reads it.
      std::vector<char> gray(std::size_t(image.width) * image.height);
      for (std::size_t i = 0; i < gray.size(); ++i) {
        const std::uint8_t* p = &image.rgb[i * 3];
        bool light = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] > 140;
        gray[i] = char(light != darkOnLight ? 0 : 255);
      }
      std::ofstream out(image_, std::ios::binary);
      out << "P5 " << image.width << " " << image.height << " 255\n";
      out.write(gray.data(), std::streamsize(gray.size()));
    }
    std::string command = std::string("OMP_THREAD_LIMIT=1 ") + kTesseract + " '" + image_.string() + "' stdout 2>/dev/null";
    std::string text;
    bool space = false;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      int ch;
      while ((ch = std::fgetc(pipe)) != EOF) {
        if (std::isspace(ch)) {
          space = !text.empty();
          continue;
        }
        if (space) text += ' ';
        space = false;
        text += char(std::tolower(ch));
      }
      ::pclose(pipe);
    }
    return text;
  }

 private:
  static constexpr const char* kTesseract = "/usr/bin/tesseract";
  fs::path image_;
};

// Everything the child process writes, kept for the failure message and the sanitizer check.
struct Output {
  std::mutex mutex;
  std::string text;
  void add(std::string_view bytes) {
    std::lock_guard lock(mutex);
    text.append(bytes);
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

class ShippedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XServer::installed()) GTEST_SKIP() << "no Xvfb";
    server = std::make_unique<XServer>(XServer::Options{
        std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", true});
    ASSERT_TRUE(server->running());
    user = std::make_unique<XUser>(server->display());
    ASSERT_TRUE(user->connected());
    if (!ScreenReader::ready()) GTEST_SKIP() << "no tesseract";
    api.on("GET", "/auth/get-session", testing::Reply(200, {}, kUser));
  }
  void TearDown() override {
    if (app && app->isRunning()) {
      ::kill(app->pid(), SIGKILL);
      app->waitUntilExit(std::chrono::seconds(5));
    }
    app.reset();
    // An X error the application reports (Xlib's or Qt's words) is a fault.
    std::string all = output.get();
    for (const char* report : {"X Error", "XCB error"})
      EXPECT_EQ(all.find(report), std::string::npos) << all;
  }
  // After a quit: the compositing manager met no region of a window already gone, which it does
  // when windows are destroyed one by one while it still paints them. (Its BadWindow reports on
  // windows that come and go faster than it reads its events are its own race, left out.)
  void expectCleanQuitForTheCompositor() {
    std::string compositor = server->compositorLog();
    EXPECT_EQ(compositor.find("BadRegion"), std::string::npos) << "the compositing manager:\n" << compositor;
  }

  fs::path dataHome() const { return home.path / "data"; }

  // A session token where the application's file store keeps it, as a past sign-in left it.
  void plantSessionToken() {
    auto store = makeFileSecretStore(dataHome() / "com.kestro.mac" / "Secrets");
    keychainWrite("planted-token", sessionTokenAccount(api.url("/")), *store);
  }

  // A returning student has seen the companion's intro, which would otherwise float over the
  // notch for its first seconds.
  void plantIntroSeen() {
    UserDefaults::atPath(home.path / "config" / "com.kestro.mac" / "defaults.json")
        ->setBool("cursorCompanionIntroShown", true);
  }
  void start() {
    std::vector<std::string> env = currentEnvironment();
    auto set = [&](const char* name, const std::string& value) { setEnvironmentVariable(env, name, value); };
    set("DISPLAY", server->display());
    set("QT_QPA_PLATFORM", "xcb");
    set("HOME", home.path.string());
    set("XDG_CONFIG_HOME", (home.path / "config").string());
    set("XDG_DATA_HOME", dataHome().string());
    set("XDG_CACHE_HOME", (home.path / "cache").string());
    set("KESTRO_API_URL", api.url("/"));
    set("KESTRO_FAKE_AGENT", "word-delay=2");  // the scripted answer streams quickly
    // No session bus: secrets come from the file store, nothing is started on the bus.
    set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path / "no-bus").string());
    std::erase_if(env, [](const std::string& e) {
      return e.rfind("KESTRO_HARNESS_PATH=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0;
    });
    ProcessOptions o;
    o.executable = "/bin/bash";
    o.arguments = {KESTRO_RUN_APP_SCRIPT, KESTRO_BUILD_DIR};
    o.environment = env;
    o.standardInput = StdioMode::null;
    o.standardOutput = StdioMode::pipe;
    o.standardError = StdioMode::pipe;
    ProcessHandlers h;
    h.onStandardOutput = [this](std::string_view b) { output.add(b); };
    h.onStandardError = [this](std::string_view b) { output.add(b); };
    auto launched = ProcessLauncher::system().launch(o, std::move(h));
    ASSERT_TRUE(launched.ok());
    app = std::move(launched).value();
  }

  // Polls until `done` holds or the time is up.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The same while the application runs.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    bool held = false;
    eventually([&] { return (held = done()) || !app->isRunning(); }, timeout);
    return held && app->isRunning();
  }
  // A step of the test: waits for `done` while the application runs, and prints how long it took
  // (and when it ended, to set beside the application's log).
  bool step(const std::string& name, const std::function<bool()>& done) {
    auto began = Clock::now();
    bool ok = waitFor(done, kStepBound);
    note(name, Clock::now() - began, ok ? "" : "  (gave up)");
    return ok;
  }
  void note(const std::string& name, Clock::duration took, const char* outcome = "") {
    char line[160];
    std::snprintf(line, sizeof line, "step %-34s %6.2f s  at %s%s\n", name.c_str(),
                  std::chrono::duration<double>(took).count(), wallClock().c_str(), outcome);
    std::fputs(line, stdout);
    std::fflush(stdout);
    steps += line;
  }
  // The time of day as the application's log writes it.
  static std::string wallClock() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    ::localtime_r(&ts.tv_sec, &local);
    char when[32];
    std::strftime(when, sizeof when, "%H:%M:%S", &local);
    return std::string(when) + "." + std::to_string(ts.tv_nsec / 1000000 + 1000).substr(1);
  }
  bool screenSays(const std::string& words, int x = 0, int y = 0, int w = kWidth, int h = kHeight,
                  bool darkOnLight = false) {
    return step("reads \"" + words + "\"", [&] {
          lastImage = user->capture(x, y, w, h);
          lastText = reader.read(lastImage, darkOnLight);
          // Word gaps are what OCR gets wrong most: compare without them.
          auto squeezed = [](std::string t) {
            std::erase(t, ' ');
            return t;
          };
          return squeezed(lastText).find(squeezed(words)) != std::string::npos;
    });
  }
  // The notch's top box no longer changes: its spring has come to rest. The header's mascot
  // moves for as long as the notch is open, so a change the size of the mascot's square in the
  // header's row is allowed; the island moving, or its content, changes far more.
  bool notchAtRest() {
    return step("notch at rest", [&] {
      auto before = user->capture(kWidth / 2 - 260, 0, 520, 360);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      auto after = user->capture(kWidth / 2 - 260, 0, 520, 360);
      int x0 = after.width, y0 = after.height, x1 = -1, y1 = -1;
      for (int y = 0; y < after.height; ++y)
        for (int x = 0; x < after.width; ++x)
          if (std::memcmp(before.at(x, y), after.at(x, y), 3) != 0) {
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
          }
      if (x1 < 0) return true;
      return x1 - x0 < kMascotSide && y1 - y0 < kMascotSide &&
             std::abs((y0 + y1) / 2 - kHeaderY) <= kMascotSide / 2;
    });
  }
  // Dark pixels in a box at the top centre of the screen: the notch.
  int notchInk(int halfWidth, int height) {
    auto image = user->capture(kWidth / 2 - halfWidth, 0, halfWidth * 2, height);
    int n = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        const std::uint8_t* p = image.at(x, y);
        n += p[0] < 60 && p[1] < 60 && p[2] < 60;
      }
    return n;
  }
  // The agent the application started, found among its children.
  std::vector<int> agentPids() {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, name, state, parent;
      if (!(stat >> pid >> name >> state >> parent)) continue;
      if (parent == std::to_string(app->pid()) && name.find("kestro-fake") != std::string::npos)
        out.push_back(std::stoi(pid));
    }
    return out;
  }
  static bool alive(int pid) { return ::kill(pid, 0) == 0; }
  // What went wrong: the steps, the text last read, the screen and what the application wrote.
  // Each failed run also keeps its own folder in the build tree (runs in parallel loops must not
  // overwrite each other): the steps, the region last read as it was captured, the whole screen
  // and the application's output.
  std::string details() {
    if (!user) return {};
    XUser::Image screen = user->capture();
    const fs::path binary = KESTRO_TEST_BINARY_DIR;
    writeImage(binary / "shipped-app-screen.ppm", screen);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path kept = binary / "shipped-app-failures" /
                    (std::string(test ? test->name() : "unknown") + "-" +
                     std::to_string(::getpid()) + "-" + startedAt);
    std::error_code error;
    fs::create_directories(kept, error);
    std::string all = output.get();
    writeImage(kept / "screen.ppm", screen);
    if (lastImage.width > 0) writeImage(kept / "last-read.ppm", lastImage);
    std::ofstream(kept / "steps.txt") << steps << "last read: " << lastText << "\n";
    std::ofstream(kept / "output.txt") << all;
    return "steps:\n" + steps + "last read: " + lastText + "\nkept in " + kept.string() +
           "\noutput:\n" + all;
  }
  static void writeImage(const fs::path& path, const XUser::Image& image) {
    std::ofstream out(path, std::ios::binary);
    out << "P6 " << image.width << " " << image.height << " 255\n";
    out.write(reinterpret_cast<const char*>(image.rgb.data()), std::streamsize(image.rgb.size()));
  }

  std::unique_ptr<XServer> server;
  std::unique_ptr<XUser> user;
  testing::TempDir home;
  ScreenReader reader{home.path};
  testing::LoopbackServer api;
  Output output;
  std::unique_ptr<Process> app;
  std::string lastText;
  XUser::Image lastImage;
  std::string steps;                    // the step lines so far
  std::string startedAt = wallClock();  // names this run's folder of evidence
};

TEST_F(ShippedApp, AskInTheNotchReadTheAnswerThenQuit) {
  plantSessionToken();
  plantIntroSeen();
  start();
  const int cx = kWidth / 2;
  const auto notchArea = [&](const std::string& words) { return screenSays(words, cx - 260, 40, 520, 320); };
  // Open: the notch spans the top edge well beyond the pill (which is 190 points wide).
  const auto isOpen = [&] { return notchInk(240, 36) > 12000; };
  const auto hoverOpen = [&] {
    user->moveTo(cx, 300);
    user->moveTo(cx, 20);
    return step("notch opens", isOpen) && notchAtRest();
  };
  // Typed keys go where the keyboard focus is: the click has to have been handled first.
  const auto focusField = [&] {
    user->click(cx + kFieldX, kComposerY);
    return step("field has the focus", [&] { return user->focusUnderPointer(); });
  };

  // The closed notch: a black island at the top centre.
  ASSERT_TRUE(step("closed notch drawn", [&] { return notchInk(150, 40) > 3000; })) << details();
  ASSERT_TRUE(step("stored session checked", [&] { return !api.requests().empty(); }));

  // Pointing at it opens it on the home screen; the header's second tab is the chat.
  ASSERT_TRUE(hoverOpen()) << details();
  user->click(cx + kChatTabX, kHeaderY);
  ASSERT_TRUE(notchArea("ask kestro anything")) << details();

  ASSERT_TRUE(focusField()) << details();
  user->type("What is the area of a circle?");
  ASSERT_TRUE(screenSays("what is the area", cx - 260, kComposerY - 24, 520, 48)) << details();
  user->press("Return");
  ASSERT_TRUE(notchArea("area of a circle is")) << details();

  // The same conversation in the chat window, opened from the notch.
  user->click(cx + kExpandX, kComposerY);
  ASSERT_TRUE(screenSays("area of a circle is", 0, 60, kWidth, kHeight - 60)) << details();

  // Escape closes the notch, opened again.
  ASSERT_TRUE(hoverOpen()) << details();
  user->click(cx + kChatTabX, kHeaderY);
  ASSERT_TRUE(notchArea("area of a circle is")) << details();
  ASSERT_TRUE(focusField()) << details();
  user->press("Escape");
  ASSERT_TRUE(step("notch closes", [&] { return !isOpen(); })) << details();

  // Quitting from the keyboard ends the application and its agent.
  std::vector<int> agents = agentPids();
  ASSERT_EQ(agents.size(), 1u) << details();
  user->press("q", {"Super_L"});
  auto quitAt = Clock::now();
  auto status = app->waitUntilExit(kStepBound);
  ASSERT_TRUE(status) << "still running long after quitting\n" << details();
  auto appGone = Clock::now() - quitAt;
  EXPECT_EQ(*status, ExitStatus{}) << details();
  EXPECT_TRUE(eventually([&] { return !alive(agents[0]); }, kStepBound))
      << "the agent outlived the application";
  auto agentGone = Clock::now() - quitAt;
  note("quit: application gone", appGone);
  note("quit: agent gone", agentGone);
  // The agent ends when its standard input closes with the application; its own shutdown (a
  // sanitized build here) is the rest.
  EXPECT_LT(agentGone - appGone, kStepBound);
  std::string all = output.get();
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
    EXPECT_EQ(all.find(report), std::string::npos) << all;
  expectCleanQuitForTheCompositor();
}

// Holding the push-to-talk chord with no audio device at all (no sound server runs under this
// X server), with the notch closed and with it open on the chat: the take ends in the
// microphone's failure sentence, never in silence.
TEST_F(ShippedApp, TheChordWithoutAMicrophoneSaysSo) {
  plantSessionToken();
  plantIntroSeen();
  start();
  const int cx = kWidth / 2;
  ASSERT_TRUE(step("closed notch drawn", [&] { return notchInk(150, 40) > 3000; })) << details();
  const auto holdTheChord = [&] {
    auto began = Clock::now();
    user->holdKeys({"Control_L", "Alt_L"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the student's hold
    user->releaseKeys({"Control_L", "Alt_L"});
    note("holds the chord", Clock::now() - began);
  };
  // The home card tells it, dark on light. Closed, the notch opens on it; open on the chat, the
  // notch turns to it.
  const auto cardSays = [&] { return screenSays("couldn't start the mic", cx - 160, 140, 320, 120, true); };
  user->moveTo(cx, 500);
  holdTheChord();
  ASSERT_TRUE(cardSays()) << details();
  ASSERT_TRUE(notchAtRest()) << details();
  user->click(cx + kChatTabX, kHeaderY);
  ASSERT_TRUE(screenSays("ask kestro anything", cx - 260, 40, 520, 320)) << details();
  holdTheChord();
  ASSERT_TRUE(cardSays()) << details();
}

// A first start: the cursor companion introduces the push-to-talk chord in its bubble, which
// holds the whole sentence.
TEST_F(ShippedApp, TheCompanionsIntroductionFitsItsBubble) {
  plantSessionToken();
  start();
  user->moveTo(300, 500);
  ASSERT_TRUE(screenSays("to ask me something", 200, 380, 700, 240)) << details();
  EXPECT_NE(lastText.find("hold control + option to ask me something"), std::string::npos) << details();
  // The quit keys reach the application through its open notch.
  user->moveTo(kWidth / 2, 300);
  user->moveTo(kWidth / 2, 20);
  ASSERT_TRUE(step("notch opens", [&] { return notchInk(240, 36) > 12000; })) << details();
  user->press("q", {"Super_L"});
  auto status = app->waitUntilExit(kStepBound);
  ASSERT_TRUE(status) << details();
  EXPECT_EQ(*status, ExitStatus{}) << details();
  expectCleanQuitForTheCompositor();
}

// No stored session: the notch opens on the sign-in view by itself, and the application still
// quits cleanly. (Signing in through the browser hand-off comes with the sample backend.)
TEST_F(ShippedApp, SignedOutShowsTheSignInView) {
  api.on("GET", "/auth/get-session", testing::Reply(401, {}, "{}"));
  start();
  const int cx = kWidth / 2;
  ASSERT_TRUE(screenSays("sign in with google", cx - 260, 0, 520, 240)) << details();
  user->moveTo(cx, 100);
  user->press("q", {"Super_L"});
  auto status = app->waitUntilExit(kStepBound);
  ASSERT_TRUE(status) << details();
  EXPECT_EQ(*status, ExitStatus{}) << details();
  expectCleanQuitForTheCompositor();
}

}  // namespace
}  // namespace kestro
