#include <gtest/gtest.h>

#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Kestro/Account/AuthStore.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/MemorySecretStore.h"
#include "Platform/UI/WebAuthSession.h"
#include "Platform/UI/Workspace.h"
#include <nlohmann/json.hpp>

namespace kestro {
namespace {

using testing::LoopbackServer;
using testing::MemorySecretStore;
using testing::Reply;

TEST(AuthStore, SessionTokenAccountFollowsHostAndExplicitPort) {
  EXPECT_EQ(sessionTokenAccount("https://api.example.com"), "sessionToken.api.example.com");
  EXPECT_EQ(sessionTokenAccount("http://127.0.0.1:8080/"), "sessionToken.127.0.0.1:8080");
  EXPECT_EQ(sessionTokenAccount("https://api.example.com:443"), "sessionToken.api.example.com:443");
  EXPECT_EQ(sessionTokenAccount("localhost"), "sessionToken.api");
}

TEST(AuthStore, KeychainWriteReplacesAndDeleteIsHarmlessTwice) {
  MemorySecretStore secrets;
  keychainWrite("one", "acct", secrets);
  keychainWrite("two", "acct", secrets);
  EXPECT_EQ(keychainRead("acct", secrets), "two");
  EXPECT_EQ(keychainRead("other", secrets), std::nullopt);
  keychainDelete("acct", secrets);
  keychainDelete("acct", secrets);
  EXPECT_EQ(keychainRead("acct", secrets), std::nullopt);
}

struct Fixture {
  VirtualScheduler main;
  MemorySecretStore secrets;
  std::shared_ptr<HttpClient> http = HttpClient::create();
  AuthStore::Options options(const std::string& base) {
    AuthStore::Options o;
    o.secrets = &secrets;
    o.http = http.get();
    o.main = &main;
    o.apiBase = [base] { return base; };
    o.account = "sessionToken.test";
    return o;
  }
};

TEST(AuthStore, RestoreWithoutTokenSignsOutAtOnce) {
  Fixture f;
  AuthStore auth(f.options("http://127.0.0.1:9/"));
  EXPECT_EQ(auth.state->kind, AuthStore::State::Kind::loading);
  auth.restore();
  EXPECT_EQ(auth.state.get(), AuthStore::State::signedOut());
}

TEST(AuthStore, RestoreOutcomesOfTheSessionCheck) {
  struct Case {
    const char* name;
    Reply reply;
    AuthStore::State::Kind expected;
    bool tokenKept;
  };
  const Case cases[] = {
      {"accepted",
       Reply(200, {{"Content-Type", "application/json"}},
             R"({"user":{"id":"u1","name":"Ada","email":"ada@example.com","image":null,"role":"student"}})"),
       AuthStore::State::Kind::signedIn, true},
      {"refused", Reply(401, {}, "{}"), AuthStore::State::Kind::signedOut, false},
      {"no user", Reply(200, {}, R"({"session":{}})"), AuthStore::State::Kind::signedOut, false},
      {"not json", Reply(200, {}, "<html>"), AuthStore::State::Kind::signedOut, false},
      {"server error", Reply(500, {}, "{}"), AuthStore::State::Kind::signedOut, false},
      {"null user", Reply(200, {}, R"({"user":null})"), AuthStore::State::Kind::signedOut, false},
      {"no email", Reply(200, {}, R"({"user":{"id":"u1","name":"Ada"}})"), AuthStore::State::Kind::signedOut, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    LoopbackServer server;
    server.on("GET", "/auth/get-session", c.reply);
    keychainWrite("tok-123", "sessionToken.test", f.secrets);
    AuthStore auth(f.options(server.url("/")));
    auth.restore();
    ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return auth.state->kind != AuthStore::State::Kind::loading; }))
        << c.name;
    EXPECT_EQ(auth.state->kind, c.expected) << c.name;
    EXPECT_EQ(keychainRead("sessionToken.test", f.secrets).has_value(), c.tokenKept) << c.name;
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-123") << c.name;
    if (c.expected == AuthStore::State::Kind::signedIn) {
      EXPECT_EQ(auth.state->user->name, "Ada");
      EXPECT_EQ(auth.state->user->image, std::nullopt);
    }
  }
}

