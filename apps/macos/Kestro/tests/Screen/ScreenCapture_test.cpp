#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QPainter>

#include "Kestro/Screen/ScreenCapture.h"
#include "Kestro/Screen/TextRecognition.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/UI/Host.h"

namespace kestro {
namespace {

std::optional<std::uint32_t> numbered(const ui::Screen& s) {
  if (s.name == "no number") return std::nullopt;
  return s.name == "left" ? 1u : 2u;
}

const ui::Screen kLeft{"left", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1};
const ui::Screen kRight{"right", {1440, 0, 1280, 800}, {1440, 0, 1280, 800}, 2};

TEST(CaptureGeometry, ChoosesTheScreenWithTheLargerShareAndClipsToIt) {
  struct Case {
    const char* name;
    ui::Rect area;
    std::vector<ui::Screen> screens;
    std::optional<ui::Rect> clipped;
    std::uint32_t display = 0;
    ui::Rect source = {};
    int width = 0, height = 0;
  } cases[] = {
      // A 200 × 0 line grown by the margin.
      {"inside one screen", {476, 476, 248, 48}, {kLeft}, ui::Rect(476, 476, 248, 48), 1, {476, 376, 248, 48}, 248, 48},
      {"at a screen's edge", {1400, 850, 100, 100}, {kLeft}, ui::Rect(1400, 850, 40, 50), 1, {1400, 0, 40, 50}, 40, 50},
      {"more on the right screen", {1400, 100, 100, 50}, {kLeft, kRight}, ui::Rect(1440, 100, 60, 50), 2,
       {0, 650, 60, 50}, 120, 100},
      {"scale 2 truncates", {1500, 200, 100.7, 50.3}, {kLeft, kRight}, ui::Rect(1500, 200, 100.7, 50.3), 2,
       {60, 549.7, 100.7, 50.3}, 201, 100},
      // Meeting no screen keeps the first one, and nothing of it is covered.
      {"off every screen", {5000, 5000, 10, 10}, {kLeft, kRight}, std::nullopt},
      {"thinner than a point", {10, 10, 0.5, 30}, {kLeft}, std::nullopt},
      {"no screens", {10, 10, 30, 30}, {}, std::nullopt},
      {"no display number", {10, 10, 30, 30}, {{"no number", {0, 0, 800, 600}, {0, 0, 800, 600}, 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<CapturePlan> plan = planCapture(c.area, c.screens, numbered);
    ASSERT_EQ(plan.has_value(), c.clipped.has_value()) << c.name;
    if (!plan) continue;
    EXPECT_NEAR(plan->clipped.x(), c.clipped->x(), 1e-9) << c.name;
    EXPECT_NEAR(plan->clipped.y(), c.clipped->y(), 1e-9) << c.name;
    EXPECT_NEAR(plan->clipped.width(), c.clipped->width(), 1e-9) << c.name;
    EXPECT_NEAR(plan->clipped.height(), c.clipped->height(), 1e-9) << c.name;
    EXPECT_EQ(plan->display, c.display) << c.name;
    EXPECT_NEAR(plan->source.x(), c.source.x(), 1e-9) << c.name;
    EXPECT_NEAR(plan->source.y(), c.source.y(), 1e-9) << c.name;
    EXPECT_EQ(plan->pixelWidth, c.width) << c.name;
    EXPECT_EQ(plan->pixelHeight, c.height) << c.name;
  }
}

TEST(CaptureArea, WithoutPermissionRecordsWhyAndGivesNothing) {
  setScreenCaptureAllowedForTesting(false);
  VirtualScheduler main;
  ScopedMainQueue scope(main);
  EXPECT_EQ(captureArea({0, 0, 100, 100}), nullptr);  // on the main thread: no hop needed
  ASSERT_TRUE(LastScreenCapture::shared().capture->has_value());
  const auto& result = LastScreenCapture::shared().capture.get()->result;
  EXPECT_EQ(result.kind, LastScreenCapture::Capture::Result::Kind::failed);
  EXPECT_EQ(result.message, "Screen Recording isn't allowed for this build");
  setScreenCaptureAllowedForTesting(std::nullopt);
}

TEST(ScreenImageEncoding, GivesJpegBytesAndItsPixels) {
  ui::PixelImage pixels{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 200)};
  ScreenImage image(pixels);
  auto jpeg = image.jpegData(0.8);
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GT(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ(image.pixels()->width, 4);
}

vision::TextObservation line(double x, double y, double w, double h, std::string text) {
  return {{x, y, w, h}, {std::move(text)}};
}

std::vector<std::string> order(std::vector<vision::TextObservation> v) {
  sortForReading(v);
  std::vector<std::string> out;
  for (auto& o : v) out.push_back(o.topCandidates.empty() ? "" : o.topCandidates[0]);
  return out;
}

TEST(ReadingOrder, TopToBottomThenLeftToRight) {
  struct Case {
    const char* name;
    std::vector<vision::TextObservation> in;
    std::vector<std::string> out;
  } cases[] = {
      // Centres 0.02 apart, half the smaller height 0.025: one line, left first.
      {"one line", {line(0.5, 0.52, 0.3, 0.05, "right"), line(0.1, 0.5, 0.3, 0.06, "left")}, {"left", "right"}},
      // Exactly at the tolerance still one line.
      // Centres 0.25 apart, half the smaller height 0.25.
      {"at the tolerance", {line(0.5, 0.5, 0.25, 0.5, "b"), line(0.25, 0.25, 0.25, 0.5, "a")}, {"a", "b"}},
      {"tall heading beside a caption",
       {line(0.6, 0.45, 0.3, 0.04, "caption"), line(0.1, 0.4, 0.4, 0.3, "heading")},
       {"heading", "caption"}},
      {"two columns interleave",
       {line(0.55, 0.4, 0.4, 0.05, "R2"), line(0.05, 0.8, 0.4, 0.05, "L1"), line(0.55, 0.8, 0.4, 0.05, "R1"),
        line(0.05, 0.4, 0.4, 0.05, "L2")},
       {"L1", "R1", "L2", "R2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(order(c.in), c.out) << c.name;
}

TEST(ReadingOrder, BoxesOfVeryDifferentHeightsSortWithoutFault) {
  // The tall box shares a line with each of the others, which lie on different lines: the pairs
  // make a cycle, so no order satisfies them all.
  std::vector<vision::TextObservation> boxes = {line(0.3, 0.499, 0.1, 0.02, "small"), line(0.2, 0.1, 0.1, 0.8, "tall"),
                                                line(0.1, 0.41, 0.1, 0.1, "medium")};
  EXPECT_TRUE(readsBefore(boxes[1], boxes[0]));
  EXPECT_TRUE(readsBefore(boxes[2], boxes[1]));
  EXPECT_TRUE(readsBefore(boxes[0], boxes[2]));
  std::vector<std::string> got = order(boxes);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"medium", "small", "tall"}));
  // Many such boxes: every one comes out once.
  std::vector<vision::TextObservation> many;
  for (int i = 0; i < 60; ++i) many.push_back(line((i * 37 % 60) / 60.0, (i * 11 % 13) / 13.0, 0.05, i % 3 ? 0.01 : 0.7, std::to_string(i)));
  std::vector<std::string> sorted = order(many);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) expected.push_back(std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
}

TEST(ReadingOrder, JoinsTrimmedAndGivesNothingForBlanks) {
  EXPECT_EQ(readingText({line(0.1, 0.2, 0.5, 0.1, "second "), line(0.1, 0.6, 0.5, 0.1, "  first")}), "first\nsecond");
  EXPECT_EQ(readingText({}), std::nullopt);
  EXPECT_EQ(readingText({{{0, 0, 1, 1}, {}}, line(0, 0.5, 1, 0.1, " \n ")}), std::nullopt);
}

// Lines of text drawn as a screen would show them.
std::shared_ptr<ScreenImage> renderedLines(const std::vector<std::pair<QPoint, QString>>& lines, QSize size) {
  ui::ensureApplication();
  QImage image(size, QImage::Format_RGBA8888);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setPen(Qt::black);
  QFont font("DejaVu Sans");
  font.setPixelSize(22);
  p.setFont(font);
  for (const auto& [at, text] : lines) p.drawText(at, text);
  p.end();
  ui::PixelImage pixels{size.width(), size.height(),
                        std::vector<std::uint8_t>(image.constBits(), image.constBits() + image.sizeInBytes())};
  return std::make_shared<ScreenImage>(std::move(pixels));
}

TEST(TextRecognition, ReadsRenderedLinesInReadingOrder) {
  auto image = renderedLines({{{20, 40}, "Solve for x"}, {{20, 100}, "The area of a circle"}, {{20, 160}, "Divide both sides"}},
                             {600, 200});
  std::optional<std::string> text = recognizeText(*image);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Solve for x\nThe area of a circle\nDivide both sides");
  auto blank = renderedLines({}, {300, 120});
  EXPECT_EQ(recognizeText(*blank), std::nullopt);
}

}  // namespace
}  // namespace kestro
