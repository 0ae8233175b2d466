// Icons from the bundle's "icons" folder: lookup, the 256 pt normalisation, the per-name cache
// and template tinting.

#include <QDir>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "Kestro/Shell/BundledIcon.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Bundle.h"

namespace kestro {
namespace {

using namespace ui;

class BundledIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    ASSERT_TRUE(dir.isValid());
    QDir(dir.path()).mkdir("icons");
    bundle.resourcePath = dir.path().toStdString();
    Bundle::replaceMain(&bundle);
  }
  void TearDown() override { Bundle::replaceMain(nullptr); }
  void write(const std::string& file, const std::string& contents) {
    std::ofstream(dir.path().toStdString() + "/icons/" + file) << contents;
  }
  static std::string svg(int w, int h, const std::string& fill) {
    return "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(w) + "' height='" +
           std::to_string(h) + "'><rect width='" + std::to_string(w) + "' height='" +
           std::to_string(h) + "' fill='" + fill + "'/></svg>";
  }
  QTemporaryDir dir;
  Bundle bundle;
  testing::ManualClock clock;
};

TEST_F(BundledIconTest, LongerSideBecomes256AndTheNameIsTheCacheKey) {
  write("wide.svg", svg(64, 32, "#ff0000"));
  auto image = BundledIcon{"wide", "svg"}.loadImage();
  ASSERT_TRUE(image);
  EXPECT_NEAR(image->size.width, 256, 1e-9);
  EXPECT_NEAR(image->size.height, 128, 1e-9);
  ASSERT_EQ(BundledIcon::imageCache().count("wide"), 1u);

  // Same name, other extension: the first file loaded is served.
  write("wide.png", "not read");
  auto again = BundledIcon{"wide", "png"}.loadImage();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, image->path);
}

TEST_F(BundledIconTest, MissingAndUnreadableFilesGiveNothingAndAreTriedAgain) {
  EXPECT_FALSE((BundledIcon{"absent", "svg"}.loadImage()));
  write("broken.svg", "<svg this is not");
  EXPECT_FALSE((BundledIcon{"broken", "svg"}.loadImage()));
  EXPECT_EQ(BundledIcon::imageCache().count("broken"), 0u);
  // Once the file is good, the next evaluation finds it.
  write("broken.svg", svg(10, 10, "#00ff00"));
  EXPECT_TRUE((BundledIcon{"broken", "svg"}.loadImage()));

  // A missing icon draws nothing.
  ViewHost host(
      [] {
        return View(BundledIcon{"absent", "svg"}).frame(20, 20).id("icon");
      },
      {clock.fn(), nullptr});
  host.setSize({20, 20});
  QImage img = testing::paintHost(host);
  EXPECT_EQ(testing::inkCount(img, [](QRgb p) { return qAlpha(p) > 0; }), 0);
}

TEST_F(BundledIconTest, ZeroSizedImageIsKeptUnscaledAndCached) {
  write("empty.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='0' height='0'></svg>");
  auto image = BundledIcon{"empty", "svg"}.loadImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size, (Size{0, 0}));
  EXPECT_EQ(BundledIcon::imageCache().count("empty"), 1u);
}

TEST_F(BundledIconTest, TemplateIconsTakeTheForegroundOthersKeepTheirColours) {
  write("red.svg", svg(16, 16, "#ff0000"));
  for (bool templ : {false, true}) {
    ViewHost host(
        [templ] {
          return View(BundledIcon{"red", "svg", templ})
              .frame(16, 16)
              .foregroundStyle(Color::rgb8(0, 0, 255));
        },
        {clock.fn(), nullptr});
    host.setSize({16, 16});
    QRgb p = testing::paintHost(host).pixel(8, 8);
    EXPECT_EQ(qRed(p), templ ? 0 : 255) << templ;
    EXPECT_EQ(qBlue(p), templ ? 255 : 0) << templ;
  }
}

TEST(BundledIconResources, NamedIconsShipWithTheApplication) {
  ensureApplication();
  Bundle resources;
  resources.resourcePath =
      std::filesystem::path(KESTRO_TEST_DATA_DIR).parent_path().parent_path() / "Resources";
  Bundle::replaceMain(&resources);
  for (const char* name : {"settings", "streak", "mobile-app-qr"}) {
    auto image = BundledIcon{name, "svg"}.loadImage();
    ASSERT_TRUE(image) << name;
    EXPECT_NEAR(std::max(image->size.width, image->size.height), 256, 1e-9) << name;
  }
  Bundle::replaceMain(nullptr);
}

}  // namespace
}  // namespace kestro