TEST(AuthStore, UnreachableServerKeepsTheTokenAndSaysSo) {
  Fixture f;
  int port;
  {
    LoopbackServer gone;
    port = gone.port();
  }
  keychainWrite("tok", "sessionToken.test", f.secrets);
  AuthStore auth(f.options("http://127.0.0.1:" + std::to_string(port) + "/"));
  auth.restore();
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return auth.state->kind != AuthStore::State::Kind::loading; }));
  EXPECT_EQ(auth.state.get(), AuthStore::State::signedOut());
  EXPECT_EQ(auth.errorMessage.get(), std::string(AuthStore::kUnreachable));
  EXPECT_EQ(keychainRead("sessionToken.test", f.secrets), "tok");
}

// A store may go while its session check is still out. Its reply, even the cancelled one the
// client hands on when it shuts down, must never reach the store's queue, which need not
// outlive the store.
TEST(AuthStore, ACheckStillOutWhenTheStoreGoesPostsNothingToItsQueue) {
  using namespace std::chrono_literals;
  LoopbackServer server;
  server.on("GET", "/auth/get-session", Reply(200, {}, "{}", 2s));
  Fixture f;
  keychainWrite("tok", "sessionToken.test", f.secrets);
  auto auth = std::make_unique<AuthStore>(f.options(server.url("/")));
  auth->restore();
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  auth.reset();
  f.http.reset();  // ends the check in flight
  std::this_thread::sleep_for(100ms);  // time for a reply handed to the shared pool to hop on
  EXPECT_EQ(f.main.pendingCount(), 0u);
}

constexpr const char* kUser = R"({"user":{"id":"u1","name":"Ada Lovelace","email":"ada@example.com"},"x":1})";

struct SignInFixture : Fixture {
  LoopbackServer server;
  testing::TempDir dir;
  std::vector<std::string> opened;
  std::unique_ptr<AuthStore> auth;
  std::string socket() const { return (dir.path / "auth.sock").string(); }

  SignInFixture() {
    server.on("POST", "/auth/sign-in/social", Reply(200, {}, R"({"url":"https://accounts.example.com/o?x=1&y=2"})"));
    server.on("GET", "/auth/get-session", Reply(200, {}, kUser));
    ui::setURLOpener([this](const std::string& u) {
      opened.push_back(u);
      return true;
    });
    auto o = options(server.url("/"));
    o.callbackSocket = socket();
    o.registerLinkHandler = false;
    auth = std::make_unique<AuthStore>(o);
  }
  ~SignInFixture() { ui::setURLOpener({}); }

  void press(AuthStore::Provider p) {
    auth->pendingProvider = p;
    auth->errorMessage = std::nullopt;
    auth->signIn(p);
    ASSERT_TRUE(testing::pumpUntil(main, [&] { return !opened.empty() || !auth->pendingProvider.get(); }));
  }
};

TEST(AuthStore, WebSignInEndToEndThroughTheCallbackSocket) {
  SignInFixture f;
  f.press(AuthStore::Provider::google);
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], f.server.url("/auth/expo-authorization-proxy?authorizationURL=https%3A%2F%2Faccounts.example.com"
                                      "%2Fo%3Fx%3D1%26y%3D2"));
  auto social = f.server.requests().front();
  EXPECT_EQ(social.header("expo-origin"), "kestro://");
  EXPECT_EQ(social.header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(social.body),
            (nlohmann::json{{"provider", "google"}, {"callbackURL", "kestro://mac-auth"}, {"errorCallbackURL", "kestro://mac-auth"}}));

