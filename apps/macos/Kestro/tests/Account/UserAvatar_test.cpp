#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "Kestro/Account/UserAvatar.h"
#include "Kestro/tests/FakeBackendProcess.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/UI/Host.h"

namespace kestro {
namespace {

using testing::LoopbackServer;
using testing::Reply;

std::string pngOf(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::blue);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// The fake's sample picture is 8 x 8 of this orange.
bool isSampleOrange(QRgb c) {
  return std::abs(qRed(c) - 0xE8) < 8 && std::abs(qGreen(c) - 0x6A) < 8 && std::abs(qBlue(c) - 0x2C) < 8;
}

TEST(UserAvatar, PictureLoadsWithinItsLimitsAndEveryOtherReplyGivesNothing) {
  testing::FakeBackendProcess backend;
  ASSERT_GT(backend.port, 0);
  LoopbackServer server;
  server.on("GET", "/wide.png", Reply(200, {}, pngOf(4097, 1)));
  server.on("GET", "/square.png", Reply(200, {}, pngOf(4096, 2)));
  server.on("GET", "/huge.png", Reply(200, {}, std::string((10u << 20) + 1, 'x')));
  int closedPort;
  {
    LoopbackServer gone;
    closedPort = gone.port();
  }
  struct Case {
    const char* name;
    std::string address;
    int width;  // 0: no picture
  };
  const Case cases[] = {
      {"a PNG", backend.url("/pictures/sample.png"), 8},
      {"at the pixel limit", server.url("/square.png"), 4096},
      {"404", backend.url("/pictures/missing.png"), 0},
      {"not an image", backend.url("/pictures/not-an-image.png"), 0},
      {"a body that never ends", backend.url("/pictures/endless.png"), 0},
      {"past the byte limit", server.url("/huge.png"), 0},
      {"past the pixel limit", server.url("/wide.png"), 0},
      {"nobody listens", "http://127.0.0.1:" + std::to_string(closedPort) + "/me.png", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualScheduler main;
    // A client of the case's own, gone before `main`: a transfer given up on (the endless body)
    // ends while its queue is still there.
    auto client = HttpClient::create();
    int calls = 0;
    std::shared_ptr<const ui::PixelImage> picture;
    loadPicture(c.address, main, [&](std::shared_ptr<const ui::PixelImage> p) {
      ++calls;
      picture = std::move(p);
    }, *client);
    ASSERT_TRUE(testing::pumpUntil(main, [&] { return calls > 0; }, std::chrono::seconds(20)));
    main.runUntilIdle();
    EXPECT_EQ(calls, 1);
    if (c.width == 0) {
      EXPECT_EQ(picture, nullptr);
    } else {
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->width, c.width);
    }
  }
}

struct AvatarViews : ::testing::Test {
  VirtualScheduler main;
  testing::FakeBackendProcess backend;
  void SetUp() override {
    ui::ensureApplication();
    setMainQueue(&main);  // the avatar's picture arrives on the main queue
  }
  void TearDown() override { setMainQueue(nullptr); }

  std::unique_ptr<ui::ViewHost> hostFor(std::optional<AuthStore::User> user) {
    auto h = std::make_unique<ui::ViewHost>([user] { return UserAvatar(user, 32); }, ui::hostOptions(main));
    h->setSize({32, 32});
    h->update();
    return h;
  }
  // Runs the main queue and the host for `seconds`, or until `done`.
  bool pump(ui::ViewHost& h, double seconds, const std::function<bool()>& done = [] { return false; }) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      main.advance(kestro::seconds(1.0 / 30));
      h.update();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

AuthStore::User student(std::optional<std::string> image) {
  return AuthStore::User{"u1", "Émile Zola", "e@example.com", std::move(image), "student"};
}

TEST_F(AvatarViews, APictureFillsTheCircleAndAFailedOneKeepsTheGeneratedAvatar) {
  ASSERT_GT(backend.port, 0);
  auto h = hostFor(student(backend.url("/pictures/sample.png")));
  // The generated avatar shows, in the circle, while the picture loads.
  ASSERT_TRUE(h->findByIdentifier("avatarPicture"));
  ASSERT_TRUE(pump(*h, 10, [&] { return h->findByIdentifier("avatarPictureImage").has_value(); }));
  EXPECT_EQ(h->findByIdentifier("avatarPictureImage")->frame.size, (ui::Size{32, 32}));
  QImage drawn = testing::paintHost(*h, 2);
  EXPECT_TRUE(isSampleOrange(drawn.pixel(32, 32)));
  EXPECT_EQ(qAlpha(drawn.pixel(1, 1)), 0) << "the corners lie outside the circle";

  for (const char* path : {"/pictures/missing.png", "/pictures/not-an-image.png"}) {
    SCOPED_TRACE(path);
    auto failed = hostFor(student(backend.url(path)));
    pump(*failed, 1.5);
    EXPECT_FALSE(failed->findByIdentifier("avatarPictureImage"));
    EXPECT_TRUE(failed->findByIdentifier("avatarPicture"));
    EXPECT_TRUE(failed->findByAccessibilityLabel("Émile Zola")) << "the generated avatar stays";
  }
}

TEST_F(AvatarViews, WithoutALoadableAddressNothingIsFetched) {
  struct Case {
    const char* name;
    std::optional<AuthStore::User> user;
    const char* identifier;
  };
  const Case cases[] = {
      {"no user", std::nullopt, "avatarSymbol"},
      {"no picture", student(std::nullopt), "avatarMorphlet"},
      {"not an address", student("not a url"), "avatarMorphlet"},
      {"a file address", student("file:///etc/hostname"), "avatarMorphlet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = hostFor(c.user);
    pump(*h, 0.3);
    auto node = h->findByIdentifier(c.identifier);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->frame.size, (ui::Size{32, 32}));
    EXPECT_FALSE(h->findByIdentifier("avatarPicture"));
    EXPECT_FALSE(h->findByIdentifier("avatarPictureImage"));
    EXPECT_EQ(c.user.has_value(), h->findByAccessibilityLabel("Émile Zola").has_value());
  }
}

}  // namespace
}  // namespace kestro
