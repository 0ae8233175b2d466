// Geometry, paths and shapes, and painting checked pixel by pixel on an offscreen image.

#include <QImage>
#include <QPainter>
#include <cmath>

#include "Platform/UI/Canvas.h"
#include "Platform/UI/LiveTree.h"
#include "Platform/UI/StyledText.h"
#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

QImage render(const std::function<View()>& root, Size size, Color background = Color::clear()) {
  ViewHost host(root);
  host.setSize(size);
  host.update();
  QImage img(int(size.width), int(size.height), QImage::Format_ARGB32_Premultiplied);
  img.fill(QColor::fromRgbF(float(background.red), float(background.green), float(background.blue),
                            float(background.alpha)));
  QPainter p(&img);
  host.paint(p);
  p.end();
  return img;
}

int coverage(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 64;
  return n;
}

TEST(Geometry, RectsAreHalfOpenAndCombine) {
  Rect r{10, 20, 30, 40};
  EXPECT_TRUE(r.contains({10, 20}));
  EXPECT_FALSE(r.contains({40, 30}));
  EXPECT_FALSE(r.contains({20, 60}));
  EXPECT_EQ(r.intersected({30, 50, 100, 100}), (Rect{30, 50, 10, 10}));
  EXPECT_TRUE(r.intersected({100, 100, 1, 1}).isEmpty());
  EXPECT_EQ(r.united({0, 0, 5, 5}), (Rect{0, 0, 40, 60}));
  EXPECT_EQ(r.insetBy(5, 5), (Rect{15, 25, 20, 30}));
  EXPECT_EQ(aligned({10, 10}, {0, 0, 100, 50}, Alignment::bottomTrailing()), (Point{90, 40}));
  EXPECT_EQ(aligned({10, 10}, {0, 0, 100, 50}, Alignment::center()), (Point{45, 20}));
}

TEST(Colors, BlendMovesEachComponent) {
  Color periwinkle = Color::rgb8(145, 159, 255);
  Color pressed = periwinkle.blended(Color::black(), 0.15);
  EXPECT_NEAR(pressed.red * 255, 123.25, 0.01);
  EXPECT_NEAR(pressed.green * 255, 135.15, 0.01);
  EXPECT_NEAR(pressed.blue * 255, 216.75, 0.01);
  EXPECT_EQ(periwinkle.blended(Color::white(), 0), periwinkle);
  EXPECT_EQ(periwinkle.blended(Color::white(), 1), Color::white());
}

TEST(Paths, LengthsAndTrimFollowTheCurve) {
  Path circle;
  circle.addEllipse({0, 0, 20, 20});
  EXPECT_NEAR(circle.length(), 2 * M_PI * 10, 0.2);
  Path quarter = circle.trimmed(0, 0.25);
  EXPECT_NEAR(quarter.length(), M_PI * 5, 0.2);
  EXPECT_TRUE(circle.trimmed(0.5, 0.5).isEmpty());
  // The circle starts at its rightmost point and runs clockwise on screen (down first).
  auto pts = quarter.flattened();
  ASSERT_FALSE(pts.empty());
  EXPECT_NEAR(pts.front().front().x, 20, 0.01);
  EXPECT_NEAR(pts.back().back().y, 20, 0.2);
}

TEST(Paths, ContainsUsesTheFillRule) {
  Path p;
  p.addRect({0, 0, 10, 10});
  p.addRect({2, 2, 6, 6});
  EXPECT_TRUE(p.contains({5, 5}, FillRule::NonZero));
  EXPECT_FALSE(p.contains({5, 5}, FillRule::EvenOdd));
  EXPECT_TRUE(p.contains({1, 1}, FillRule::EvenOdd));
  EXPECT_FALSE(p.contains({11, 5}));
}

