#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HarnessTestSupport.h"
#include "Kestro/AuthStore.h"
#include "Kestro/CourseStore.h"
#include "Kestro/ProfileStore.h"
#include "Kestro/StreakStore.h"
#include "Kestro/SyncStore.h"
#include "Platform/Foundation/HttpAsync.h"
#include "Platform/Testing/MemorySecretStore.h"
#include "Platform/UI/WebAuthSession.h"
#include "Platform/UI/Workspace.h"

namespace kestro {
namespace {

// kestro-fake-backend --sample on a free port, stopped with the fixture.
struct FakeBackend {
  pid_t pid = -1;
  int port = 0;
  FakeBackend() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execl(KESTRO_FAKE_BACKEND_PATH, KESTRO_FAKE_BACKEND_PATH, "--sample", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("listening on ", 0) == 0) port = std::stoi(line.substr(13));
  }
  ~FakeBackend() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST(FakeBackendEndToEnd, SignInThroughTheProxyPageThenSeeTheSampleCourses) {
  FakeBackend backend;
  ASSERT_GT(backend.port, 0);
  VirtualScheduler main;
  testing::MemorySecretStore secrets;
  testing::TempDir dir;
  std::string socket = (dir.path / "auth.sock").string();
  // The "browser": loads the proxy page and follows its one kestro:// link through the
  // forwarding role, as the desktop would.
  std::atomic<int> forwarded{-1};
  std::thread browser;
  ui::setURLOpener([&](const std::string& url) {
    browser = std::thread([url, socket, &forwarded] {
      HttpRequest r;
      r.url = url;
      auto page = fetch(r).get();
      auto at = page.body.find("href=\"kestro://");
      if (at == std::string::npos) return;
      std::string link = page.body.substr(at + 6, page.body.find('"', at + 6) - at - 6);
      EXPECT_NE(page.body.find("no real account is used"), std::string::npos);
      forwarded = ui::forwardAuthCallback(link, socket);
    });
    return true;
  });
  AuthStore::Options o;
  o.secrets = &secrets;
  o.main = &main;
  o.apiBase = [&] { return backend.url(); };
  o.account = "sessionToken.fake";
  o.callbackSocket = socket;
  o.registerLinkHandler = false;
  AuthStore auth(o);
  auth.pendingProvider = AuthStore::Provider::google;
  auth.signIn(AuthStore::Provider::google);
  bool signedIn = testing::pumpUntil(main, [&] { return auth.state->kind == AuthStore::State::Kind::signedIn; });
  if (browser.joinable()) browser.join();
  ui::setURLOpener({});
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(forwarded.load(), 0);
  EXPECT_EQ(auth.state->user->name, "Sample Student");
  auto token = keychainRead("sessionToken.fake", secrets);
  ASSERT_TRUE(token);

  SyncStore sync([&] { return keychainRead("sessionToken.fake", secrets); }, dir.path / "sync.sqlite",
                 [&] { return backend.url(); });
  CourseStore courses(&main);
  ProfileStore profile(ProfileStore::Options{&main, {}});
  courses.attach(sync.db());
  profile.attach(sync.db());
  sync.connect().get();
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return courses.courses().size() == 2 && profile.profile.get(); }));
  for (const auto& c : courses.courses()) EXPECT_NE(c.name.find("Sample"), std::string::npos) << c.name;
  profile.update(auth.state->user->id, [](ProfileStore::Profile& p) { p.country = "BE"; });
  // The edit goes up, and the backend's next checkpoint brings it back.
  ASSERT_TRUE(testing::pumpUntil(main, [&] {
    auto last = sync.db()->lastCheckpoint();
    return last && *last != "1";
  }, std::chrono::seconds(20)));
  main.runUntilIdle();
  EXPECT_EQ(profile.profile.get()->country, "BE");
  sync.disconnect(false).get();
}

}  // namespace
}  // namespace kestro
