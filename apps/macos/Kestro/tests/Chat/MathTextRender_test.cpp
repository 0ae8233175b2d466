// Typesetting through the render cache, and the composed runs that carry the formula images.

#include <gtest/gtest.h>

#include <cstdio>

#include <QImage>
#include <QPainter>

#include "Kestro/Chat/MathText.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/View.h"

namespace kestro {
namespace {

const ui::Color kWhite = ui::Color::white();
const ui::Color kRed = ui::Color{1, 0, 0, 1};

class MathTextRender : public ::testing::Test {
 protected:
  void SetUp() override { ui::ensureApplication(); }
};

TEST_F(MathTextRender, CacheTypesetsEachKeyOnce) {
  // A source of its own so that no other test has cached it.
  const std::string latex = "\\frac{a_{cache}}{b}";
  size_t before = MathText::typesetCount();
  auto first = MathText::render(latex, kWhite, false, 15);
  ASSERT_TRUE(first);
  auto again = MathText::render(latex, kWhite, false, 15);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->image, first->image);
  EXPECT_EQ(MathText::typesetCount(), before + 1);

  // Size, colour and style each make a key of their own.
  auto bigger = MathText::render(latex, kWhite, false, 12.5);
  auto red = MathText::render(latex, kRed, false, 15);
  auto display = MathText::render(latex, kWhite, true, 15);
  ASSERT_TRUE(bigger && red && display);
  EXPECT_EQ(MathText::typesetCount(), before + 4);
  EXPECT_NE(red->image, first->image);
  EXPECT_LT(bigger->image->size.width, first->image->size.width);
  EXPECT_GT(display->image->size.height, first->image->size.height);

  // A failure is cached like a success.
  EXPECT_FALSE(MathText::render("\\frac{1}{", kWhite, false, 15));
  EXPECT_FALSE(MathText::render("\\frac{1}{", kWhite, false, 15));
  EXPECT_FALSE(MathText::render("\\undefinedcommand", kWhite, false, 15));
  EXPECT_EQ(MathText::typesetCount(), before + 6);
}

// Forty display formulas streamed a few characters at a time, each prefix typeset as it
// arrives: the cache stays within its bounds and keeps what was used last.
TEST_F(MathTextRender, StreamedFormulasStayWithinTheCacheBounds) {
  std::vector<std::string> finals;
  for (int f = 0; f < 40; ++f) {
    std::string latex;
    for (int term = 0; latex.size() < 90; ++term)
      latex += (term ? " + " : "") + std::string("\\frac{x_{") + std::to_string(f) + "}}{" +
               std::to_string(term + 2) + "}";
    for (std::size_t n = 4; n <= latex.size(); n += 4) (void)MathText::render(latex.substr(0, n), kWhite, true, 15);
    (void)MathText::render(latex, kWhite, true, 15);
    finals.push_back(latex);
    auto use = MathText::cacheUse();
    ASSERT_LE(use.entries, MathText::kCacheEntries);
    ASSERT_LE(use.bytes, MathText::kCacheBytes);
  }
  auto use = MathText::cacheUse();
  std::printf("formula cache after 40 streamed formulas: %zu entries, %.1f MB (estimated)\n",
              use.entries, double(use.bytes) / (1 << 20));
  // The latest formula is still there; the first one, used long ago, has gone.
  std::size_t before = MathText::typesetCount();
  (void)MathText::render(finals.back(), kWhite, true, 15);
  EXPECT_EQ(MathText::typesetCount(), before);
  (void)MathText::render(finals.front(), kWhite, true, 15);
  EXPECT_EQ(MathText::typesetCount(), before + 1);
  // A hit moves an entry to the front: touched before the flood, it outlives older ones.
  (void)MathText::render(finals[1], kWhite, true, 15);
  for (int i = 0; i < int(MathText::kCacheEntries) - 2; ++i)
    (void)MathText::render("y_{" + std::to_string(i) + "}", kWhite, false, 15);
  before = MathText::typesetCount();
  (void)MathText::render(finals[1], kWhite, true, 15);
  EXPECT_EQ(MathText::typesetCount(), before) << "recently used, so kept";
}

TEST_F(MathTextRender, ColourDescriptionsDiffer) {
  EXPECT_NE(MathText::colorDescription(kWhite), MathText::colorDescription(kWhite.opacity(0.85)));
  EXPECT_NE(MathText::colorDescription(kWhite), MathText::colorDescription(kRed));
  EXPECT_EQ(MathText::colorDescription(kRed), MathText::colorDescription(ui::Color{1, 0, 0, 1}));
}

TEST_F(MathTextRender, ImageDrawsTheFormulaInItsColour) {
  auto r = MathText::render("y^2 + 1", kRed, false, 20);
  ASSERT_TRUE(r);
  EXPECT_GT(r->descent, 0);
  EXPECT_LT(r->descent, r->image->size.height);
  ui::Size s = r->image->size;
  QImage img(int(std::ceil(s.width)), int(std::ceil(s.height)), QImage::Format_ARGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    ui::GraphicsContext gc(p);
    r->image->draw(gc);
  }
  int red = 0, other = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y);
      if (c == Qt::white) continue;
      (c.red() >= c.green() && c.red() >= c.blue() ? red : other)++;
    }
  EXPECT_GT(red, 40);
  EXPECT_EQ(other, 0);
}