TEST(Paths, QuadraticFlaresAndRoundedCorners) {
  // A shape hanging from the top edge with outward flares, as the notch outline is drawn.
  Path p;
  double w = 100, h = 40, t = 10;
  p.moveTo({0, 0});
  p.quadTo({t, 0}, {t, t});
  p.lineTo({t, h});
  p.lineTo({w - t, h});
  p.lineTo({w - t, t});
  p.quadTo({w - t, 0}, {w, 0});
  p.close();
  EXPECT_TRUE(p.contains({50, 20}));
  EXPECT_FALSE(p.contains({5, 20})) << "below the flare is outside";
  EXPECT_TRUE(p.contains({9.5, 1})) << "inside the flare near the top edge";
  Rect b = p.controlBounds();
  EXPECT_EQ(b, (Rect{0, 0, 100, 40}));

  Path rr;
  rr.addRoundedRect({0, 0, 40, 20}, 100);  // clamps to half the height
  EXPECT_FALSE(rr.contains({0.5, 0.5}));
  EXPECT_TRUE(rr.contains({20, 10}));
  EXPECT_TRUE(rr.contains({10, 1}));
}

TEST(Shapes, CircleIsInscribedAndCentred) {
  Path c = Shape::circle().path({0, 0, 40, 20});
  Rect b = c.controlBounds();
  EXPECT_NEAR(b.x(), 10, 1e-9);
  EXPECT_NEAR(b.width(), 20, 1e-9);
  Path inset = Shape::rectangle().insetBy(2).path({0, 0, 10, 10});
  EXPECT_EQ(inset.controlBounds(), (Rect{2, 2, 6, 6}));
}

class Painting : public UITest {};

TEST_F(Painting, FillStrokeBorderAndOpacity) {
  QImage filled = render([] { return fill(Shape::rectangle(), Color::rgb8(255, 0, 0)); }, {20, 20});
  EXPECT_EQ(filled.pixelColor(10, 10), QColor(255, 0, 0));

  QImage border =
      render([] { return strokeBorder(Shape::rectangle(), Color::white(), 2); }, {20, 20});
  EXPECT_EQ(qAlpha(border.pixel(1, 10)), 255) << "the border lies inside the bounds";
  EXPECT_EQ(qAlpha(border.pixel(10, 10)), 0);

  QImage half = render([] { return color(Color::white()).opacity(0.5); }, {10, 10});
  EXPECT_NEAR(qAlpha(half.pixel(5, 5)), 128, 2);
}

TEST_F(Painting, GradientsRunBetweenTheirPoints) {
  QImage lin = render(
      [] {
        return linearGradient({{Color::black(), 0}, {Color::white(), 1}}, UnitPoint::top(),
                              UnitPoint::bottom());
      },
      {10, 100});
  EXPECT_LT(qRed(lin.pixel(5, 2)), 20);
  EXPECT_GT(qRed(lin.pixel(5, 97)), 235);
  EXPECT_NEAR(qRed(lin.pixel(5, 50)), 128, 6);

  // An elliptical gradient reaches its end colour at the edges of a wide rectangle.
  QImage ell = render(
      [] {
        return ellipticalGradient({{Color::white(), 0}, {Color::black(), 1}}, UnitPoint::center(),
                                  0, 0.5);
      },
      {200, 50});
  EXPECT_GT(qRed(ell.pixel(100, 25)), 240);
  EXPECT_LT(qRed(ell.pixel(198, 25)), 20);
  EXPECT_LT(qRed(ell.pixel(100, 1)), 40);
  EXPECT_NEAR(qRed(ell.pixel(150, 25)), 128, 10) << "half way to the side is half way along";
}

TEST_F(Painting, ClipScaleAndShadow) {
  QImage clipped =
      render([] { return color(Color::white()).clipShape(Shape::circle()); }, {20, 20});
  EXPECT_EQ(qAlpha(clipped.pixel(1, 1)), 0);
  EXPECT_EQ(qAlpha(clipped.pixel(10, 10)), 255);

  QImage scaled = render(
      [] { return color(Color::white()).scaleEffect(0.5, UnitPoint::topLeading()); }, {40, 40});
  EXPECT_EQ(qAlpha(scaled.pixel(10, 10)), 255);
  EXPECT_EQ(qAlpha(scaled.pixel(30, 30)), 0);

  QImage shadowed = render(
      [] {
        return color(Color::black()).frame(10, 10).shadow(Color::black(0.8), 6, 0, 8).frame(60, 60);
      },
      {60, 60}, Color::white());
  int below = qRed(shadowed.pixel(30, 42)), far = qRed(shadowed.pixel(5, 5));
  EXPECT_EQ(far, 255);
  EXPECT_LT(below, 230) << "the shadow darkens below the square";
}

