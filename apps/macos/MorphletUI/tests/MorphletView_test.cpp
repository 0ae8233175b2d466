// The avatar is a pure function of its seed (and the clock, when it moves).

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "MorphletUI/MorphletView.h"
#include "Platform/UI/Host.h"

namespace morphlet {
namespace {

using namespace kestro::ui;

QImage render(const MorphletView& v, double t) {
  ViewHost host([v] { return View(v); }, {[t] { return t; }, nullptr});
  host.setSize({v.size, v.size});
  host.update();
  QImage img(int(v.size * 2), int(v.size * 2), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(2, 2);
  host.paint(p);
  p.end();
  return img;
}

int opaquePixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 128;
  return n;
}

class MorphletViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
};

TEST_F(MorphletViewTest, SameSeedSameDrawingOtherSeedOtherDrawing) {
  MorphletView tutor{"tutor", 232, 40};
  QImage a = render(tutor, 100), b = render(tutor, 100);
  EXPECT_EQ(a, b);
  EXPECT_GT(opaquePixels(a), 40 * 40) << "the body covers a good part of the square";
  MorphletView other{"student-7", std::nullopt, 40};
  EXPECT_NE(render(other, 100), a);
  // Traits come from the seed alone; a given hue replaces only the hue.
  EXPECT_EQ(MorphletView{"student-7"}.traits().squash, other.traits().squash);
  EXPECT_NE(MorphletView{"student-7"}.traits().hue, MorphletView{"student-8"}.traits().hue);
  EXPECT_EQ((MorphletView{"x", 400}.traits().hue), 40);
}

TEST_F(MorphletViewTest, StillAvatarsIgnoreTheClockMovingOnesFollowIt) {
  MorphletView still{"tutor", 232, 40};
  EXPECT_EQ(render(still, 10), render(still, 11.3));
  MorphletView moving = still;
  moving.animation = MorphletAnimation::always;
  EXPECT_NE(render(moving, 10), render(moving, 10.7));
  EXPECT_EQ(render(moving, 10.7), render(moving, 10.7));
}

TEST_F(MorphletViewTest, BackgroundAndLabel) {
  MorphletView v{"tutor", 232, 20};
  v.background = true;
  v.accessibilityLabel = "Home";
  QImage img = render(v, 0);
  EXPECT_GT(qAlpha(img.pixel(10, 38)), 200) << "the squircle fills the corner area";
  ViewHost host([v] { return View(v); }, {[] { return 0.0; }, nullptr});
  host.setSize({20, 20});
  host.update();
  EXPECT_TRUE(host.findByAccessibilityLabel("Home"));
}

}  // namespace
}  // namespace morphlet