  EXPECT_EQ(ui::forwardAuthCallback("kestro://mac-auth?cookie=__Secure-kestro.session_token%3Dtok-9%3B%20Path%3D%2F", f.socket()), 0);
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return f.auth->state->kind == AuthStore::State::Kind::signedIn; }))
      << f.auth->errorMessage.get().value_or("") << " pending " << f.auth->pendingProvider.get().has_value() << " "
      << keychainRead("sessionToken.test", f.secrets).value_or("none");
  EXPECT_EQ(f.auth->state->user->firstName(), "Ada");
  EXPECT_EQ(f.auth->pendingProvider.get(), std::nullopt);
  EXPECT_EQ(keychainRead("sessionToken.test", f.secrets), "tok-9");
  EXPECT_EQ(f.server.requests().back().header("Authorization"), "Bearer tok-9");
  // Once the attempt is over nobody listens: a later callback is not taken.
  EXPECT_EQ(ui::forwardAuthCallback("kestro://mac-auth?cookie=kestro.session_token%3Dother", f.socket()), 1);
  EXPECT_EQ(keychainRead("sessionToken.test", f.secrets), "tok-9");

  f.auth->signOut();
  EXPECT_EQ(f.auth->state.get(), AuthStore::State::signedOut());
  EXPECT_EQ(keychainRead("sessionToken.test", f.secrets), std::nullopt);
  ASSERT_TRUE(f.server.waitForRequests(3, std::chrono::seconds(10)));
  auto out = f.server.requests().back();
  EXPECT_EQ(out.path, "/auth/sign-out");
  EXPECT_EQ(out.header("Authorization"), "Bearer tok-9");
  EXPECT_EQ(out.body, "{}");
}

TEST(AuthStore, SignInFailuresAndTheTimeLimit) {
  {
    SignInFixture f;  // the callback holds no session cookie
    f.press(AuthStore::Provider::apple);
    EXPECT_EQ(ui::forwardAuthCallback("kestro://mac-auth?error=denied", f.socket()), 0);
    ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return !f.auth->pendingProvider.get(); }));
    EXPECT_EQ(f.auth->errorMessage.get(), std::string(AuthStore::kUnfinished));
    EXPECT_EQ(f.auth->state->kind, AuthStore::State::Kind::loading);
  }
  {
    SignInFixture f;  // nobody calls back: after five minutes the attempt ends quietly
    f.press(AuthStore::Provider::google);
    f.main.advance(seconds(5 * 60 + 1));
    EXPECT_EQ(f.auth->pendingProvider.get(), std::nullopt);
    EXPECT_EQ(f.auth->errorMessage.get(), std::nullopt);
    EXPECT_EQ(ui::forwardAuthCallback("kestro://mac-auth?cookie=kestro.session_token%3Dlate", f.socket()), 1);
  }
  {
    SignInFixture f;  // the browser cannot be opened
    ui::setURLOpener([](const std::string&) { return false; });
    f.press(AuthStore::Provider::google);
    EXPECT_EQ(f.auth->errorMessage.get(), std::string(AuthStore::kCannotOpen));
    EXPECT_EQ(f.auth->pendingProvider.get(), std::nullopt);
  }
  {
    SignInFixture f;  // the authorization request fails
    f.server.on("POST", "/auth/sign-in/social", Reply(200, {}, R"({"url":42})"));
    f.press(AuthStore::Provider::google);
    EXPECT_TRUE(f.opened.empty());
    EXPECT_EQ(f.auth->errorMessage.get(), std::string(AuthStore::kUnreachable));
  }
}

TEST(AuthStore, SecretBytesThatAreNotTextReadAsNoToken) {
  MemorySecretStore secrets;
  (void)secrets.add("com.kestro.mac", "acct", std::string("\xff\xfe", 2));
  EXPECT_EQ(keychainRead("acct", secrets), std::nullopt);
  EXPECT_EQ(keychainQuery("acct"), (KeychainQuery{"com.kestro.mac", "acct"}));
}