TEST_F(MathTextRender, TextRunCarriesLoweredImages) {
  EXPECT_TRUE(MathText::text("", kWhite, true, 15).empty());
  ui::StyledText t = MathText::text("Area $\\pi r_1^2$ **now**", kWhite, true, 15);
  ASSERT_EQ(t.runs().size(), 4u);
  EXPECT_EQ(t.runs()[0].text, "Area ");
  const ui::TextRun& formula = t.runs()[1];
  ASSERT_NE(formula.image, nullptr);
  auto r = MathText::render("\\pi r_1^2", kWhite, false, 15);
  ASSERT_TRUE(r);
  EXPECT_EQ(formula.image, r->image);
  EXPECT_GT(r->descent, 0);
  EXPECT_DOUBLE_EQ(formula.baselineOffset, -r->descent);
  EXPECT_EQ(formula.copyText, "$\\pi r_1^2$") << "copied as its source";
  EXPECT_EQ(t.runs()[3].text, "now");
  EXPECT_TRUE(t.runs()[3].style.bold);

  // A formula that cannot be typeset shows its source: a code span with Markdown, plain without.
  ui::StyledText md = MathText::text("see $\\nosuch{x}$ here", kWhite, true, 15);
  ASSERT_EQ(md.runs().size(), 3u);
  EXPECT_EQ(md.runs()[1].text, "\\nosuch{x}");
  EXPECT_TRUE(md.runs()[1].style.monospaced);
  EXPECT_EQ(md.runs()[1].image, nullptr);
  ui::StyledText plain = MathText::text("see $\\nosuch{x}$ here", kWhite, false, 15);
  EXPECT_EQ(plain.plainText(), "see \\nosuch{x} here");
  EXPECT_FALSE(plain.runs()[1].style.monospaced);

  // Markdown off leaves emphasis markers alone; amounts of money stay prose.
  EXPECT_EQ(MathText::text("**a** $5 and $10", kWhite, false, 15).plainText(), "**a** $5 and $10");
}

TEST_F(MathTextRender, AttributedStringPutsTheFontOnProse) {
  ui::Font font = ui::Font::system(13);
  EXPECT_TRUE(MathText::attributedString("", font, kWhite).empty());
  ui::StyledText t = MathText::attributedString("so $x_0$ and **$\\bad$**", font, kWhite);
  ASSERT_EQ(t.runs().size(), 5u);
  EXPECT_EQ(t.runs()[0].style.font, font);
  ASSERT_NE(t.runs()[1].image, nullptr);
  auto r = MathText::render("x_0", kWhite, false, 13);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(t.runs()[1].baselineOffset, -r->descent);
  EXPECT_EQ(t.runs()[1].copyText, "$x_0$");
  EXPECT_EQ(t.runs()[3].text, "\\bad");
  EXPECT_EQ(t.runs()[3].style.font, font);
  EXPECT_EQ(t.plainText(), "so \xEF\xBF\xBC and **\\bad**");  // no Markdown read
}

