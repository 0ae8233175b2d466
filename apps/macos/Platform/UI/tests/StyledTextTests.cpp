// Styled text: runs with their own faces wrap like plain text, and inline images sit on the line
// moved by their baseline offset.

#include <QImage>
#include <QPainter>

#include "Platform/UI/Canvas.h"
#include "Platform/UI/LiveTree.h"
#include "Platform/UI/StyledText.h"
#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

std::shared_ptr<const DrawnImage> block(Size s, QColor c) {
  auto img = std::make_shared<DrawnImage>();
  img->size = s;
  img->draw = [s, c](GraphicsContext& gc) {
    gc.painter().fillRect(QRectF(0, 0, s.width, s.height), c);
  };
  return img;
}

Size measured(const StyledText& t, std::optional<double> width = std::nullopt,
              std::optional<int> lines = std::nullopt) {
  ViewHost host([=] {
    View v = styledText(t).font(Font::system(13)).lineLimit(lines).id("t");
    return width ? v.frame(*width, std::nullopt, Alignment{HAlign::Leading, VAlign::Top}) : v;
  });
  host.setSize({400, 400});
  host.update();
  auto e = host.findByIdentifier("t");
  return e ? e->frame.size : Size{};
}

// Rows of the rendered host where a colour appears.
std::pair<int, int> rowsOf(const QImage& img, QColor c) {
  int top = -1, bottom = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixelColor(x, y) == c) {
        if (top < 0) top = y;
        bottom = y;
      }
  return {top, bottom};
}

class StyledTextTest : public UITest {};

TEST_F(StyledTextTest, PlainRunsMeasureLikePlainText) {
  Size styled = measured(StyledText("Hello world"));
  ViewHost host([] { return text("Hello world").font(Font::system(13)).id("t"); });
  host.setSize({400, 400});
  host.update();
  EXPECT_EQ(styled, host.findByIdentifier("t")->frame.size);
  EXPECT_EQ(host.findByText("Hello world")->kind, "text");
}

TEST_F(StyledTextTest, FacesWrappingAndLineLimit) {
  TextRunStyle bold;
  bold.bold = true;
  TextRunStyle mono;
  mono.monospaced = true;
  EXPECT_GT(measured(StyledText("Wide words here", bold)).width,
            measured(StyledText("Wide words here")).width);
  EXPECT_NE(measured(StyledText("iiii", mono)).width, measured(StyledText("iiii")).width);

  StyledText longText = StyledText("one two three four five six seven eight nine ten ") +
                        StyledText("eleven twelve", bold);
  Size oneLine = measured(longText);
  Size wrapped = measured(longText, 80);
  EXPECT_LE(wrapped.width, 80);
  EXPECT_GT(wrapped.height, 2.5 * oneLine.height);
  EXPECT_NEAR(measured(longText, 80, 2).height, 2 * oneLine.height, 1);
  // A word longer than the line is cut between characters instead of overflowing.
  EXPECT_LE(measured(StyledText("Supercalifragilisticexpialidocious"), 60).width, 60);
  // Line feeds break lines.
  EXPECT_NEAR(measured(StyledText("a\nb\nc")).height, 3 * oneLine.height, 1);
}

TEST_F(StyledTextTest, TallImagesMakeTheLineTaller) {
  double plain = measured(StyledText("x")).height;
  StyledText t = StyledText("x ") + StyledText::image(block({10, 40}, Qt::red));
  EXPECT_GE(measured(t).height, 40);
  // Lowered by 6 points, the image takes 6 points of the room below the baseline that the font
  // already has, so the line needs less in all but stays as tall as the image.
  StyledText lowered = StyledText("x ") + StyledText::image(block({10, 40}, Qt::red), -6);
  EXPECT_LT(measured(lowered).height, measured(t).height);
  EXPECT_GE(measured(lowered).height, 40);
  // A small image stays within the line.
  EXPECT_EQ(measured(StyledText("x ") + StyledText::image(block({4, 4}, Qt::red))).height, plain);
  EXPECT_EQ(StyledText::image(block({4, 4}, Qt::red)).plainText(), "\xEF\xBF\xBC");
}