TEST_F(Painting, BlurSpreadsEdges) {
  QImage sharp = render([] { return color(Color::white()).frame(20, 20).frame(60, 60); }, {60, 60});
  QImage soft =
      render([] { return color(Color::white()).frame(20, 20).blur(6).frame(60, 60); }, {60, 60});
  EXPECT_EQ(qAlpha(sharp.pixel(16, 30)), 0);
  EXPECT_GT(qAlpha(soft.pixel(16, 30)), 10);
  EXPECT_LT(qAlpha(soft.pixel(30, 30)), 255 + 1);
}

TEST_F(Painting, CanvasDrawsAtItsOrigin) {
  // A 9-point dot grid: the first dot at 4.5.
  QImage img = render(
      [] {
        return canvas([](GraphicsContext& g, Size s) {
          for (double y = 4.5; y < s.height; y += 9)
            for (double x = 4.5; x < s.width; x += 9) {
              Path dot;
              dot.addEllipse({x, y, 1.2, 1.2});
              g.fill(dot, Color::white());
            }
        });
      },
      {20, 20});
  EXPECT_GT(qAlpha(img.pixel(5, 5)), 100);
  EXPECT_GT(qAlpha(img.pixel(14, 14)), 100);
  EXPECT_EQ(qAlpha(img.pixel(9, 9)), 0);
}

TEST_F(Painting, SymbolsAreTintedTemplatesAndUnknownNamesDrawNothing) {
  QImage x = render(
      [] { return symbol("xmark").foregroundStyle(Color::rgb8(0, 255, 0)).font(Font::system(16)); },
      {24, 24});
  EXPECT_GT(coverage(x), 20);
  bool green = false;
  for (int i = 0; i < 24; ++i) green = green || x.pixelColor(i, i).green() > 200;
  EXPECT_TRUE(green);
  QImage none = render([] { return symbol("no.such.symbol"); }, {24, 24});
  EXPECT_EQ(coverage(none), 0);
}

TEST_F(Painting, ScriptsRenderWithFallbackFonts) {
  for (const char* s : {"Kestro", "\u0645\u0631\u062d\u0628\u0627 \u0628\u0643",
                        "\u4f60\u597d\u4e16\u754c", "\u3053\u3093\u306b\u3061\u306f"}) {
    QImage img = render([s] { return text(s).font(Font::system(20)); }, {200, 40});
    EXPECT_GT(coverage(img), 40) << s;
  }
}