using testing::ScopedEnvironment;

// Runs `argv` (no shell) with this process's environment; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr const char* kCallback = "kestro://mac-auth?cookie=kestro.session_token%3Dtok-desktop";

// The Exec line is quoted only for a reserved character, escaped inside the quotes and then as
// a string value.
TEST(AuthStore, TheDesktopEntryQuotesTheProgramOnlyWhereTheRulesRequire) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/lib/kestro/kestro", "/usr/lib/kestro/kestro %u"},
      {"/opt/a=b,c+d@e/kestro", "/opt/a=b,c+d@e/kestro %u"},
      {"/opt/100%/kestro", "/opt/100%%/kestro %u"},
      {"/opt/My Apps/kestro", "\"/opt/My Apps/kestro\" %u"},
      {"/opt/it's/kestro", "\"/opt/it's/kestro\" %u"},
      {"/opt/$HOME/kestro", "\"/opt/\\\\$HOME/kestro\" %u"},
      {"/opt/a\"b/kestro", "\"/opt/a\\\\\"b/kestro\" %u"},
      {"/opt/a\\b/kestro", "\"/opt/a\\\\\\\\b/kestro\" %u"},
      {"/opt/a`b/kestro", "\"/opt/a\\\\`b/kestro\" %u"},
      {"/opt/tab\there/kestro", "\"/opt/tab\\there/kestro\" %u"},
      {"/opt/(x)/kestro", "\"/opt/(x)/kestro\" %u"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::desktopExecLine(c.path), c.exec) << c.path;
}

// The browser hands the application's link to the desktop, which starts a second copy of the
// application with it; that copy forwards it over the runtime folder's socket. Through gio (as
// desktop environments do) and through xdg-open on its own (a bare window manager, where it reads
// the desktop entry itself and splits Exec on white space), from a program path with and without
// a space.
TEST(AuthStore, TheDesktopHandsTheCallbackToTheWaitingCopy) {
  struct Launcher {
    const char* name;
    std::vector<std::string> argv;
  };
  const Launcher launchers[] = {{"gio open", {"/usr/bin/gio", "open", kCallback}},
                                {"xdg-open, generic", {"/usr/bin/xdg-open", kCallback}}};
  for (const auto& launcher : launchers) {
    if (::access(launcher.argv[0].c_str(), X_OK) != 0) {
      ADD_FAILURE() << launcher.argv[0] << " is not installed (scripts/install-deps)";
      continue;
    }
    for (const char* folder : {"bin", "Kestro Builds"}) {
      SCOPED_TRACE(std::string(launcher.name) + ", program in \"" + folder + "\"");
      testing::TempDir xdg;
      for (const char* d : {"data", "config", "runtime"}) std::filesystem::create_directory(xdg.path / d);
      ::chmod((xdg.path / "runtime").c_str(), 0700);
      std::filesystem::path program = xdg.path / folder / "kestro";
      std::filesystem::create_directory(program.parent_path());
      std::filesystem::create_symlink(KESTRO_APP_PATH, program);
      ScopedEnvironment env;
      env.set("XDG_DATA_HOME", (xdg.path / "data").string());
      env.set("XDG_CONFIG_HOME", (xdg.path / "config").string());
      env.set("XDG_RUNTIME_DIR", (xdg.path / "runtime").string());
      env.set("XDG_DATA_DIRS", (xdg.path / "data").string());  // no handler of the system's answers
      env.set("XDG_CONFIG_DIRS", (xdg.path / "config").string());
      // xdg-open takes the desktop from these; with none it works on its own.
      env.unset("XDG_CURRENT_DESKTOP");
      env.unset("DESKTOP_SESSION");
      env.unset("KDE_FULL_SESSION");
      env.unset("GNOME_DESKTOP_SESSION_ID");
      env.set("DE", "generic");
      env.set("DISPLAY", ":0");  // it looks for a handler only with a display; none is used
      env.set("BROWSER", "/bin/false");
      ASSERT_TRUE(ui::registerSchemeHandler("kestro", program));

      SignInFixture f;
      auto o = f.options(f.server.url("/"));
      o.registerLinkHandler = false;  // registered above for the application, not this test binary
      f.auth = std::make_unique<AuthStore>(o);
      ui::setURLOpener([&](const std::string& u) {
        f.opened.push_back(u);
        return true;
      });
      f.press(AuthStore::Provider::google);
      ASSERT_EQ(f.opened.size(), 1u);
      EXPECT_EQ(run(launcher.argv), 0);
      ASSERT_TRUE(testing::pumpUntil(
          f.main, [&] { return f.auth->state->kind == AuthStore::State::Kind::signedIn; }, std::chrono::seconds(60)));
      EXPECT_EQ(keychainRead("sessionToken.test", f.secrets), "tok-desktop");
    }
  }
}