TEST_F(StyledTextTest, BaselineOffsetMovesTheImage) {
  // Two equal images side by side, the second lowered by 5 points: its bottom edge is 5 points
  // below the first one's.
  StyledText t = StyledText("ab ") + StyledText::image(block({12, 12}, Qt::blue)) +
                 StyledText(" ") + StyledText::image(block({12, 12}, Qt::red), -5) +
                 StyledText(" cd");
  ViewHost host([=] { return styledText(t).font(Font::system(13)); });
  host.setSize({200, 60});
  std::string path = outputPath("styled-text-baseline.png");
  ASSERT_TRUE(host.renderPNG(path, 1, Color::white()));
  QImage img(QString::fromStdString(path));
  img = img.convertToFormat(QImage::Format_ARGB32);
  auto [blueTop, blueBottom] = rowsOf(img, Qt::blue);
  auto [redTop, redBottom] = rowsOf(img, Qt::red);
  ASSERT_GE(blueTop, 0);
  ASSERT_GE(redTop, 0);
  EXPECT_EQ(redBottom - blueBottom, 5);
  EXPECT_EQ(redTop - blueTop, 5);
}


// Each node keeps its layouts per width across updates: a rebuild with equal text lays nothing
// out again, while new text, a new style on the same letters, new attributes or a new width
// are measured afresh.
TEST_F(StyledTextTest, CachedLayoutFollowsTextStyleAndWidth) {
  TextRunStyle bold;
  bold.bold = true;
  struct State {
    StyledText styled;
    std::string plain;
    double width = 300;
    double size = 13;
  } state{StyledText("alpha beta gamma delta"), "alpha beta gamma delta"};
  ViewHost host(
      [&] {
        return vstack({styledText(state.styled).font(Font::system(state.size)).id("styled"),
                       text(state.plain).font(Font::system(state.size)).id("plain")},
                      HAlign::Leading, 0)
            .frame(state.width, std::nullopt, Alignment::topLeading());
      },
      options());
  host.setSize({400, 400});
  host.update();
  auto sizeOf = [&](const char* id) {
    host.invalidate();
    host.update();
    return host.findByIdentifier(id)->frame.size;
  };
  Size styled0 = sizeOf("styled"), plain0 = sizeOf("plain");
  EXPECT_EQ(styled0, plain0);

  // An equal rebuild (new objects, same content) reuses every layout.
  std::size_t before = textLayoutCount();
  state.styled = StyledText("alpha beta gamma delta");
  EXPECT_EQ(sizeOf("styled"), styled0);
  EXPECT_EQ(textLayoutCount(), before);

  state.styled = StyledText("alpha beta gamma delta epsilon");
  state.plain = "alpha beta gamma delta epsilon";
  EXPECT_GT(sizeOf("styled").width, styled0.width);
  EXPECT_GT(sizeOf("plain").width, plain0.width);

  // The same letters in bold: only the style changed.
  state.styled = StyledText("alpha beta gamma delta", bold);
  EXPECT_GT(sizeOf("styled").width, styled0.width);

  // A narrower column wraps both texts.
  state.styled = StyledText("alpha beta gamma delta");
  state.plain = "alpha beta gamma delta";
  state.width = 60;
  EXPECT_GT(sizeOf("styled").height, 2 * styled0.height);
  EXPECT_GT(sizeOf("plain").height, 2 * plain0.height);
  state.width = 300;
  EXPECT_EQ(sizeOf("styled"), styled0);
  EXPECT_EQ(sizeOf("plain"), plain0);

  // Attributes from the environment count too.
  state.size = 20;
  EXPECT_GT(sizeOf("styled").height, styled0.height);
  EXPECT_GT(sizeOf("plain").height, plain0.height);
}


// Text scrolled out of view is skipped when painting; text that reaches into the view from
// above is still drawn.
TEST_F(StyledTextTest, PaintsTextThatReachesIntoTheView) {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "WWWWWWWW\n";
  ViewHost host(
      [&] {
        return scrollView(vstack({color(Color::black()).frame(200, 300),
                                  styledText(StyledText(lines)).font(Font::system(13)).id("tall"),
                                  text("below").font(Font::system(13))},
                                 HAlign::Leading, 0));
      },
      options());
  host.setSize({200, 100});
  host.update();
  host.scrollWheel({100, 50}, 0, -340);
  host.update();
  auto tall = *host.findByIdentifier("tall");
  ASSERT_LT(tall.frame.minY(), 0) << "starts above the view";
  ASSERT_GT(tall.frame.maxY(), 100) << "and runs past it";
  QImage img(200, 100, QImage::Format_ARGB32);
  img.fill(Qt::black);
  {
    QPainter p(&img);
    host.paint(p);
  }
  int inked = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qGray(img.pixel(x, y)) > 128) ++inked;
  EXPECT_GT(inked, 200);
}

}  // namespace
}  // namespace kestro::ui::testing
