// The invite button and what it shares.

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Account/StreakStore.h"
#include "Kestro/Shell/NotchFooter.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/UI/Workspace.h"

namespace kestro {
namespace {

using namespace ui;
using Item = ShareInviteButton::Item;

TEST(ShareInvite, InvitationIsTheSentenceImmediatelyFollowedByTheSiteLink) {
  std::string link = siteURL().text;
  EXPECT_EQ(ShareInviteButton::invitationText(), "I'm studying with Kestro, join me: " + link);
  EXPECT_EQ(ShareInviteButton::items(),
            (std::vector<Item>{{Item::Kind::text, "I'm studying with Kestro, join me: " + link},
                               {Item::Kind::url, link}}));
}

class InviteButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    setURLOpener([this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
  }
  void TearDown() override { setURLOpener(nullptr); }
  std::vector<std::string> opened;
  testing::ManualClock clock;
};

TEST_F(InviteButtonTest, ClickingOffersTheServicesWhichCopyOrMailTheInvitation) {
  ViewHost host([] { return View(InviteButton{}).padding(20); }, {clock.fn(), nullptr});
  host.setSize({320, 200});
  host.update();
  ASSERT_TRUE(host.findByText("Invite friends"));
  EXPECT_FALSE(host.findByText("Email"));
  host.click(*host.findByText("Invite friends"));
  ASSERT_TRUE(host.findByText("Email")) << "the picker opens at the button";
  host.click(*host.findByText("Email"));
  EXPECT_FALSE(host.findByText("Email")) << "choosing a service closes the picker";
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(
      opened[0].rfind("mailto:?body=I%27m%20studying%20with%20Kestro%2C%20join%20me%3A%20", 0), 0u)
      << opened[0];

  host.click(*host.findByText("Invite friends"));
  host.click(*host.findByText("Copy"));
  EXPECT_EQ(pasteboardString(), ShareInviteButton::invitationText());
  testing::savePNG(host, "invite-button", Color::black());
}

TEST_F(InviteButtonTest, FooterPutsTheInviteButtonFirstAndTheStreakLast) {
  auto streaks = std::make_shared<StreakStore>();
  ViewHost host([&] { return View(FooterView{}).frame(400, 40).environmentObject(streaks); },
                {clock.fn(), nullptr});
  host.setSize({400, 40});
  host.update();
  Rect invite = host.findByText("Invite friends")->frame;
  auto streak = host.findByAccessibilityLabel("Study streak");
  ASSERT_TRUE(streak);
  EXPECT_LT(invite.maxX(), 200);
  EXPECT_NEAR(streak->frame.maxX(), 400, 0.01) << "the spacer pushes the streak to the end";
  std::optional<Rect> gift;
  for (const auto& e : host.elements())
    if (e.kind == "symbol" && e.text == "gift.fill") gift = e.frame;
  ASSERT_TRUE(gift);
  EXPECT_NEAR(gift->minX(), 10, 0.01) << "the chip's leading padding";
  EXPECT_NEAR(invite.minX() - gift->maxX(), 6, 0.01);
}

}  // namespace
}  // namespace kestro
