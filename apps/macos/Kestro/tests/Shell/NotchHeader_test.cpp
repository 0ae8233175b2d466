// The notch header: tab switching, the settings button and how each tab state looks.

#include <filesystem>

#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/NotchHeader.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

using namespace ui;

class HeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    resources.resourcePath =
        std::filesystem::path(KESTRO_TEST_DATA_DIR).parent_path().parent_path() / "Resources";
    Bundle::replaceMain(&resources);
    vm = std::make_shared<NotchViewModel>(settings, &main, NotchOpenFeedback{[] {}, [] {}});
    host = std::make_unique<ViewHost>(
        [this] {
          return View(HeaderView{})
              .padding(6)
              .frame(360, 40)
              .background(color(Color::black()))
              .environmentObject(vm);
        },
        hostOptions(main));
    host->setSize({360, 40});
    settle();
  }
  void TearDown() override { Bundle::replaceMain(nullptr); }
  void settle() {
    main.runUntilIdle();
    host->update();
    main.advance(seconds(1.5));
    host->update();
  }
  // Centre of the button whose tooltip is `tip`.
  Point buttonAt(const std::string& tip) {
    for (const auto& e : host->elements())
      if (e.kind == "button" && host->tooltipAt(e.center()) == tip) return e.center();
    ADD_FAILURE() << "no button " << tip;
    return {};
  }
  void click(const std::string& tip) {
    Point p = buttonAt(tip);
    host->mouseDown(p);
    host->mouseUp(p);
    settle();
  }
  // Brightness at the left inner edge of a button's 28 x 20 (or 26 x 26) highlight.
  int highlight(const std::string& tip, double dx) {
    Point c = buttonAt(tip);
    return qRed(testing::paintHost(*host, 1).pixel(int(c.x - dx), int(c.y)));
  }

  Bundle resources;
  VirtualScheduler main;
  ScopedMainQueue scoped{main};
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  AppSettings settings{defaults.get()};
  std::shared_ptr<NotchViewModel> vm;
  std::unique_ptr<ViewHost> host;
};

TEST_F(HeaderTest, TabsSwitchAndTheSettingsButtonNeverTogglesBack) {
  EXPECT_EQ(vm->tab.get(), NotchTab::home);
  click("Chat");
  EXPECT_EQ(vm->tab.get(), NotchTab::chat);
  click("Chat");
  EXPECT_EQ(vm->tab.get(), NotchTab::chat);
  click("Settings");
  EXPECT_EQ(vm->tab.get(), NotchTab::settings);
  click("Settings");
  EXPECT_EQ(vm->tab.get(), NotchTab::settings) << "the settings button does not toggle";
  click("Home");
  EXPECT_EQ(vm->tab.get(), NotchTab::home);
}

TEST_F(HeaderTest, EachTabStateHighlightsOnlyItsOwnButton) {
  struct Case {
    NotchTab tab;
    const char* name;
    double mascotOpacity;
  } cases[] = {{NotchTab::home, "home", 1},
               {NotchTab::chat, "chat", 0.6},
               {NotchTab::settings, "settings", 0.6}};
  // Over black: the pill's white 0.09 gives 23; a current tab's white 0.16 on top gives 60.
  // The settings circle: white 0.22 gives 56 when current, white 0.09 gives 23 otherwise.
  for (const auto& c : cases) {
    vm->tab = c.tab;
    settle();
    EXPECT_NEAR(host->findByAccessibilityLabel("Home")->opacity, c.mascotOpacity, 0.01) << c.name;
    EXPECT_NEAR(highlight("Home", 12), c.tab == NotchTab::home ? 60 : 23, 3) << c.name;
    EXPECT_NEAR(highlight("Chat", 12), c.tab == NotchTab::chat ? 60 : 23, 3) << c.name;
    EXPECT_NEAR(highlight("Settings", 10), c.tab == NotchTab::settings ? 56 : 23, 3) << c.name;
    testing::savePNG(*host, std::string("header-") + c.name, Color::black());
  }
}

TEST_F(HeaderTest, TheHomeTabShowsTheAnimatedMascot) {
  auto mascot = host->findByAccessibilityLabel("Home");
  ASSERT_TRUE(mascot);
  EXPECT_TRUE(has(mascot->accessibilityTraits, AccessibilityTraits::Image));
  EXPECT_EQ(mascot->frame.size, (Size{20, 20}));
  EXPECT_TRUE(host->isAnimating()) << "the mascot always moves";
  // The tutor's palette: its light blue head fills the middle of the tab.
  const QImage img = testing::paintHost(*host, 1);
  const QRgb head = img.pixel(int(mascot->frame.midX()), int(mascot->frame.minY() + 5));
  EXPECT_GT(qBlue(head), 200);
  EXPECT_GT(qGreen(head), qRed(head));
  ASSERT_TRUE(host->renderPNG(testing::outputPath("header-mascot.png"), 4, Color::black()));
}

TEST_F(HeaderTest, RowLaysOutPillSpacerAndSettingsCircle) {
  Point home = buttonAt("Home"), chat = buttonAt("Chat"), gear = buttonAt("Settings");
  EXPECT_NEAR(chat.x - home.x, 28 + 2, 0.01) << "28-point tabs 2 points apart";
  EXPECT_NEAR(home.x, 6 + 3 + 14, 0.01) << "3 points of pill padding";
  EXPECT_NEAR(gear.x, 360 - 6 - 13, 0.01) << "the settings circle at the trailing end";
}

}  // namespace
}  // namespace kestro
