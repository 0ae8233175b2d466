// Frame transforms and drawing, checked on offscreen images.

#include "MorphletUI/MorphletDrawing.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>

#include "MorphletCore/MorphletGenerator.h"
#include "MorphletCore/MorphletGeometry.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Host.h"

namespace morphlet {
namespace {

using T = MorphletAffineTransform;

void expectPointNear(MorphletPoint a, MorphletPoint b) {
  EXPECT_NEAR(a.x, b.x, 1e-9);
  EXPECT_NEAR(a.y, b.y, 1e-9);
}

TEST(MorphletDrawing, AffineOrder) {
  // Translate then scale: (1, 0) → (11, 0) → (22, 0).
  expectPointNear(T::translation(10, 0).then(T::scale(2, 2)).apply({1, 0}), {22, 0});
  expectPointNear(T::scale(2, 2).then(T::translation(10, 0)).apply({1, 0}), {12, 0});
  // Rotation by 90°: +x turns toward +y (clockwise on screen).
  expectPointNear(T::rotation(M_PI / 2).apply({1, 0}), {0, 1});
  expectPointNear(T{}.thenAbout(T::scale(2, 2), {50, 50}).apply({60, 50}), {70, 50});
}

MorphletLayout oneEye(double rotation) {
  MorphletLayout l;
  l.eyes = {{50, 50, 5, 20, 2, rotation}};
  l.bodyPath = MorphletGeometry::box(50, 50, 30, 30);
  return l;
}

TEST(MorphletDrawing, MotionTransforms) {
  MorphletMotionState still;
  still.eyes.resize(2);
  EXPECT_EQ(motionTransforms(still, oneEye(0)).body, T{});
  MorphletMotionState hover = still;
  hover.body.hoverScale = 1.04;
  const T body = motionTransforms(hover, oneEye(0)).body;
  expectPointNear(body.apply({50, 50}), {50, 50});
  expectPointNear(body.apply({100, 50}), {102, 50});
  // A 30° eye blinking to 0.1 shrinks along its own tilted axis: its long axis point moves to the
  // centre, its short axis point stays.
  MorphletMotionState blink = still;
  blink.eyes[0].blinkScaleY = 0.1;
  const double r = 30 * M_PI / 180;
  const T eye = motionTransforms(blink, oneEye(30)).eyes.at(0);
  const MorphletPoint longAxis{50 - 20 * std::sin(r), 50 + 20 * std::cos(r)};
  const MorphletPoint shortAxis{50 + 5 * std::cos(r), 50 + 5 * std::sin(r)};
  expectPointNear(eye.apply(longAxis), {50 - 2 * std::sin(r), 50 + 2 * std::cos(r)});
  expectPointNear(eye.apply(shortAxis), shortAxis);
  // Without an eye state the eye only follows the saccade and gaze.
  MorphletMotionState none;
  none.saccadeOffset = {1, 2};
  none.gazeOffset = {0.5, -1};
  MorphletLayout two = oneEye(10);
  two.eyes.push_back(two.eyes[0]);
  none.eyes.resize(1);
  none.eyes[0].blinkScaleY = 0.5;
  const auto ts = motionTransforms(none, two);
  ASSERT_EQ(ts.eyes.size(), 2u);
  EXPECT_EQ(ts.eyes[1], T::translation(1.5, 1));
}

struct Canvas {
  explicit Canvas(int w, int h) : image(w, h, QImage::Format_ARGB32_Premultiplied) {
    image.fill(Qt::transparent);
  }
  void draw(const MorphletLayout& l, const MorphletPalette& p, const std::optional<MorphletBackdrop>& b,
            std::vector<T> eyes = {}, T body = {}, kestro::ui::Size size = {0, 0}) {
    if (size.width == 0 && size.height == 0) size = {double(image.width()), double(image.height())};
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    kestro::ui::GraphicsContext g(painter);
    drawAvatar(g, size, l, body, eyes, p, b);
  }
  int alpha(int x, int y) const { return qAlpha(image.pixel(x, y)); }
  QImage image;
};

class MorphletDrawingImages : public ::testing::Test {
 protected:
  void SetUp() override { kestro::ui::ensureApplication(); }
  const MorphletPalette palette{"#ffffff", "#ff0000", "#0000ff"};
  const MorphletBackdrop square{MorphletBackdropShape::square, MorphletGenerator::backdropPath(MorphletBackdropShape::square), "#00ff00"};
};

TEST_F(MorphletDrawingImages, FitsTheLargestCentredSquare) {
  Canvas c(200, 100);
  c.draw(oneEye(0), palette, square);
  EXPECT_EQ(c.alpha(49, 50), 0);
  EXPECT_EQ(c.alpha(51, 5), 255) << "the backdrop fills the square";
  EXPECT_EQ(c.alpha(149, 95), 255);
  EXPECT_EQ(c.alpha(151, 50), 0);
  EXPECT_EQ(c.image.pixel(100, 20), QColor(255, 0, 0).rgba()) << "body";
  EXPECT_EQ(c.image.pixel(100, 50), QColor(0, 0, 255).rgba()) << "eye";
  EXPECT_EQ(c.image.pixel(60, 10), QColor(0, 255, 0).rgba()) << "backdrop";
  for (kestro::ui::Size empty : {kestro::ui::Size{0, 100}, kestro::ui::Size{200, 0}, kestro::ui::Size{-5, 100}}) {
    Canvas none(200, 100);
    none.draw(oneEye(0), palette, square, {}, {}, empty);
    EXPECT_EQ(none.image, Canvas(200, 100).image) << "nothing at all, not even the backdrop";
  }
}

TEST_F(MorphletDrawingImages, TransparentWithoutBackdropAndBlackForBadColours) {
  Canvas c(100, 100);
  c.draw(oneEye(0), {"#ffffff", "not a colour", "#0000ff"}, std::nullopt);
  EXPECT_EQ(c.alpha(5, 5), 0);
  EXPECT_EQ(c.image.pixel(50, 25), QColor(0, 0, 0).rgba());
}

TEST_F(MorphletDrawingImages, EyesDrawUnderTheirTransformsAndTheBody) {
  MorphletMotionState blink;
  blink.eyes.resize(2);
  blink.eyes[0].blinkScaleY = 0.1;
  blink.body.hoverOffsetY = -10;
  const MorphletLayout l = oneEye(30);
  const auto t = motionTransforms(blink, l);
  Canvas open(100, 100), closed(100, 100);
  open.draw(l, palette, std::nullopt);
  closed.draw(l, palette, std::nullopt, t.eyes, t.body);
  const double r = 30 * M_PI / 180;
  // 15 units along the eye's long axis: eye when open, body when blinking (lifted by 10).
  const int x = int(std::lround(50 - 15 * std::sin(r))), y = int(std::lround(50 + 15 * std::cos(r)));
  EXPECT_EQ(open.image.pixel(x, y), QColor(0, 0, 255).rgba());
  EXPECT_EQ(closed.image.pixel(x, y - 10), QColor(255, 0, 0).rgba());
  EXPECT_EQ(closed.image.pixel(50, 40), QColor(0, 0, 255).rgba()) << "the centre still shows the eye";
  EXPECT_EQ(closed.alpha(50, 85), 0) << "the body moved up by 10";
}

TEST(MorphletDrawing, PlatformPaths) {
  using C = MorphletPathCommand;
  const MorphletPath p{{C::move({10, 10}), C::horizontal(20), C::vertical(30), C::close(),
                        C::horizontal(40), C::quadratic({1, 2}, {3, 4}), C::cubic({5, 6}, {7, 8}, {9, 10})}};
  const auto q = platformPath(p);
  using V = kestro::ui::Path::Verb;
  ASSERT_EQ(q.elements().size(), 7u);
  EXPECT_EQ(q.elements()[1].p[0], (kestro::ui::Point{20, 10}));
  EXPECT_EQ(q.elements()[2].p[0], (kestro::ui::Point{20, 30}));
  EXPECT_EQ(q.elements()[3].verb, V::Close);
  EXPECT_EQ(q.elements()[4].p[0], (kestro::ui::Point{40, 10})) << "after a close: the subpath's start";
  EXPECT_EQ(q.elements()[5].verb, V::Quad);
  EXPECT_EQ(q.elements()[6].p[2], (kestro::ui::Point{9, 10}));
}

}  // namespace
}  // namespace morphlet
