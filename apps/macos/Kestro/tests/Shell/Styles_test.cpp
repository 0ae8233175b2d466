// The shared palette, blending, the two button styles and the decorations, checked against the
// values worked out by hand and against their rendering.

#include <cstdlib>

#include "Kestro/Shell/Palette.h"
#include "Kestro/Shell/Styles.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/UI/Canvas.h"

namespace kestro {
namespace {

using namespace ui;
using testing::inkBounds;
using testing::paintHost;

void expectColor(Color c, double r, double g, double b, double a) {
  EXPECT_NEAR(c.red * 255, r, 0.01);
  EXPECT_NEAR(c.green * 255, g, 0.01);
  EXPECT_NEAR(c.blue * 255, b, 0.01);
  EXPECT_NEAR(c.alpha, a, 1e-9);
}

TEST(Palette, ColoursHaveTheirEightBitComponentsAndOpacities) {
  struct Case {
    Color c;
    int r, g, b;
    double a;
  } cases[] = {
      {Palette::periwinkle, 0x91, 0x9F, 0xFF, 1}, {Palette::periwinkleDeep, 0x5B, 0x6C, 0xFF, 1},
      {Palette::charcoal, 0x1D, 0x21, 0x25, 1},   {Palette::charcoalFaint, 0x1D, 0x21, 0x25, 0.16},
      {Palette::paper, 0xF6, 0xEF, 0xDD, 1},      {Palette::paperShade, 0xEF, 0xE2, 0xBC, 1},
      {Palette::chipFill, 255, 255, 255, 0.09},   {Palette::chipFillHover, 255, 255, 255, 0.15},
      {Palette::mutedWhite, 255, 255, 255, 0.6},
  };
  for (const auto& k : cases) expectColor(k.c, k.r, k.g, k.b, k.a);
}

TEST(Palette, BlendMovesEveryComponentIncludingAlpha) {
  // (1 - f) * base + f * other, worked out by hand.
  expectColor(Palette::periwinkle.blended(Color::black(), 0), 145, 159, 255, 1);
  expectColor(Palette::periwinkle.blended(Color::black(), 1), 0, 0, 0, 1);
  // The pressed talk button: about 123/135/217.
  expectColor(Palette::periwinkle.blended(Color::black(), 0.15), 123.25, 135.15, 216.75, 1);
  expectColor(Palette::chipFill.blended(Palette::charcoal, 0.5), 142, 144, 146, 0.545);
}

class StylesTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
  testing::ManualClock clock;
  ViewHost::Options options() { return {clock.fn(), nullptr}; }
};

// Pixels brighter than the black backdrop: a chip's fill.
bool lit(QRgb p) {
  return qRed(p) > 8;
}

TEST_F(StylesTest, ChipScalesWhenPressedAndBrightensUnderThePointerEvenWhilePressed) {
  ViewHost host(
      [] {
        return button(text("Invite friends").id("label"), [] {})
            .buttonStyle(ChipButtonStyle{{6, 10, 6, 10}})
            .padding(20)
            .background(color(Color::black()));
      },
      options());
  host.setSize({200, 70});
  host.update();
  auto label = *host.findByIdentifier("label");
  QImage rest = paintHost(host, 2);
  QRect restBox = inkBounds(rest, lit);
  // The label sits in the padding: 6 above and below, 10 on either side.
  auto chipHeight = label.frame.height() + 12;
  EXPECT_NEAR(restBox.height() / 2.0, chipHeight, 1.0);
  EXPECT_NEAR(restBox.width() / 2.0, label.frame.width() + 20, 1.0);
  int restFill = qRed(rest.pixel(restBox.left() + 6, restBox.center().y()));
  EXPECT_NEAR(restFill, 0.09 * 255, 2) << "white at 0.09 over black";

  host.press(label);
  QImage pressed = paintHost(host, 2);
  QRect pressedBox = inkBounds(pressed, lit);
  EXPECT_NEAR(double(pressedBox.width()) / restBox.width(), 0.96, 0.02);
  EXPECT_NEAR(double(pressedBox.height()) / restBox.height(), 0.96, 0.03);
  EXPECT_NEAR(pressedBox.center().x(), restBox.center().x(), 1) << "scaled about its centre";

  // Hovered while pressed: the hover fill after its 0.12 s fade, with the pressed scale.
  host.pointerMoved(label.center());
  host.update();
  clock.t += 0.2;
  QImage both = paintHost(host, 2);
  QRect bothBox = inkBounds(both, lit);
  EXPECT_EQ(bothBox.width(), pressedBox.width());
  EXPECT_NEAR(qRed(both.pixel(bothBox.left() + 6, bothBox.center().y())), 0.15 * 255, 2);

  host.release(label);
  host.pointerExited();
  host.update();
  clock.t += 0.2;
  QImage after = paintHost(host, 2);
  EXPECT_EQ(inkBounds(after, lit), restBox);
  EXPECT_NEAR(qRed(after.pixel(restBox.left() + 6, restBox.center().y())), restFill, 1);
}

TEST_F(StylesTest, ChipHoverFillFadesOverATenthOfASecond) {
  ViewHost host(
      [] {
        return button(text("Go").id("label"), [] {})
            .buttonStyle(ChipButtonStyle{{6, 10, 6, 10}})
            .padding(10)
            .background(color(Color::black()));
      },
      options());
  host.setSize({80, 50});
  host.update();
  auto label = *host.findByIdentifier("label");
  QRect box = inkBounds(paintHost(host, 2), lit);
  QPoint probe(box.left() + 5, box.center().y());
  host.pointerMoved(label.center());
  host.update();
  clock.t += 0.04;
  int midway = qRed(paintHost(host, 2).pixel(probe));
  clock.t += 0.2;
  int settled = qRed(paintHost(host, 2).pixel(probe));
  EXPECT_GT(midway, 0.09 * 255 + 1);
  EXPECT_LT(midway, settled);
  EXPECT_NEAR(settled, 0.15 * 255, 2);
}

TEST_F(StylesTest, PaperButtonFillsAndBordersPerProminenceAndScalesWhenPressed) {
  for (bool prominent : {false, true}) {
    ViewHost host(
        [prominent] {
          return button(text("Open").id("label"), [] {})
              .buttonStyle(PaperButtonStyle{prominent})
              .padding(20)
              .background(color(Color::black()));
        },
        options());
    host.setSize({120, 60});
    host.update();
    auto label = *host.findByIdentifier("label");
    QImage img = paintHost(host, 2);
    QRect box = inkBounds(img, lit);
    EXPECT_NEAR(box.width() / 2.0, label.frame.width() + 20, 1.0);
    EXPECT_NEAR(box.height() / 2.0, label.frame.height() + 10, 1.0);
    // Inside the capsule, away from the text and the border: the fill over black.
    QRgb inside = img.pixel(box.left() + 10, box.center().y());
    Color expected = prominent ? Palette::periwinkle.opacity(0.55) : Color::white(1, 0.7);
    EXPECT_NEAR(qRed(inside), expected.red * expected.alpha * 255, 3) << prominent;
    EXPECT_NEAR(qBlue(inside), expected.blue * expected.alpha * 255, 3) << prominent;
    // The border at the left end, halfway down: charcoal over the fill.
    QRgb edge = img.pixel(box.left(), box.center().y());
    EXPECT_LT(qRed(edge), qRed(inside));

    host.press(label);
    QRect pressed = inkBounds(paintHost(host, 2), lit);
    EXPECT_NEAR(double(pressed.width()) / box.width(), 0.96, 0.02) << prominent;
  }
}

TEST(DotGridLayout, DotsEveryNinePointsFromFourAndAHalf) {
  using Rects = std::vector<Rect>;
  EXPECT_EQ(DotGrid::dotRects({20, 20}), (Rects{{4.5, 4.5, 1.2, 1.2},
                                                {13.5, 4.5, 1.2, 1.2},
                                                {4.5, 13.5, 1.2, 1.2},
                                                {13.5, 13.5, 1.2, 1.2}}));
  EXPECT_TRUE(DotGrid::dotRects({4.5, 100}).empty());
  EXPECT_TRUE(DotGrid::dotRects({100, 4.5}).empty());
  EXPECT_EQ(DotGrid::dotRects({22.5, 5}), (Rects{{4.5, 4.5, 1.2, 1.2}, {13.5, 4.5, 1.2, 1.2}}));
}

TEST_F(StylesTest, DotGridPaintsItsDotsAndLetsClicksThrough) {
  int taps = 0;
  ViewHost host(
      [&] {
        return button(color(Color::black()).frame(20, 20), [&] { ++taps; })
            .overlay(DotGrid{Color::white()});
      },
      options());
  host.setSize({20, 20});
  host.update();
  QImage img = paintHost(host, 10);
  // Centres of the four dots lit, the space between them dark.
  for (auto [x, y] : {std::pair{5.1, 5.1}, {14.1, 5.1}, {5.1, 14.1}, {14.1, 14.1}})
    EXPECT_GT(qRed(img.pixel(int(x * 10), int(y * 10))), 200) << x << "," << y;
  EXPECT_LT(qRed(img.pixel(90, 90)), 10);
  EXPECT_LT(qRed(img.pixel(50, 100)), 10);
  host.mouseDown({5.1, 5.1});
  host.mouseUp({5.1, 5.1});
  EXPECT_EQ(taps, 1) << "the click on a dot reaches the button below";
}

// The grid is drawn as one tiled cell; it looks as one path of all of dotRects' dots did, at
// whole and fractional pixel densities.
TEST_F(StylesTest, TheTiledDotGridMatchesEveryDotDrawnOnItsOwn) {
  const Color dots = Color::white(1, 0.5);
  const auto render = [&](View grid, double scale) {
    ViewHost host([grid] { return grid.frame(203, 131).background(color(Color::black())); },
                  options());
    host.setSize({203, 131});
    host.update();
    return paintHost(host, scale);
  };
  View byPath = canvas([dots](GraphicsContext& g, Size size) {
    Path all;
    for (const Rect& r : DotGrid::dotRects(size)) all.addEllipse(r);
    g.fill(all, dots);
  });
  for (double scale : {1.0, 2.0, 1.5}) {
    QImage tiled = render(DotGrid{dots}, scale), reference = render(byPath, scale);
    ASSERT_EQ(tiled.size(), reference.size());
    long inkTiled = 0, inkReference = 0;
    int worst = 0;
    for (int y = 0; y < tiled.height(); ++y)
      for (int x = 0; x < tiled.width(); ++x) {
        int a = qRed(tiled.pixel(x, y)), b = qRed(reference.pixel(x, y));
        inkTiled += a;
        inkReference += b;
        worst = std::max(worst, std::abs(a - b));
      }
    EXPECT_GT(inkReference, 0);
    EXPECT_NEAR(double(inkTiled), double(inkReference), 0.05 * inkReference) << "at " << scale;
    EXPECT_LE(worst, 2) << "at " << scale;
  }
}

TEST_F(StylesTest, HeaderFadeIs28PointsFromBlackToClear) {
  int taps = 0;
  ViewHost host(
      [&] {
        return zstack({button(color(Color::white()).frame(60, 80), [&] { ++taps; }),
                       View(HeaderFade{}).id("fade")},
                      Alignment::top());
      },
      options());
  host.setSize({60, 80});
  host.update();
  EXPECT_NEAR(host.findByIdentifier("fade")->frame.height(), 28, 1e-9);
  EXPECT_NEAR(host.findByIdentifier("fade")->frame.width(), 60, 1e-9);
  QImage img = paintHost(host, 1);
  auto whiteness = [&](int y) { return qRed(img.pixel(30, y)); };
  EXPECT_LT(whiteness(0), 10) << "black at the top";
  // At 0.45 of the height the black is at 0.6 over white: 0.4 * 255.
  EXPECT_NEAR(whiteness(int(0.45 * 28)), 0.4 * 255, 12);
  EXPECT_GT(whiteness(27), 240);
  EXPECT_EQ(whiteness(40), 255);
  host.mouseDown({30, 5});
  host.mouseUp({30, 5});
  EXPECT_EQ(taps, 1);
}

}  // namespace
}  // namespace kestro
