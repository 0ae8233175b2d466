#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <cmath>
#include <numbers>

#include "Kestro/Screen/ScreenCapture.h"
#include "Kestro/Screen/ScreenInk.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/XPictureWindow.h"
#include "Platform/Testing/XServer.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/ScreenGrab.h"
#include "Platform/UI/Screens.h"
#include "Platform/UI/Window.h"
#include "Platform/UI/tests/TestSupport.h"

namespace kestro {
namespace {

using Shape = InkGesture::Shape;
using ui::Point;

std::vector<Point> arc(Point centre, double radius, double fromDegrees, double toDegrees, double stepDegrees) {
  std::vector<Point> out;
  int steps = int(std::lround(std::abs(toDegrees - fromDegrees) / stepDegrees));
  for (int i = 0; i <= steps; ++i) {
    double a = (fromDegrees + (toDegrees - fromDegrees) * i / steps) * std::numbers::pi / 180;
    out.push_back({centre.x + radius * std::cos(a), centre.y + radius * std::sin(a)});
  }
  return out;
}

std::vector<Point> zigzag(int teeth, double run, double rise) {
  std::vector<Point> out;
  for (int i = 0; i <= teeth; ++i) out.push_back({i * run, i % 2 ? rise : 0});
  return out;
}

TEST(ScreenInkGeometry, ThinsByDistanceFromTheLastKeptSample) {
  struct Case {
    std::vector<Point> in;
    double minimum;
    std::vector<Point> out;
  } cases[] = {
      {{}, 6, {}},
      {{{0, 0}}, 6, {{0, 0}}},
      // 5.9 from the kept point is dropped; the next one is measured from (0, 0) again.
      {{{0, 0}, {5.9, 0}, {6, 0}, {11, 0}, {12, 0}}, 6, {{0, 0}, {6, 0}, {12, 0}}},
      // The last sample is not forced in.
      {{{0, 0}, {10, 0}, {12, 0}}, 6, {{0, 0}, {10, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ScreenInk::thin(c.in, c.minimum), c.out);
}

TEST(ScreenInkGeometry, ClassifiesStrokes) {
  std::vector<Point> clockwiseLoop = arc({300, 300}, 60, 90, -210, 6);
  std::vector<Point> counterLoop = arc({300, 300}, 60, 90, 390, 6);
  std::vector<Point> longZigzag = zigzag(20, 12, 4);   // 20 short teeth along 240 points
  std::vector<Point> tightZigzag = zigzag(8, 6, 30);  // end gap far below its length
  struct Case {
    const char* name;
    std::vector<Point> points;
    std::optional<Shape> shape;
  } cases[] = {
      {"a dab", {{0, 0}, {7, 0}}, std::nullopt},
      {"never 6 points from the start", {{0, 0}, {3, 2}, {-4, 1}, {2, -5}, {0, 1}}, std::nullopt},
      {"29.9 points long", {{0, 0}, {10, 0}, {20, 0}, {29.9, 0}}, std::nullopt},
      {"30 points long", {{0, 0}, {10, 0}, {20, 0}, {30, 0}}, Shape::line},
      // Two legs of 25 around a 40-point gap: exactly 80 % goes on to the turning test.
      {"end gap exactly 80 %", {{0, 0}, {20, 15}, {40, 0}}, Shape::scribble},
      {"end gap just over 80 %", {{0, 0}, {20, 14.9}, {40, 0}}, Shape::line},
      {"gentle arc", arc({0, -1000}, 1000, 100, 80, 1), Shape::line},
      {"half circle", arc({200, 200}, 50, 0, 180, 5), Shape::scribble},
      {"loop drawn clockwise", clockwiseLoop, Shape::circle},
      {"loop drawn counter-clockwise", counterLoop, Shape::circle},
      {"zig-zag going far", longZigzag, Shape::line},
      {"zig-zag in place", tightZigzag, Shape::scribble},
  };
  for (const Case& c : cases) EXPECT_EQ(ScreenInk::classify(c.points), c.shape) << c.name;
}

TEST(ScreenInkGeometry, BoundsTheRawSamples) {
  EXPECT_EQ(ScreenInk::boundingBox({{10, 5}, {210, 5}, {110, 5}}), ui::Rect(10, 5, 200, 0));
  EXPECT_EQ(ScreenInk::boundingBox({{3, 9}, {-1, 2}, {4, 4}}), ui::Rect(-1, 2, 5, 7));
}

TEST(ScreenInkGeometry, WipesLongerStrokesSlowerWithinLimits) {
  struct Case {
    std::optional<double> length;
    double seconds;
  } cases[] = {{std::nullopt, 0.2}, {100, 0.2}, {300, 0.2}, {600, 0.4}, {750, 0.5}, {1000, 0.5}};
  for (const Case& c : cases)
    EXPECT_NEAR(std::chrono::duration<double>(ScreenInk::wipeDuration(c.length)).count(), c.seconds, 1e-9);
}

TEST(InkGestureRecord, EqualByIdAndWhetherItHasAnImage) {
  struct Image : MarkImage {
    std::optional<std::vector<std::uint8_t>> jpegData(double) const override { return std::nullopt; }
  };
  InkGesture a;
  InkGesture sameWithText = a;
  sameWithText.text = "x + 1";
  sameWithText.shape = Shape::line;
  InkGesture sameWithImage = a;
  sameWithImage.image = std::make_shared<Image>();
  EXPECT_EQ(a, sameWithText);
  EXPECT_NE(a, sameWithImage);
  EXPECT_NE(a, InkGesture{});
  EXPECT_EQ((InkGesture::Dwell{{1, 2}, 0.5}), (InkGesture::Dwell{{1, 2}, 0.5}));
  EXPECT_NE((InkGesture::Dwell{{1, 2}, 0.5}), (InkGesture::Dwell{{1, 2}, 0.6}));
  EXPECT_EQ(pastParticiple(Shape::circle), "circled");
  EXPECT_EQ(pastParticiple(Shape::line), "underlined");
  EXPECT_EQ(pastParticiple(Shape::scribble), "marked");
}

// A stand-in picture that remembers which capture made it.
struct TaggedImage : MarkImage {
  explicit TaggedImage(int n) : number(n) {}
  std::optional<std::vector<std::uint8_t>> jpegData(double) const override { return std::nullopt; }
  int number;
};

// Samples every 10 points from `a` to `b`.
std::vector<Point> segment(Point a, Point b) {
  int n = int(std::ceil(std::hypot(b.x - a.x, b.y - a.y) / 10));
  std::vector<Point> out;
  for (int i = 0; i <= n; ++i) out.push_back({a.x + (b.x - a.x) * i / n, a.y + (b.y - a.y) * i / n});
  return out;
}

const Duration kTick = seconds(1.0 / 60);

// A hold on the virtual clock with a scripted pointer; the capture runs when the test says.
struct Hold : ::testing::Test {
  VirtualScheduler main;
  ScopedMainQueue scope{main};
  VirtualScheduler captureQueue;
  std::vector<ui::Rect> captured;
  int captures = 0;
  std::shared_ptr<ScreenInk> ink;

  void SetUp() override {
    ui::ensureApplication();
    ui::screens::setTestScreens({{"left", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1}});
    ScreenInk::Capture capture;
    capture.queue = &captureQueue;
    capture.area = [this](ui::Rect r) -> std::shared_ptr<const MarkImage> {
      captured.push_back(r);
      return std::make_shared<TaggedImage>(++captures);
    };
    capture.text = [](const MarkImage& image) -> std::optional<std::string> {
      return "text " + std::to_string(static_cast<const TaggedImage&>(image).number);
    };
    ink = std::make_shared<ScreenInk>(capture);
  }
  void TearDown() override {
    ink.reset();
    main.runUntilIdle();
    ui::input::setTestState(std::nullopt, std::nullopt);
    ui::screens::clearTestScreens();
  }

  void pointer(Point p) { ui::input::setTestState(std::nullopt, p); }
  void moveTo(Point p, int ticks = 1) {
    pointer(p);
    for (int i = 0; i < ticks; ++i) main.advance(kTick);
  }
  // A hold that draws `points`, one per tick, starting at the first.
  void draw(const std::vector<Point>& points) {
    pointer(points.front());
    ink->begin();
    for (const Point& p : points) moveTo(p);
    ink->finish();
  }
};

TEST_F(Hold, StartsTheStrokeEighteenPointsOutAndSamplesEveryTwoAndAHalf) {
  pointer({100, 100});
  ink->begin();
  moveTo({110, 100});  // armed: not yet 18 points away
  moveTo({117.9, 100});
  EXPECT_TRUE(ink->points().empty());
  moveTo({118, 100});
  moveTo({120.4, 100});  // 2.4 from the last sample: no sample
  moveTo({120.5, 100});
  EXPECT_EQ(ink->points(), (std::vector<Point>{{100, 100}, {118, 100}, {120.5, 100}}));
  ASSERT_EQ(ink->overlays().size(), 1u);
  EXPECT_EQ(ink->overlays()[0]->canvas->points, ink->points());
  ink->finish();
}

TEST_F(Hold, RecordsRestsOfHalfASecondWithinTenPoints) {
  pointer({100, 100});
  ink->begin();
  moveTo({80, 100}, 30);  // rests while armed count for nothing
  EXPECT_TRUE(ink->dwells().empty());
  moveTo({120, 100});       // the stroke starts; the rest is anchored here
  moveTo({130, 100}, 36);   // exactly 10 points on does not end it
  moveTo({131, 100});       // 11 points on does
  ASSERT_EQ(ink->dwells().size(), 1u);
  EXPECT_EQ(ink->dwells()[0].location, (Point{120, 100}));
  EXPECT_NEAR(ink->dwells()[0].duration, 37.0 / 60, 1e-6);
  moveTo({160, 100});
  moveTo({165, 100}, 20);  // a third of a second: too short
  moveTo({200, 100});
  moveTo({200, 130}, 40);  // lasts until the release
  ink->finish();
  ASSERT_TRUE(ink->gesture->has_value());
  ASSERT_EQ(ink->gesture.get()->dwells.size(), 2u);
  EXPECT_EQ(ink->gesture.get()->dwells[1].location, (Point{200, 130}));
  EXPECT_NEAR(ink->gesture.get()->dwells[1].duration, 39.0 / 60, 1e-6);
}

TEST_F(Hold, PublishesTheMarkThenItsImageThenItsText) {
  std::vector<std::optional<InkGesture>> published;
  auto watch = ink->gesture.publisher().sink([&](const std::optional<InkGesture>& g) { published.push_back(g); });
  draw(segment({500, 500}, {700, 500}));  // a straight line of 200 points
  ASSERT_TRUE(ink->gesture->has_value());
  const InkGesture mark = *ink->gesture.get();
  EXPECT_EQ(mark.shape, Shape::line);
  EXPECT_EQ(mark.bounds, ui::Rect(500, 500, 200, 0));
  EXPECT_EQ(mark.image, nullptr);

  Future<std::optional<InkGesture>> waiting = ink->gestureTask();
  EXPECT_FALSE(waiting.isReady());
  captureQueue.runUntilIdle();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], ui::Rect(476, 476, 248, 48));  // the margin gives the line an area
  ASSERT_TRUE(waiting.isReady());
  ASSERT_TRUE(waiting.get().has_value());
  EXPECT_EQ(waiting.get()->id, mark.id);
  EXPECT_NE(waiting.get()->image, nullptr);
  EXPECT_EQ(waiting.get()->text, "text 1");

  main.runUntilIdle();
  // absent (begin), the mark, with its image, with its text.
  ASSERT_GE(published.size(), 4u);
  auto n = published.size();
  EXPECT_EQ(published[n - 3]->image, nullptr);
  EXPECT_NE(published[n - 2]->image, nullptr);
  EXPECT_EQ(published[n - 2]->text, std::nullopt);
  EXPECT_EQ(published[n - 1]->text, "text 1");
  ASSERT_TRUE(LastScreenCapture::shared().capture->has_value());
  EXPECT_EQ(LastScreenCapture::shared().capture.get()->result.text, "text 1");

  // Asked again after the capture: at once.
  Future<std::optional<InkGesture>> again = ink->gestureTask();
  ASSERT_TRUE(again.isReady());
  EXPECT_EQ(again.get()->text, "text 1");
}

TEST_F(Hold, TwoQuickMarksNeverMix) {
  draw(segment({100, 100}, {300, 100}));
  InkGesture first = *ink->gesture.get();
  Future<std::optional<InkGesture>> firstTask = ink->gestureTask();
  draw(segment({100, 400}, {300, 400}));
  InkGesture second = *ink->gesture.get();
  Future<std::optional<InkGesture>> secondTask = ink->gestureTask();
  captureQueue.runUntilIdle();
  main.runUntilIdle();
  ASSERT_TRUE(ink->gesture->has_value());
  EXPECT_EQ(ink->gesture.get()->id, second.id);
  EXPECT_EQ(static_cast<const TaggedImage&>(*ink->gesture.get()->image).number, 2);
  EXPECT_EQ(ink->gesture.get()->text, "text 2");
  ASSERT_TRUE(firstTask.isReady() && secondTask.isReady());
  EXPECT_EQ(firstTask.get()->id, first.id);
  EXPECT_EQ(firstTask.get()->text, "text 1");
  EXPECT_EQ(secondTask.get()->text, "text 2");
}

TEST_F(Hold, AStrokeWithoutShapeMakesNoMarkAndWipesAtOnce) {
  pointer({100, 100});
  ink->begin();
  moveTo({105, 100}, 10);  // never 18 points out
  ink->finish();
  EXPECT_FALSE(ink->gesture->has_value());
  EXPECT_FALSE(ink->gestureTask().get().has_value());
  EXPECT_TRUE(captured.empty());
  EXPECT_TRUE(ink->overlays()[0]->panel->isVisible());
  main.runUntilIdle();  // delay 0
  EXPECT_FALSE(ink->overlays()[0]->panel->isVisible());
  ink->finish();  // no hold: nothing happens
}

int inkPixels(ui::Window& panel) {
  QImage image = testing::paintHost(panel.host());
  return testing::inkCount(image, [](QRgb p) { return qAlpha(p) > 0 && qRed(p) > qGreen(p) + 60; });
}

TEST_F(Hold, WipesAlongTheStrokeAfterAPauseThenHides) {
  std::vector<Point> stroke;
  for (int i = 0; i <= 40; ++i) stroke.push_back({200.0 + 25 * i, 450});  // 1000 points: a 0.5 s wipe
  draw(stroke);
  ui::Window& panel = *ink->overlays()[0]->panel;
  int drawn = inkPixels(panel);
  EXPECT_GT(drawn, 1000 * 7);
  testing::savePNG(panel.host(), "ink-drawing", ui::Color::white());
  main.advance(seconds(0.3));  // the pause before the wipe
  main.advance(seconds(0.25));
  InkCanvas& canvas = *ink->overlays()[0]->canvas;
  EXPECT_TRUE(canvas.isErasing());
  EXPECT_GT(canvas.strokeStart(), 0.1);
  EXPECT_LT(canvas.strokeStart(), 0.5);  // ease-in: slower at the start
  int half = inkPixels(panel);
  EXPECT_LT(half, drawn * 0.95);
  EXPECT_GT(half, drawn * 0.4);
  testing::savePNG(panel.host(), "ink-wiping", ui::Color::white());
  // The part already wiped is the start of the stroke.
  QImage image = testing::paintHost(panel.host());
  EXPECT_EQ(qAlpha(image.pixel(205, 450)), 0);
  EXPECT_GT(qAlpha(image.pixel(1195, 450)), 0);
  main.advance(seconds(0.24));
  EXPECT_TRUE(panel.isVisible());
  main.advance(seconds(0.02));
  EXPECT_FALSE(panel.isVisible());
  EXPECT_TRUE(canvas.points.empty());
}

TEST_F(Hold, ANewHoldDuringThePauseCancelsTheWipeAndReusesThePanels) {
  draw(segment({100, 100}, {300, 100}));
  InkOverlay* before = ink->overlays()[0].get();
  main.advance(seconds(0.1));
  pointer({600, 600});
  ink->begin();
  EXPECT_FALSE(ink->gesture->has_value());
  EXPECT_EQ(ink->overlays()[0].get(), before);
  EXPECT_TRUE(before->canvas->points.empty());
  main.advance(seconds(1));
  EXPECT_TRUE(before->panel->isVisible());  // the old wipe is void
  ink->finish();
}

TEST_F(Hold, DrawsOnEveryScreenAndRebuildsPanelsWhenScreensChange) {
  ui::screens::setTestScreens({{"left", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1},
                               {"right", {1440, 0, 1280, 800}, {1440, 0, 1280, 800}, 2}});
  draw(segment({1300, 400}, {1540, 400}));
  ASSERT_EQ(ink->overlays().size(), 2u);
  // The sample 10 points out is skipped: the stroke starts 18 points from the hold.
  for (auto& o : ink->overlays()) EXPECT_EQ(o->canvas->points.size(), 24u);
  // Each panel draws the whole stroke in its own coordinates (top-left origin).
  auto firstPoint = [](const InkCanvas& c) { return c.path()->elements().front().p[0]; };
  EXPECT_EQ(firstPoint(*ink->overlays()[0]->canvas), (Point{1300, 500}));
  EXPECT_EQ(firstPoint(*ink->overlays()[1]->canvas), (Point{-140, 400}));
  InkOverlay* kept = ink->overlays()[1].get();
  pointer({10, 10});
  ink->begin();
  EXPECT_EQ(ink->overlays()[1].get(), kept);
  ink->finish();
  ui::screens::setTestScreens({{"left", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1}});
  ink->begin();
  EXPECT_EQ(ink->overlays().size(), 1u);
  ink->finish();
}

TEST(InkCanvasPath, CurvesThroughMidpoints) {
  InkCanvas canvas({0, 0, 100, 100});
  canvas.points = {{10, 90}};
  EXPECT_FALSE(canvas.makePath().has_value());
  canvas.points = {{10, 90}, {30, 90}, {30, 70}};
  auto path = canvas.makePath();
  ASSERT_TRUE(path.has_value());
  const auto& e = path->elements();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].p[0], (Point{10, 10}));
  EXPECT_EQ(e[1].verb, ui::Path::Verb::Quad);
  EXPECT_EQ(e[1].p[0], (Point{10, 10}));
  EXPECT_EQ(e[1].p[1], (Point{20, 10}));
  EXPECT_EQ(e[2].p[0], (Point{30, 10}));
  EXPECT_EQ(e[2].p[1], (Point{30, 20}));
  EXPECT_EQ(e[3].verb, ui::Path::Verb::Line);
  EXPECT_EQ(e[3].p[0], (Point{30, 30}));
}

// The window another program shows beneath the ink: a colour ramp across its top and three lines
// of text below, rows top down, three bytes a pixel.
constexpr int kPictureWidth = 600, kPictureHeight = 480, kRampHeight = 100;
std::vector<std::uint8_t> patternedPage() {
  QImage page(kPictureWidth, kPictureHeight, QImage::Format_RGB888);
  page.fill(Qt::white);
  for (int y = 0; y < kRampHeight; ++y)
    for (int x = 0; x < kPictureWidth; ++x) page.setPixel(x, y, qRgb(180 + x * 3 % 76, 180 + y * 5 % 76, 240));
  QPainter p(&page);
  p.setPen(Qt::black);
  QFont font("DejaVu Sans");
  font.setPixelSize(30);
  p.setFont(font);
  p.drawText(130, 170, "Solve for x");
  p.drawText(130, 250, "The area of a circle");
  p.drawText(130, 330, "Divide both sides");
  p.end();
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < kPictureHeight; ++y)
    rgb.insert(rgb.end(), page.constScanLine(y), page.constScanLine(y) + kPictureWidth * 3);
  return rgb;
}

