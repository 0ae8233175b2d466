#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Kestro/Shell/Updater.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

struct FakeFramework final : SoftwareUpdater {
  struct Record {
    bool started = false;
    bool automatic = true;
    int checks = 0;
    UpdaterDelegate* delegate = nullptr;
    UserDriverDelegate* driver = nullptr;
  };
  explicit FakeFramework(Record& r) : record(r) {}
  void start(UpdaterDelegate* d, UserDriverDelegate* u) override {
    record.started = true;
    record.delegate = d;
    record.driver = u;
  }
  bool automaticallyChecksForUpdates() const override { return record.automatic; }
  void setAutomaticallyChecksForUpdates(bool on) override { record.automatic = on; }
  Publisher<bool> canCheckForUpdates() const override { return canCheck->publisher(); }
  void checkForUpdates() override { ++record.checks; }

  Record& record;
  std::shared_ptr<CurrentValueSubject<bool>> canCheck =
      std::make_shared<CurrentValueSubject<bool>>(true);
};

class UpdaterTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  Bundle bundle;
  std::set<std::string> environment;
  FakeFramework::Record record;
  std::shared_ptr<CurrentValueSubject<bool>> canCheck;

  void SetUp() override { bundle.info["CFBundleShortVersionString"] = "1.10"; }
  std::unique_ptr<Updater> make() {
    auto framework = std::make_unique<FakeFramework>(record);
    canCheck = framework->canCheck;
    Updater::Services s;
    s.framework = std::move(framework);
    s.defaults = defaults.get();
    s.bundle = &bundle;
    s.main = &main;
    s.hasEnvironment = [this](const char* name) { return environment.count(name) > 0; };
    return std::make_unique<Updater>(std::move(s));
  }
};

TEST_F(UpdaterTest, InstalledNoticeFollowsTheLastLaunchedVersion) {
  struct Case {
    std::optional<std::string> previous;
    bool forceToast;
    std::optional<std::string> announced;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},  // first launch
      {"1.9", false, "1.10"},
      {"1.10", false, std::nullopt},
      {"2.0", false, std::nullopt},  // a downgrade
      {"1.10.0", false, std::nullopt},
      {std::nullopt, true, "1.10"},
      {"1.10", true, "1.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous.value_or("none") + (c.forceToast ? " forced" : ""));
    defaults = UserDefaults::inMemory();
    if (c.previous) defaults->setString("lastLaunchedVersion", *c.previous);
    environment.clear();
    if (c.forceToast) environment.insert("KESTRO_UPDATE_TOAST");
    auto updater = make();
    EXPECT_EQ(updater->announcedVersion.get(), c.announced);
    EXPECT_EQ(defaults->string("lastLaunchedVersion"), "1.10");
  }

  // Without a short version nothing is announced or recorded.
  bundle.info.clear();
  defaults = UserDefaults::inMemory();
  defaults->setString("lastLaunchedVersion", "0.1");
  EXPECT_EQ(make()->announcedVersion.get(), std::nullopt);
  EXPECT_EQ(defaults->string("lastLaunchedVersion"), "0.1");
}

TEST_F(UpdaterTest, VersionsCompareNumerically) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {{"1.9", "1.10", -1},    {"1.10", "1.10", 0},  {"2.0", "1.10", 1},
                        {"1.02", "1.2", 0},     {"1.2", "1.2.1", -1}, {"10", "9", 1},
                        {"1.0b2", "1.0b10", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(Updater::compareVersions(c.a, c.b), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(Updater::compareVersions(c.b, c.a), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST_F(UpdaterTest, ReadyNoticeWinsAndDismissalRevealsTheInstalledOne) {
  defaults->setString("lastLaunchedVersion", "1.9");
  environment.insert("KESTRO_UPDATE_READY");
  auto updater = make();
  EXPECT_EQ(updater->notice(), UpdateNotice::ready("9.9.9"));
  EXPECT_FALSE(updater->installNow);
  updater->dismissNotice();
  EXPECT_EQ(updater->notice(), UpdateNotice::installed("1.10"));
  updater->dismissNotice();
  EXPECT_EQ(updater->notice(), std::nullopt);
}

TEST_F(UpdaterTest, PendingInstallReportsArriveOnTheMainQueue) {
  auto updater = make();
  ASSERT_TRUE(record.started);
  EXPECT_EQ(record.delegate, updater.get());
  EXPECT_TRUE(record.driver->supportsGentleScheduledUpdateReminders());

  int firstInstalls = 0, secondInstalls = 0;
  EXPECT_TRUE(record.delegate->willInstallUpdateOnQuit({"2.0"}, [&] { ++firstInstalls; }));
  EXPECT_EQ(updater->readyVersion.get(), std::nullopt);  // not before the main queue runs
  main.runUntilIdle();
  EXPECT_EQ(updater->notice(), UpdateNotice::ready("2.0"));

  EXPECT_TRUE(record.delegate->willInstallUpdateOnQuit({"2.1"}, [&] { ++secondInstalls; }));
  main.runUntilIdle();
  EXPECT_EQ(updater->readyVersion.get(), "2.1");
  updater->dismissNotice();
  ASSERT_TRUE(updater->installNow);  // dismissal keeps the install action
  updater->installNow();
  EXPECT_EQ(firstInstalls, 0);
  EXPECT_EQ(secondInstalls, 1);
}

TEST_F(UpdaterTest, FlagsMirrorTheFramework) {
  record.automatic = true;
  auto updater = make();
  EXPECT_TRUE(updater->automaticallyChecks.get());
  EXPECT_FALSE(updater->canCheckForUpdates.get());  // first value not delivered yet
  main.runUntilIdle();
  EXPECT_TRUE(updater->canCheckForUpdates.get());
  canCheck->send(false);
  main.runUntilIdle();
  EXPECT_FALSE(updater->canCheckForUpdates.get());

  updater->automaticallyChecks = false;
  EXPECT_FALSE(record.automatic);
  updater->checkForUpdates();
  updater->controller->checkForUpdates();
  EXPECT_EQ(record.checks, 2);
}

TEST_F(UpdaterTest, WithoutAFeedNothingCanBeChecked) {
  Updater::Services s;
  s.defaults = defaults.get();
  s.bundle = &bundle;
  s.main = &main;
  s.hasEnvironment = [](const char*) { return false; };
  Updater updater(std::move(s));
  main.runUntilIdle();
  EXPECT_FALSE(updater.canCheckForUpdates.get());
  EXPECT_FALSE(updater.automaticallyChecks.get());
  updater.automaticallyChecks = true;
  updater.checkForUpdates();  // logs only
  EXPECT_TRUE(Updater(Updater::Services{nullptr, defaults.get(), &bundle, &main,
                                        [](const char*) { return false; }})
                  .automaticallyChecks.get());
}

}  // namespace
}  // namespace kestro
