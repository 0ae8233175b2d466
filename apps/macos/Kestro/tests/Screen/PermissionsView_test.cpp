#include <gtest/gtest.h>

#include "Kestro/Screen/PermissionsView.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Input.h"

namespace kestro {
namespace {

using ui::ViewHost;

// The view in an open notch, with fake permissions the test flips.
class PermissionsViewTest : public ::testing::Test {
 protected:
  VirtualScheduler main;
  ScopedMainQueue scope{main};
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  AppSettings settings{defaults.get()};
  std::shared_ptr<NotchViewModel> vm;
  std::shared_ptr<Updater> updater = std::make_shared<Updater>();
  std::unique_ptr<ViewHost> host;
  CaptureAuthorization microphone = CaptureAuthorization::granted;
  bool screen = false;
  std::vector<std::function<void(bool)>> requests;
  std::vector<std::string> opened;
  int guides = 0;

  void SetUp() override {
    ui::ensureApplication();
    PermissionsServices::shared() = {
        [this] { return microphone; }, [this](std::function<void(bool)> answer) { requests.push_back(answer); },
        [this] { return screen; },
        [this](const std::string& anchor) {
          opened.push_back(anchor);
          return true;
        },
        [this] { ++guides; }};
    vm = std::make_shared<NotchViewModel>(settings, &main, NotchOpenFeedback{[] {}, [] {}});
  }
  void TearDown() override {
    host.reset();
    PermissionsServices::shared() = {};
    main.runUntilIdle();
  }
  void show() {
    vm->asksPermissions = true;
    vm->open();
    host = std::make_unique<ViewHost>(
        [this] {
          return vm->asksPermissions.get() ? PermissionsView(16).environmentObject(vm).environmentObject(updater)
                                           : ui::text("usual");
        },
        ui::hostOptions(main));
    host->setSize({460, 200});
    settle(0.05);
  }
  void settle(double s = 0.5) {
    main.advance(seconds(s));
    host->update();
  }
  void click(const std::string& id) {
    auto e = host->findByIdentifier(id);
    ASSERT_TRUE(e) << id << "\n" << host->dump();
    host->click(*e);
    settle(0.05);
  }
  std::string title() {
    for (const char* t : {"This lets me hear your voice.", "This lets me see what you circle."})
      if (host->findByText(t)) return t;
    return "";
  }
  bool lit(int dot) {
    QImage img = testing::paintHost(*host, 1);
    auto e = host->findByIdentifier("stepDot" + std::to_string(dot));
    if (!e) return false;
    QRgb p = img.pixel(int(e->frame.midX()), int(e->frame.midY()));
    return qBlue(p) > 200 && qRed(p) > 120 && qAlpha(p) > 200;
  }
};

TEST_F(PermissionsViewTest, OpensOnTheFirstMissingStep) {
  struct Case {
    CaptureAuthorization mic;
    bool screen;
    std::string title;
    int litDot;
  } cases[] = {
      {CaptureAuthorization::granted, false, "This lets me see what you circle.", 1},
      {CaptureAuthorization::undetermined, false, "This lets me hear your voice.", 0},
      {CaptureAuthorization::denied, true, "This lets me hear your voice.", 0},
  };
  for (const Case& c : cases) {
    microphone = c.mic;
    screen = c.screen;
    show();
    EXPECT_EQ(title(), c.title);
    EXPECT_TRUE(lit(c.litDot)) << c.title;
    EXPECT_FALSE(lit(1 - c.litDot)) << c.title;
    EXPECT_TRUE(vm->asksPermissions.get());
  }
}

TEST_F(PermissionsViewTest, BothGrantedFinishesAtTheFirstPoll) {
  screen = true;
  show();
  EXPECT_TRUE(vm->asksPermissions.get());
  settle(1);
  EXPECT_FALSE(vm->asksPermissions.get());
  EXPECT_TRUE(vm->isOpen.get()) << "the notch stays open with its usual content";
}

TEST_F(PermissionsViewTest, MicrophonePromptThenSettingsAfterARefusal) {
  microphone = CaptureAuthorization::undetermined;
  show();
  click("grant");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(host->findByText("Waiting for permission…"));
  EXPECT_EQ(host->tooltipAt(host->findByIdentifier("grant")->center()), "Open System Settings again");
  // Refused: the view keeps waiting, and the next click opens the settings.
  microphone = CaptureAuthorization::denied;
  requests[0](false);
  settle(2);
  EXPECT_TRUE(host->findByText("Waiting for permission…"));
  click("grant");
  EXPECT_EQ(opened, (std::vector<std::string>{"Privacy_Microphone"}));
  // Allowed in the settings: the next poll moves to screen recording.
  microphone = CaptureAuthorization::granted;
  settle(1);
  EXPECT_EQ(title(), "This lets me see what you circle.");
  EXPECT_TRUE(host->findByText("Grant Screen Recording")) << "no longer waiting";
}

TEST_F(PermissionsViewTest, MicrophoneAllowedInThePromptFinishesWhenScreenIsAllowed) {
  microphone = CaptureAuthorization::undetermined;
  screen = true;
  show();
  click("grant");
  microphone = CaptureAuthorization::granted;
  requests.at(0)(true);
  main.runUntilIdle();
  EXPECT_FALSE(vm->asksPermissions.get());
}

TEST_F(PermissionsViewTest, ScreenRecordingStartsTheGuideAndNoticesTheGrant) {
  show();
  click("grant");
  EXPECT_EQ(guides, 1);
  settle(3);
  EXPECT_TRUE(vm->asksPermissions.get());
  screen = true;
  // Becoming active checks at once.
  ui::monitors::postApplicationBecameActive();
  main.runUntilIdle();
  EXPECT_FALSE(vm->asksPermissions.get());
}

TEST_F(PermissionsViewTest, SkipAndClose) {
  struct Case {
    CaptureAuthorization mic;
    bool screen;
    const char* action;
    bool asks, open;
    std::string title;
  } cases[] = {
      {CaptureAuthorization::undetermined, false, "skip", true, true, "This lets me see what you circle."},
      {CaptureAuthorization::undetermined, true, "skip", false, true, ""},
      {CaptureAuthorization::granted, false, "skip", false, true, ""},
      {CaptureAuthorization::undetermined, false, "permissionsClose", false, false, ""},
  };
  for (const Case& c : cases) {
    microphone = c.mic;
    screen = c.screen;
    show();
    click(c.action);
    EXPECT_EQ(vm->asksPermissions.get(), c.asks) << c.action << c.screen;
    EXPECT_EQ(vm->isOpen.get(), c.open) << c.action << c.screen;
    if (c.asks) {
      EXPECT_EQ(title(), c.title);
    }
  }
  EXPECT_EQ(requests.size(), 0u) << "skipping asks nothing";
}

TEST_F(PermissionsViewTest, SkipIsUnderlined) {
  show();
  auto word = host->findByText("Skip");
  ASSERT_TRUE(word);
  QImage img = testing::paintHost(*host, 1);
  const ui::Rect f = word->frame;
  auto lit = [&](int x, int y) { return qAlpha(img.pixel(x, y)) > 60; };
  // A row below the letters' middle that is lit from the first inked column to the last.
  int left = int(f.maxX()), right = int(f.minX());
  for (int y = int(f.minY()); y < int(f.maxY()); ++y)
    for (int x = int(f.minX()); x < int(f.maxX()); ++x)
      if (lit(x, y)) left = std::min(left, x), right = std::max(right, x);
  ASSERT_LT(left, right);
  int fullRows = 0;
  for (int y = int(f.midY()); y < int(f.maxY()) + 2; ++y) {
    int n = 0;
    for (int x = left; x <= right; ++x) n += lit(x, y);
    fullRows += n >= (right - left + 1) * 9 / 10;
  }
  EXPECT_GE(fullRows, 1) << "a solid line under the word";
  EXPECT_LE(fullRows, 2);
}

TEST_F(PermissionsViewTest, UpdateCheckGreyedOutWhileTheUpdaterCannotCheck) {
  show();
  updater->canCheckForUpdates = false;
  click("permissionsMenu");
  auto item = host->findByIdentifier("checkForUpdates");
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->enabled);
}

TEST_F(PermissionsViewTest, BothStepsAsPictures) {
  microphone = CaptureAuthorization::undetermined;
  show();
  testing::savePNG(*host, "permissions-microphone", ui::Color::black());
  click("skip");
  settle(1);
  EXPECT_EQ(title(), "This lets me see what you circle.");
  testing::savePNG(*host, "permissions-screen-recording", ui::Color::black());
}

}  // namespace
}  // namespace kestro