TEST(AuthStore, ACallbackFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a copy as another user needs root";
  constexpr uid_t kOther = 65534;  // nobody
  // A checkout under a private folder (mktemp -d makes them 0700) keeps the other user from
  // the built application itself, which is not what this test is about.
  pid_t probe = ::fork();
  if (probe == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
    ::_exit(::access(KESTRO_APP_PATH, X_OK) == 0 ? 0 : 1);
  }
  int probed = 0;
  ASSERT_EQ(::waitpid(probe, &probed, 0), probe);
  if (WIFEXITED(probed) && WEXITSTATUS(probed) == 1) {
    GTEST_SKIP() << "the other user cannot reach " << KESTRO_APP_PATH;
  }
  SignInFixture f;
  // The other user's runtime folder holds the socket, and the socket lets anyone connect: only
  // the peer check stands between that user and the sign-in.
  testing::TempDir home;
  std::filesystem::path runtime = home.path / "com.kestro.mac";
  std::filesystem::create_directory(runtime);
  ASSERT_EQ(::chmod(home.path.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.path.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), kOther, kOther), 0);
  auto o = f.options(f.server.url("/"));
  o.callbackSocket = (runtime / "auth.sock").string();
  o.registerLinkHandler = false;
  f.auth = std::make_unique<AuthStore>(o);
  f.press(AuthStore::Provider::google);
  ASSERT_EQ(f.opened.size(), 1u);
  ASSERT_EQ(::chmod(o.callbackSocket.c_str(), 0777), 0);

  LogCapture log;
  std::string runtimeVariable = "XDG_RUNTIME_DIR=" + home.path.string();
  std::string homeVariable = "HOME=" + home.path.string();
  const char* envp[] = {runtimeVariable.c_str(), homeVariable.c_str(), "ASAN_OPTIONS=detect_leaks=0", nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe between fork and exec.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(90);
    ::execle(KESTRO_APP_PATH, KESTRO_APP_PATH, "kestro://mac-auth?cookie=kestro.session_token%3Dtok-other", nullptr,
             const_cast<char* const*>(envp));
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user's copy did not reach the socket";
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return log.text().find("another user") != std::string::npos; }));
  EXPECT_EQ(f.auth->pendingProvider.get(), AuthStore::Provider::google) << "the attempt goes on";
  EXPECT_EQ(keychainRead("sessionToken.test", f.secrets), std::nullopt);

  // Our own user's callback is still taken.
  EXPECT_EQ(ui::forwardAuthCallback("kestro://mac-auth?cookie=kestro.session_token%3Dtok-ours", o.callbackSocket), 0);
  ASSERT_TRUE(testing::pumpUntil(f.main, [&] { return f.auth->state->kind == AuthStore::State::Kind::signedIn; }));
  EXPECT_EQ(keychainRead("sessionToken.test", f.secrets), "tok-ours");
}

}  // namespace
}  // namespace kestro
