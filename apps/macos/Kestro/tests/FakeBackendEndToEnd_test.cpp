#include <gtest/gtest.h>

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/StreakStore.h"
#include "Kestro/Account/SyncStore.h"
#include "Kestro/tests/FakeBackendProcess.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Platform/Foundation/HttpAsync.h"
#include "Platform/Testing/MemorySecretStore.h"
#include "Platform/UI/WebAuthSession.h"
#include "Platform/UI/Workspace.h"

namespace kestro {
namespace {

TEST(FakeBackendEndToEnd, SignInThroughTheProxyPageThenSeeTheSampleCourses) {
  testing::FakeBackendProcess backend;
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
  EXPECT_EQ(auth.state->user->image, backend.url("/pictures/sample.png"));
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