// Under a real X server, with the real capture and text recognition: a circle drawn over another
// program's window is inked on screen, and the mark comes back with that window's pixels (not our
// ink) and its lines read in order.
TEST(ScreenInkOnScreen, CapturesTheWindowBeneathTheInkAndReadsIt) {
  ui::ensureApplication();
  if (!qEnvironmentVariableIsSet("KESTRO_INK_X_CHILD")) {
    ui::testing::runOnXServer("KESTRO_INK_X_CHILD", "ScreenInkOnScreen.CapturesTheWindowBeneathTheInkAndReadsIt",
                              {"800x600x24", false});
    return;
  }
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  std::string display = qEnvironmentVariable("DISPLAY").toStdString();
  VirtualScheduler main;
  ScopedMainQueue scope(main);
  VirtualScheduler captureQueue;  // run on this thread, so the capture's hops to the main queue run inline
  ui::screengrab::prepare();      // as at launch: windows keep their contents while covered
  const int left = 100, top = 60;
  std::vector<std::uint8_t> page = patternedPage();
  testing::XPictureWindow beneath(display, left, top, kPictureWidth, kPictureHeight, page);
  ASSERT_TRUE(beneath.ready());
  auto pump = [] {
    for (int i = 0; i < 15; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(10);
    }
  };

  ScreenInk::Capture capture;
  capture.queue = &captureQueue;
  auto ink = std::make_shared<ScreenInk>(capture);
  std::vector<std::optional<InkGesture>> published;
  auto watch = ink->gesture.publisher().sink([&](const std::optional<InkGesture>& g) { published.push_back(g); });
  // A closed circle of radius 200 around the screen's centre, about 10 points a tick.
  std::vector<Point> loop = arc({400, 300}, 200, 90, 450, 3);
  ui::input::setTestState(std::nullopt, loop.front());
  ink->begin();
  for (const Point& p : loop) {
    ui::input::setTestState(std::nullopt, p);
    main.advance(kTick);
  }
  ink->finish();
  ui::input::setTestState(std::nullopt, std::nullopt);
  ASSERT_TRUE(ink->gesture->has_value());
  const InkGesture mark = *ink->gesture.get();
  EXPECT_EQ(mark.shape, Shape::circle);
  pump();

  // The stroke shows on screen at the circle's top, over the ramp.
  testing::XUser user(display);
  ASSERT_TRUE(user.connected());
  auto shown = user.capture(390, 90, 20, 20);
  int red = 0;
  for (int y = 0; y < shown.height; ++y)
    for (int x = 0; x < shown.width; ++x) red += shown.at(x, y)[0] > shown.at(x, y)[1] + 60;
  EXPECT_GT(red, 20) << "the ink is drawn on the screen";
  ASSERT_EQ(ink->overlays().size(), 1u);
  EXPECT_TRUE(ink->overlays()[0]->panel->isVisible());

  Future<std::optional<InkGesture>> task = ink->gestureTask();
  captureQueue.runUntilIdle();
  ASSERT_TRUE(task.isReady());
  ASSERT_TRUE(task.get().has_value());
  const InkGesture done = *task.get();
  EXPECT_EQ(done.id, mark.id);
  EXPECT_EQ(done.shape, Shape::circle);
  ASSERT_NE(done.image, nullptr);
  auto pixels = done.image->pixels();
  ASSERT_TRUE(pixels && pixels->valid());
  // The circle's box (200, 100)-(600, 500) grown by 24: 448 pixels square from (176, 76).
  ASSERT_EQ(pixels->width, 448);
  ASSERT_EQ(pixels->height, 448);
  int wrong = 0;
  for (int y = 0; y < kRampHeight - (76 - top); ++y)
    for (int x = 0; x < pixels->width; ++x) {
      const std::uint8_t* got = &pixels->rgba[(std::size_t(y) * pixels->width + x) * 4];
      const std::uint8_t* want = &page[(std::size_t(y + 76 - top) * kPictureWidth + (x + 176 - left)) * 3];
      for (int c = 0; c < 3; ++c) wrong += std::abs(int(got[c]) - int(want[c])) > 2;
    }
  EXPECT_EQ(wrong, 0) << "the ramp beneath the ink, with none of the ink";
  EXPECT_EQ(done.text, "Solve for x\nThe area of a circle\nDivide both sides");

  main.runUntilIdle();
  std::vector<const InkGesture*> ofMark;
  for (const auto& g : published)
    if (g && g->id == mark.id) ofMark.push_back(&*g);
  ASSERT_EQ(ofMark.size(), 3u);  // the mark, with its image, with its text
  EXPECT_EQ(ofMark[0]->image, nullptr);
  EXPECT_NE(ofMark[1]->image, nullptr);
  EXPECT_EQ(ofMark[1]->text, std::nullopt);
  EXPECT_EQ(ofMark[2]->text, done.text);
  ink.reset();
  main.runUntilIdle();
}

}  // namespace
}  // namespace kestro
