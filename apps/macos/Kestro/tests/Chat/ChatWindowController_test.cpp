#include "Kestro/Chat/ChatWindowController.h"

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Kestro/tests/Chat/ChatViewsTestSupport.h"
#include "Platform/Testing/MemorySecretStore.h"
#include "Platform/UI/Window.h"

namespace kestro::testing {
namespace {

class ChatWindowTest : public ChatScreenTest {
 protected:
  void SetUp() override {
    ChatScreenTest::SetUp();
    UserDefaults::replaceStandard(defaults.get());
  }
  void TearDown() override { UserDefaults::replaceStandard(nullptr); }

  MemorySecretStore secrets;
  std::shared_ptr<AuthStore> auth = [this] {
    AuthStore::Options o;
    o.secrets = &secrets;
    o.main = &main;
    o.apiBase = [] { return std::string("http://127.0.0.1:9/"); };
    o.account = "sessionToken.test";
    return std::make_shared<AuthStore>(o);
  }();

  ui::View content() {
    return withEnvironment(ChatWindowView{}.body(), false).environmentObject(auth);
  }
  std::unique_ptr<ui::ViewHost> window(ui::Size size = {920, 720}) {
    return host([this] { return content(); }, size);
  }
};

TEST_F(ChatWindowTest, SidebarCollapsesAndRemembersIt) {
  {
    auto h = window();
    auto sidebar = h->findByIdentifier("sidebar");
    ASSERT_TRUE(sidebar);
    EXPECT_NEAR(sidebar->frame.width(), 240, 0.5);
    auto header = h->findByIdentifier("header");
    EXPECT_NEAR(header->frame.minX(), 241, 0.5) << "sidebar and divider";

    EXPECT_TRUE(h->keyDown({"s", ui::Modifiers::Control | ui::Modifiers::Command}));
    wait(*h, 1.5);
    EXPECT_TRUE(defaults->boolValue(ChatWindowView::kSidebarCollapsedKey, false));
    EXPECT_NEAR(h->findByIdentifier("header")->frame.minX(), 0, 0.5)
        << "the sidebar takes no width";
    // The header's icon clears the title-bar buttons and the toggle.
    bool iconAt122 = false;
    for (const auto& e : h->elements())
      if (e.kind == "appIcon" && std::abs(e.frame.minX() - 122) < 0.5) iconAt122 = true;
    EXPECT_TRUE(iconAt122);
    // Clicks where the sidebar was reach the chat, not the sidebar.
    EXPECT_FALSE(h->findByIdentifier("openSettings").has_value() &&
                 h->findByIdentifier("openSettings")->frame.maxX() > 1);
  }
  // A new window (as after a relaunch) starts collapsed.
  auto again = window();
  EXPECT_NEAR(again->findByIdentifier("header")->frame.minX(), 0, 0.5);
}

TEST_F(ChatWindowTest, SettingsScreenAndBack) {
  auto h = window();
  h->click(*h->findByIdentifier("openSettings"));
  wait(*h, 0.5);
  EXPECT_TRUE(h->findByIdentifier("back"));
  EXPECT_FALSE(h->findByIdentifier("sidebarToggle"));
  EXPECT_FALSE(h->keyDown({"s", ui::Modifiers::Control | ui::Modifiers::Command}))
      << "no toggle on the settings screen";
  EXPECT_TRUE(h->keyDown({"[", ui::Modifiers::Command}));
  wait(*h, 0.5);
  EXPECT_FALSE(h->findByIdentifier("back"));
  EXPECT_TRUE(h->findByIdentifier("sidebarToggle"));
}

TEST_F(ChatWindowTest, AccountRow) {
  auto h = window();
  EXPECT_EQ(h->findByIdentifier("accountName")->frame.width() > 0, true);
  EXPECT_FALSE(h->findByIdentifier("accountEmail"));
  auth->state.set(
      AuthStore::State::signedIn({"u1", "Ada Lovelace", "ada@example.org", "", "student"}));
  settle(*h);
  EXPECT_TRUE(hasText(*h, "Ada Lovelace"));
  EXPECT_TRUE(hasText(*h, "ada@example.org"));
}

TEST_F(ChatWindowTest, OneWindowShownAgainUnchanged) {
  ChatWindowController controller([this] { return content(); });
  EXPECT_EQ(controller.window(), nullptr);
  controller.show();
  ui::Window* first = controller.window();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->config().title, "Kestro");
  EXPECT_DOUBLE_EQ(first->config().minimumSize.width, 640);
  EXPECT_DOUBLE_EQ(first->config().minimumSize.height, 460);
  first->hide();
  controller.show();
  EXPECT_EQ(controller.window(), first);
  EXPECT_TRUE(first->isVisible());
}

TEST_F(ChatWindowTest, RendersToPNG) {
  double nowMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  publish(
      false,
      {message("u1", "user", "What is the derivative of $x^2$?", nowMs - 60000),
       message("a1", "assistant",
               "## Power rule\n\nThe derivative of $x^n$ is $n x^{n-1}$, so:\n\n$$\n\\frac{d}{dx} "
               "x^2 = 2x\n$$\n\n- works for any real $n$\n- **check** with the limit definition",
               1001)});
  auth->state.set(
      AuthStore::State::signedIn({"u1", "Ada Lovelace", "ada@example.org", "", "student"}));
  auto h = window();
  std::string path = outputPath("chat-window.png");
  ASSERT_TRUE(h->renderPNG(path, 1, ui::Color::white(0.07)));  // the window's own background
  QImage img(QString::fromStdString(path));
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.width(), 920);
  EXPECT_GT(distinctColors(img), 30);
  // The student's bubble is drawn in the deep accent on the right half.
  bool deep = false;
  for (int y = 0; y < img.height() && !deep; y += 2)
    for (int x = img.width() / 2; x < img.width() && !deep; x += 2) {
      QColor c = img.pixelColor(x, y);
      deep = std::abs(c.red() - 91) < 4 && std::abs(c.green() - 108) < 4 &&
             std::abs(c.blue() - 255) < 4;
    }
  EXPECT_TRUE(deep);
}

}  // namespace
}  // namespace kestro::testing
