// Pictures from memory: decoding within bounds, and drawing them scaled to fit.

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "Platform/UI/PixelImage.h"
#include "Platform/UI/Workspace.h"
#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

std::vector<std::uint8_t> encoded(const QImage& img, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, format);
  return {bytes.begin(), bytes.end()};
}

// Left half red, right half half-transparent blue.
QImage twoHalves(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.setPixelColor(x, y, x < w / 2 ? QColor(255, 0, 0) : QColor(0, 0, 255, 128));
  return img;
}

TEST(DecodeImage, KeepsPixelsStraightAlphaRowByRow) {
  auto px = decodeImage(encoded(twoHalves(4, 2), "PNG"));
  ASSERT_TRUE(px);
  EXPECT_EQ(px->width, 4);
  EXPECT_EQ(px->height, 2);
  ASSERT_TRUE(px->valid());
  auto at = [&](int x, int y) {
    const auto* p = px->rgba.data() + (y * 4 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 1), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(at(3, 0), (std::array<int, 4>{0, 0, 255, 128})) << "not premultiplied";
}

TEST(DecodeImage, RefusesWhatIsNoPictureOrTooLarge) {
  std::string text = "<html>not found</html>";
  EXPECT_FALSE(decodeImage(std::vector<std::uint8_t>(text.begin(), text.end())));
  EXPECT_FALSE(decodeImage({}));
  auto png = encoded(twoHalves(64, 16), "PNG");
  EXPECT_TRUE(decodeImage(png, {.maxBytes = png.size(), .maxWidth = 64, .maxHeight = 16}));
  EXPECT_FALSE(decodeImage(png, {.maxBytes = png.size() - 1}));
  EXPECT_FALSE(decodeImage(png, {.maxWidth = 63}));
  EXPECT_FALSE(decodeImage(png, {.maxHeight = 15}));
  // A tiny file that declares a huge canvas is refused before decoding.
  auto huge = encoded(QImage(20000, 1, QImage::Format_Mono), "PNG");
  EXPECT_FALSE(decodeImage(huge));
  auto truncated = encoded(twoHalves(32, 32), "JPEG");
  truncated.resize(truncated.size() / 3);
  auto partial = decodeImage(truncated);
  if (partial) {
    EXPECT_TRUE(partial->valid());
  }
}

class MemoryImage : public UITest {};

TEST_F(MemoryImage, DrawsScaledToFitKeepingItsAspect) {
  auto px = decodeImage(encoded(twoHalves(40, 20), "PNG"));
  ASSERT_TRUE(px);
  ViewHost host([&] { return image(px).frame(40, 40); }, options());
  host.setSize({40, 40});
  host.update();
  QImage out(40, 40, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  host.paint(p);
  p.end();
  EXPECT_EQ(out.pixelColor(5, 20), QColor(255, 0, 0)) << "centred band";
  EXPECT_EQ(qAlpha(out.pixel(5, 5)), 0) << "letterboxed above";
  EXPECT_EQ(qAlpha(out.pixel(5, 35)), 0) << "letterboxed below";
  EXPECT_NEAR(out.pixelColor(35, 20).alphaF(), 0.5, 0.02);

  // Given only a height, the picture's own aspect sets the width.
  ViewHost fitted([&] { return vstack({image(px).frame(std::nullopt, 10).id("pic")}); },
                  options());
  fitted.setSize({100, 100});
  fitted.update();
  auto pic = fitted.findByIdentifier("pic");
  ASSERT_TRUE(pic) << fitted.dump();
  EXPECT_NEAR(pic->frame.height(), 10, 0.01);
  EXPECT_NEAR(pic->frame.width(), 20, 0.01);
  auto none = std::shared_ptr<const PixelImage>();
  ViewHost empty([&] { return image(none).frame(10, 10); }, options());
  empty.setSize({10, 10});
  empty.update();
  QImage blank(10, 10, QImage::Format_ARGB32_Premultiplied);
  blank.fill(Qt::transparent);
  QPainter bp(&blank);
  empty.paint(bp);
  bp.end();
  EXPECT_EQ(qAlpha(blank.pixel(5, 5)), 0);
}

TEST(PrivacySettings, EachDesktopOpensItsOwnPanel) {
  struct Case {
    const char* anchor;
    const char* desktop;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"Privacy_Microphone", "GNOME", {"gnome-control-center", "sound"}},
      {"Privacy_Microphone", "ubuntu:GNOME", {"gnome-control-center", "sound"}},
      {"Privacy_ScreenCapture", "GNOME", {"gnome-control-center", "privacy"}},
      {"Privacy_Microphone", "KDE", {"systemsettings", "kcm_pulseaudio"}},
      {"Privacy_Microphone", "XFCE", {"pavucontrol"}},
      {"Privacy_Microphone", "X-Cinnamon", {"cinnamon-settings", "sound"}},
      {"Privacy_ScreenCapture", "KDE", {}},
      {"Privacy_Microphone", "", {}},
      {"Privacy_Microphone", "Hyprland", {}},
      {"Privacy_Camera", "GNOME", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(privacySettingsCommand(c.anchor, c.desktop), c.command)
        << c.anchor << " on " << c.desktop;
}

TEST(PrivacySettings, TestsCanTakeTheRequests) {
  std::vector<std::string> seen;
  setPrivacySettingsOpener([&](const std::string& a) {
    seen.push_back(a);
    return true;
  });
  EXPECT_TRUE(openPrivacySettings("Privacy_Microphone"));
  setPrivacySettingsOpener({});
  EXPECT_EQ(seen, std::vector<std::string>{"Privacy_Microphone"});
}

}  // namespace
}  // namespace kestro::ui::testing