TEST_F(MathTextRender, BlockViewShowsTheFormulaOrItsSource) {
  ui::ViewHost good([] { return ui::View(MathBlockView{"\\int_0^1 x\\,dx", kWhite}); });
  good.setSize({300, 100});
  good.update();
  auto formula = good.findByAccessibilityLabel("\\int_0^1 x\\,dx");
  ASSERT_TRUE(formula);
  EXPECT_EQ(formula->frame.width(), 300);  // the full width offered
  auto r = MathText::render("\\int_0^1 x\\,dx", kWhite, true, 15);
  ASSERT_TRUE(r);
  EXPECT_NEAR(formula->frame.height(), r->image->size.height + 4, 0.01);

  // Wider than its column, the formula scrolls sideways instead of wrapping.
  const std::string wide =
      "a_1 + a_2 + a_3 + a_4 + a_5 + a_6 + a_7 + a_8 + a_9 + a_{10} + a_{11} + a_{12}";
  ui::ViewHost narrow([&] { return ui::View(MathBlockView{wide, kWhite}); });
  narrow.setSize({120, 100});
  narrow.update();
  auto block = narrow.findByAccessibilityLabel(wide);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->frame.width(), 120);
  auto canvasOf = [&] {
    for (const auto& e : narrow.elements())
      if (e.kind == "canvas") return e;
    return ui::Element{};
  };
  ui::Element before = canvasOf();
  EXPECT_GT(before.frame.width(), 200);
  EXPECT_TRUE(narrow.scrollWheel(block->center(), -60, 0));
  narrow.update();
  EXPECT_NEAR(canvasOf().frame.minX(), before.frame.minX() - 60, 0.01);

  ui::ViewHost bad([] { return ui::View(MathBlockView{"\\frac{1}{", kWhite}); });
  bad.setSize({300, 100});
  bad.update();
  auto source = bad.findByText("\\frac{1}{");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->kind, "text");
}

// A paragraph with inline formulas and a display block, rendered to a PNG in the build folder for
// a person to look at; the formulas must leave ink in their own colour.
TEST_F(MathTextRender, ParagraphRendersToPng) {
  const ui::Color formula = ui::Color{1, 0.8, 0.2, 1};
  ui::ViewHost host([&] {
    ui::StyledText run = MathText::text(
        "The roots of $ax^2 + bx + c = 0$ are $x = \\frac{-b \\pm \\sqrt{b^2-4ac}}{2a}$, so with "
        "**a = 1** the sum is $-b$ and the product $c$; amounts like $5 and $10 stay text.",
        formula, true, 15);
    return ui::vstack(
               {ui::styledText(run)
                    .font(ui::Font::system(15))
                    .foregroundStyle(kWhite)
                    .lineSpacing(3),
                ui::View(MathBlockView{"\\sum_{k=1}^{n} k^2 = \\frac{n(n+1)(2n+1)}{6}", formula})},
               ui::HAlign::Leading, 8)
        .padding(12)
        .frame(360, std::nullopt, ui::Alignment::topLeading());
  });
  host.setSize({360, 260});
  std::string path = std::string(KESTRO_TEST_BINARY_DIR) + "/math-text-paragraph.png";
  ASSERT_TRUE(host.renderPNG(path, 2, ui::Color::rgb8(24, 24, 28)));
  QImage img(QString::fromStdString(path));
  ASSERT_FALSE(img.isNull());
  int yellow = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y);
      if (c.red() > 180 && c.green() > 120 && c.blue() < 90) ++yellow;
    }
  EXPECT_GT(yellow, 2000);
}

}  // namespace
}  // namespace kestro