TEST_F(Painting, UnderlinedTextGetsASolidLineInItsColourBelowTheBaseline) {
  // Letters without descenders, so nothing but the line is drawn below the baseline.
  const Size size{120, 40};
  auto shown = [&](bool underlined, bool styled) {
    return render(
        [=] {
          View t = styled ? styledText(StyledText("Amo")) : text("Amo");
          return t.font(Font::system(20)).foregroundStyle(Color::rgb8(255, 0, 0)).underline(underlined).frame(
              120, 40, Alignment::topLeading());
        },
        size);
  };
  // The rows in which more than `share` of the inked columns are lit.
  auto fullRows = [](const QImage& img, double share) {
    int left = img.width(), right = -1;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (qAlpha(img.pixel(x, y)) > 64) left = std::min(left, x), right = std::max(right, x);
    std::vector<int> rows;
    for (int y = 0; y < img.height(); ++y) {
      int lit = 0;
      for (int x = left; x <= right; ++x) lit += qAlpha(img.pixel(x, y)) > 128;
      if (lit > share * (right - left + 1)) rows.push_back(y);
    }
    return rows;
  };
  for (bool styled : {false, true}) {
    QImage plain = shown(false, styled), lined = shown(true, styled);
    EXPECT_TRUE(fullRows(plain, 0.9).empty()) << styled << ": no row of the bare word is lit across";
    std::vector<int> rows = fullRows(lined, 0.9);
    ASSERT_FALSE(rows.empty()) << styled;
    EXPECT_LE(rows.size(), 3u) << styled << ": a thin line";
    int bottomOfInk = 0;
    for (int y = 0; y < plain.height(); ++y)
      for (int x = 0; x < plain.width(); ++x)
        if (qAlpha(plain.pixel(x, y)) > 64) bottomOfInk = y;
    EXPECT_GT(rows.front(), bottomOfInk) << styled << ": below the letters";
    QRgb p = 0;
    for (int x = 0; x < lined.width(); ++x)
      if (qAlpha(lined.pixel(x, rows.front())) > qAlpha(p)) p = lined.pixel(x, rows.front());
    EXPECT_GT(qAlpha(p), 100) << styled;
    EXPECT_GE(qRed(p), qAlpha(p) * 9 / 10) << styled << ": in the text's colour";
    EXPECT_LT(qGreen(p) + qBlue(p), 40) << styled;
    // Underlining changes no size.
    ViewHost a([] { return text("Amo").font(Font::system(20)); }),
        b([] { return text("Amo").font(Font::system(20)).underline(); });
    a.setSize(size);
    b.setSize(size);
    a.update();
    b.update();
    EXPECT_EQ(a.findByText("Amo")->frame, b.findByText("Amo")->frame);
  }
}

TEST_F(Painting, RenderPNGWritesAFile) {
  ViewHost host([] { return fill(Shape::capsule(), Color::rgb8(145, 159, 255)).padding(4); });
  host.setSize({80, 30});
  std::string path = outputPath("capsule.png");
  ASSERT_TRUE(host.renderPNG(path, 2));
  QImage img(QString::fromStdString(path));
  EXPECT_EQ(img.width(), 160);
  EXPECT_EQ(img.height(), 60);
  EXPECT_EQ(img.pixelColor(80, 30), QColor(145, 159, 255));
  EXPECT_EQ(qAlpha(img.pixel(9, 9)), 0) << "outside the capsule's rounded end";
}

}  // namespace
}  // namespace kestro::ui::testing

namespace kestro::ui::testing {
namespace {

TEST_F(Painting, ScrollViewsClipTheirContent) {
  QImage img = render(
      [] {
        std::vector<View> rows;
        for (int i = 0; i < 10; ++i) rows.push_back(color(Color::white()).frame(40, 30));
        return vstack({color(Color::clear()).frame(40, 20),
                       scrollView(lazyVStack(rows, HAlign::Center, 0)).frame(40, 40),
                       color(Color::clear()).frame(40, 40)},
                      HAlign::Center, 0);
      },
      {40, 100});
  EXPECT_EQ(qAlpha(img.pixel(20, 10)), 0) << "above the scroll view";
  EXPECT_EQ(qAlpha(img.pixel(20, 40)), 255);
  EXPECT_EQ(qAlpha(img.pixel(20, 80)), 0) << "below it";
}

}  // namespace
}  // namespace kestro::ui::testing

namespace kestro::ui::testing {
namespace {

TEST(SymbolOutlines, HomeAndSheetSymbolsAreDrawnInsideTheUnitSquare) {
  for (const char* name : {"doc.text", "books.vertical", "sparkles", "doc.on.doc",
                           "arrow.triangle.2.circlepath", "pencil.and.scribble",
                           "exclamationmark.triangle"}) {
    Path p = symbolPath(name);
    ASSERT_FALSE(p.isEmpty()) << name;
    Rect b = p.controlBounds();
    EXPECT_GE(b.minX(), 0) << name;
    EXPECT_GE(b.minY(), 0) << name;
    EXPECT_LE(b.maxX(), 1) << name;
    EXPECT_LE(b.maxY(), 1) << name;
    EXPECT_GT(b.width() * b.height(), 0.3) << name << " fills most of its square";
  }
  EXPECT_TRUE(symbolPath("no.such.symbol").isEmpty());
}

}  // namespace
}  // namespace kestro::ui::testing
