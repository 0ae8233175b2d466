// The reader's errors, the font's MATH constants against an independent reader, and the
// geometry of laid-out formulas: what sits above, below or beside what.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "Platform/Math/MathFont.h"
#include "Platform/Math/MathLayout.h"
#include "Platform/Math/MathParser.h"
#include "Platform/Math/MathView.h"
#include "Platform/UI/Canvas.h"

namespace kestro::math {
namespace {

void ensureGui() {
  if (QGuiApplication::instance()) return;
  static int argc = 1;
  static char name[] = "PlatformMath_tests";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);
}

class MathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureGui();
    font = MathFont::shared();
    ASSERT_NE(font, nullptr) << "the STIX Math font (fonts-stix) is not installed";
  }
  Box lay(const std::string& latex, StyleLevel style = StyleLevel::Text, double size = 20) {
    ParseResult r = parseLatex(latex);
    EXPECT_FALSE(r.error) << latex << ": " << (r.error ? r.error->message : "");
    return typeset(*font, r.list, style, size);
  }
  uint32_t glyphOf(char32_t c) { return font->glyph(c); }
  // The first placed glyph drawn for a character (after the layout's letter styling).
  const GlyphItem* find(const Box& b, char32_t c) {
    uint32_t g = glyphOf(c);
    for (const auto& item : b.glyphs)
      if (item.glyph == g) return &item;
    return nullptr;
  }
  // Ink extent of a placed glyph, y downward.
  QRectF ink(const GlyphItem& g) {
    QRectF r = font->bounds(g.glyph);
    double k = g.size / font->unitsPerEm();
    return QRectF(g.x + r.left() * k, g.y + r.top() * k, r.width() * k, r.height() * k);
  }
  const MathFont* font = nullptr;
};

TEST(MathParser, RejectsMalformedOrUnknownInput) {
  const char* bad[] = {
      "\\frac{1}",
      "x^",
      "{x",
      "x}",
      "\\left( x",
      "x \\right)",
      "\\foo",
      "x^2^3",
      "x_1_2",
      "a & b",
      "{a \\\\ b}",
      "\\sqrt[3",
      "\\text{a",
      "x^{}^{}",
      "\\begin{pmatrix} 1 \\end{bmatrix}",
      "\\begin{tabular}x\\end{tabular}",
      "\\left\\foo x \\right)",
      "\\not\\alpha",
      "$x$",
      "x'^2^3",
  };
  for (const char* s : bad) EXPECT_TRUE(parseLatex(s).error) << s;
  std::string deep(5000, '{');
  EXPECT_TRUE(parseLatex(deep + "x" + std::string(5000, '}')).error);
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\\hat";
  EXPECT_TRUE(parseLatex(accents + "x").error);
  EXPECT_TRUE(parseLatex("\xff\xfe").error);
}

TEST(MathParser, ReadsStructure) {
  ParseResult r = parseLatex("x'^2_i + \\frac12 \\le \\sum\\limits_{k} \\sin x");
  ASSERT_FALSE(r.error) << r.error->message;
  ASSERT_EQ(r.list.size(), 8u);
  r.list.erase(r.list.begin());  // x
  // The prime follows at full size and takes the scripts.
  const MathNode& prime = r.list[0];
  EXPECT_EQ(prime.ch, char32_t(0x2032));
  ASSERT_TRUE(prime.sup && prime.sub);
  EXPECT_EQ((*prime.sup)[0].ch, char32_t('2'));
  EXPECT_EQ(r.list[1].type, AtomType::Bin);
  EXPECT_EQ(r.list[2].kind, MathNode::Kind::Fraction);
  EXPECT_EQ(r.list[2].body.size(), 1u);
  EXPECT_EQ(r.list[2].body2.size(), 1u);
  EXPECT_EQ(r.list[3].type, AtomType::Rel);
  EXPECT_TRUE(r.list[4].largeOperator);
  EXPECT_EQ(r.list[4].limits, std::optional<bool>(true));
  EXPECT_EQ(r.list[5].kind, MathNode::Kind::Text);
  EXPECT_EQ(r.list[5].text, "sin");

  // Lines broken outside an environment stack up centred.
  ParseResult lines = parseLatex("a = b \\\\ c = d \\\\");
  ASSERT_FALSE(lines.error) << lines.error->message;
  ASSERT_EQ(lines.list.size(), 1u);
  EXPECT_EQ(lines.list[0].environment, "gathered");
  EXPECT_EQ(lines.list[0].cells.size(), 2u);

  ParseResult m = parseLatex("\\begin{pmatrix} a & b \\\\ c & d \\\\ \\end{pmatrix}");
  ASSERT_FALSE(m.error) << m.error->message;
  ASSERT_EQ(m.list[0].kind, MathNode::Kind::LeftRight);
  const MathNode& array = m.list[0].body[0];
  ASSERT_EQ(array.cells.size(), 2u);  // the trailing \\ adds no row
  EXPECT_EQ(array.cells[1].size(), 2u);
}

TEST_F(MathTest, TableMatchesAnIndependentReader) {
  // Parentheses, the brace, the radical and the sum sign; the letter x has no construction.
  const char32_t stretchy[] = {'(', '{', 0x221A, 0x2211, 'x'};
  std::string cmd = std::string(KESTRO_PYTHON) +
                    " " + KESTRO_TEST_DATA_DIR + "/read_math_constants.py '" +
                    font->path().toStdString() + "'";
  for (char32_t c : stretchy) cmd += " " + std::to_string(glyphOf(c));
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, double> reference;
  std::map<uint32_t, std::string> constructions;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    if (name == "construction") {
      uint32_t glyph;
      in >> glyph;
      std::string rest;
      std::getline(in, rest);
      constructions[glyph] = rest;
    } else {
      in >> reference[name];
    }
  }
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_EQ(reference.size(), size_t(MathConstant::Count) + 1);
  EXPECT_EQ(reference["unitsPerEm"], font->unitsPerEm());
  const std::pair<const char*, MathConstant> checked[] = {
      {"ScriptPercentScaleDown", MathConstant::ScriptPercentScaleDown},
      {"DisplayOperatorMinHeight", MathConstant::DisplayOperatorMinHeight},
      {"AxisHeight", MathConstant::AxisHeight},
      {"SubscriptShiftDown", MathConstant::SubscriptShiftDown},
      {"SuperscriptShiftUp", MathConstant::SuperscriptShiftUp},
      {"FractionRuleThickness", MathConstant::FractionRuleThickness},
      {"FractionDenomDisplayStyleGapMin", MathConstant::FractionDenomDisplayStyleGapMin},
      {"RadicalKernAfterDegree", MathConstant::RadicalKernAfterDegree},
      {"RadicalDegreeBottomRaisePercent", MathConstant::RadicalDegreeBottomRaisePercent},
  };
  for (auto [n, c] : checked) EXPECT_EQ(font->constant(c), reference[n]) << n;

  ASSERT_EQ(constructions.size(), std::size(stretchy));
  for (char32_t c : stretchy) {
    uint32_t g = glyphOf(c);
    const GlyphConstruction* ours = font->vertical(g);
    std::string text;
    if (ours) {
      text = " variants";
      for (auto [variant, advance] : ours->variants) text += " " + std::to_string(variant);
      text += " parts";
      for (const auto& part : ours->parts) text += " " + std::to_string(part.glyph);
    } else {
      text = " none";
    }
    EXPECT_EQ(text, constructions[g]) << "U+" << std::hex << uint32_t(c);
  }
}

TEST_F(MathTest, WidthsGrowWithContentAndSpacing) {
  EXPECT_LT(lay("x").width, lay("xx").width);
  // Medium spaces around a binary operator, thick ones around a relation.
  double plain = lay("x+y").width - lay("x").width - lay("y").width - lay("+").width;
  double rel = lay("x=y").width - lay("x").width - lay("y").width - lay("=").width;
  EXPECT_NEAR(plain, 2 * 4.0 / 18 * 20, 0.6);
  EXPECT_NEAR(rel, 2 * 5.0 / 18 * 20, 0.6);
  // A leading minus is a sign, not an operator, so it gets no space.
  EXPECT_NEAR(lay("-x").width, lay("\\mathrm{}{-}x").width, 0.01);
  EXPECT_LT(lay("-x").width, lay("y-x").width - lay("y").width);
  // In script style the operator spaces are dropped.
  double scripted = lay("x+y", StyleLevel::Script).width;
  double parts = lay("x", StyleLevel::Script).width + lay("y", StyleLevel::Script).width +
                 lay("+", StyleLevel::Script).width;
  EXPECT_NEAR(scripted, parts, 0.6);
}

TEST_F(MathTest, ScriptsSitAboveAndBelowTheBaseline) {
  Box b = lay("x^2");
  const GlyphItem* two = find(b, '2');
  ASSERT_NE(two, nullptr);
  EXPECT_LT(two->y, -0.3 * 20);  // raised by at least the font's shift
  EXPECT_LT(two->size, 20);      // and smaller
  EXPECT_GT(b.height, lay("x").height);

  Box s = lay("x_2");
  two = find(s, '2');
  ASSERT_NE(two, nullptr);
  EXPECT_GT(two->y, 0.2 * 20);
  EXPECT_GT(s.depth, 0);

  // Both: the gap between them is at least the font's minimum.
  Box both = lay("x_{2}^{3}");
  const GlyphItem *sub = find(both, '2'), *sup = find(both, '3');
  ASSERT_TRUE(sub && sup);
  double gap = ink(*sub).top() - ink(*sup).bottom();
  EXPECT_GE(gap + 0.01,
            font->constant(MathConstant::SubSuperscriptGapMin) * 20 / font->unitsPerEm());
}

TEST_F(MathTest, FractionBarLiesBetweenNumeratorAndDenominator) {
  for (StyleLevel style : {StyleLevel::Display, StyleLevel::Text}) {
    Box b = lay("\\frac{1}{2}", style);
    ASSERT_EQ(b.rules.size(), 1u);
    QRectF bar = b.rules[0];
    const GlyphItem *num = find(b, '1'), *den = find(b, '2');
    ASSERT_TRUE(num && den);
    EXPECT_LT(ink(*num).bottom(), bar.top());
    EXPECT_GT(ink(*den).top(), bar.bottom());
    // The bar is centred on the math axis.
    double axis = font->constant(MathConstant::AxisHeight) * 20 / font->unitsPerEm();
    EXPECT_NEAR(bar.center().y(), -axis, 0.01);
    EXPECT_NEAR(bar.height(),
                font->constant(MathConstant::FractionRuleThickness) * 20 / font->unitsPerEm(),
                1e-9);
  }
  EXPECT_GT(lay("\\frac{1}{2}", StyleLevel::Display).height,
            lay("\\frac{1}{2}", StyleLevel::Text).height);
  EXPECT_NEAR(lay("\\dfrac{1}{2}", StyleLevel::Text).height,
              lay("\\frac{1}{2}", StyleLevel::Display).height, 0.01);
  // A binomial has no bar.
  EXPECT_TRUE(lay("\\binom{n}{k}").rules.empty());
}

TEST_F(MathTest, DelimitersGrowWithTheirContent) {
  const char* growing[] = {
      "\\left( x \\right)",
      "\\left( \\frac{a}{b} \\right)",
      "\\left( \\frac{\\frac{a}{b}}{\\frac{c}{d}} \\right)",
      "\\left( \\frac{\\frac{\\frac{a}{b}}{c}}{\\frac{d}{\\frac{e}{f}}} \\right)",
  };
  double last = 0;
  for (const char* s : growing) {
    Box b = lay(s, StyleLevel::Display);
    // The opening parenthesis is the leftmost drawn thing.
    const GlyphItem* left = &b.glyphs[0];
    double lowest = 1e9, highest = -1e9;
    for (const auto& g : b.glyphs)
      if (g.x < 1) {
        lowest = std::min(lowest, ink(g).top());
        highest = std::max(highest, ink(g).bottom());
      }
    (void)left;
    double extent = highest - lowest;
    EXPECT_GT(extent, last) << s;
    EXPECT_GE(extent, 0.8 * (b.height + b.depth)) << s;
    last = extent;
  }
}

TEST_F(MathTest, BigDelimitersStepUpInSize) {
  double last = lay("(").height + lay("(").depth;
  for (const char* s : {"\\big(", "\\Big(", "\\bigg(", "\\Bigg("}) {
    Box b = lay(s);
    EXPECT_GT(b.height + b.depth, last + 0.2 * 20) << s;
    last = b.height + b.depth;
  }
  EXPECT_GE(last, 3.0 * 20 - 0.5);
}

TEST_F(MathTest, LargeOperatorsTakeLimitsInDisplayStyleOnly) {
  Box display = lay("\\sum_{i=1}^{n} i", StyleLevel::Display);
  Box text = lay("\\sum_{i=1}^{n} i", StyleLevel::Text);
  const GlyphItem* sum = find(display, 0x2211);
  ASSERT_EQ(sum, nullptr) << "display style uses a larger variant of the sign";
  const GlyphItem* n = find(display, 0x1D45B);  // italic n
  ASSERT_NE(n, nullptr);
  // Above the operator, horizontally inside it.
  const GlyphItem& op = display.glyphs[0];
  EXPECT_LT(ink(*n).bottom(), ink(op).top());
  EXPECT_LT(n->x, ink(op).right());

  const GlyphItem* small = find(text, 0x2211);
  ASSERT_NE(small, nullptr);
  const GlyphItem* nt = find(text, 0x1D45B);
  ASSERT_NE(nt, nullptr);
  EXPECT_GT(nt->x, ink(*small).right() - 0.5);  // beside it
  EXPECT_GT(display.height + display.depth, text.height + text.depth);

  // A stacked limit puts its second line below the first, both under the sign.
  Box stacked = lay("\\sum_{\\substack{i < n \\\\ i \\ne j}} a_i", StyleLevel::Display);
  const GlyphItem* first = find(stacked, 0x1D45B);   // n
  const GlyphItem* second = find(stacked, 0x1D457);  // j
  ASSERT_TRUE(first && second);
  EXPECT_GT(second->y, first->y + 5);
  EXPECT_GT(ink(*first).top(), ink(stacked.glyphs[0]).bottom());
  EXPECT_TRUE(parseLatex("\\substack{a \\\\ b").error);

  // Integrals keep their scripts beside them even in display style.
  Box integral = lay("\\int_0^1 x", StyleLevel::Display);
  const GlyphItem& sign = integral.glyphs[0];
  const GlyphItem* one = find(integral, '1');
  ASSERT_NE(one, nullptr);
  EXPECT_GT(one->x, sign.x + 0.5 * ink(sign).width());
}

TEST_F(MathTest, RadicalsAccentsAndArrays) {
  Box x = lay("x"), root = lay("\\sqrt{x}"), cube = lay("\\sqrt[3]{x}");
  EXPECT_GT(root.height, x.height);
  EXPECT_EQ(root.rules.size(), 1u);
  EXPECT_GT(cube.width, root.width);
  // The rule over the radicand clears it.
  const GlyphItem* letter = find(root, 0x1D465);
  ASSERT_NE(letter, nullptr);
  EXPECT_LT(root.rules[0].bottom(), ink(*letter).top());

  EXPECT_GT(lay("\\hat{x}").height, x.height);
  EXPECT_GT(lay("\\vec{v}").height, lay("v").height);
  EXPECT_GT(lay("\\overline{AB}").height, lay("AB").height);
  // A boxed answer is framed on all four sides with room around it.
  Box answer = lay("x"), framed = lay("\\boxed{x}");
  EXPECT_EQ(framed.rules.size(), 4u);
  EXPECT_GT(framed.width, answer.width);
  EXPECT_GT(framed.height, answer.height);
  EXPECT_GT(framed.depth, answer.depth);
  // Cancelling strokes cross the content: one, the other way, or both.
  EXPECT_EQ(lay("\\cancel{x}").strokes.size(), 1u);
  EXPECT_EQ(lay("\\bcancel{x}").strokes.size(), 1u);
  EXPECT_EQ(lay("\\xcancel{x}").strokes.size(), 2u);
  QRectF cross = lay("\\cancel{x}").strokes[0].boundingRect();
  EXPECT_LT(cross.left(), 0.5);
  EXPECT_GT(cross.right(), answer.width - 0.5);

  Box one = lay("\\begin{pmatrix} a \\end{pmatrix}");
  Box two = lay("\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}");
  EXPECT_GT(two.height + two.depth, one.height + one.depth);
  EXPECT_GT(two.width, one.width);
  Box cases = lay("f(x) = \\begin{cases} 1 & x > 0 \\\\ 0 & \\text{otherwise} \\end{cases}");
  EXPECT_FALSE(cases.texts.empty());
  // Array columns follow their letters: the narrow entry sits left, centred or right.
  for (auto [spec, expected] : {std::pair{"l", 0.0}, {"c", 0.5}, {"r", 1.0}}) {
    Box arr = lay(std::string("\\begin{array}{") + spec + "} 1 \\\\ 1111 \\end{array}");
    const GlyphItem* first = &arr.glyphs[0];
    double slack = lay("1111").width - lay("1").width;
    EXPECT_NEAR(first->x, expected * slack, 0.01) << spec;
  }
  EXPECT_TRUE(parseLatex("\\begin{array}{cp{2cm}} a \\end{array}").error);
  EXPECT_FALSE(parseLatex("\\begin{align*} a &= b \\\\ c &= d \\end{align*}").error);
}

TEST_F(MathTest, DescentCoversDescenders) {
  EXPECT_GT(lay("y").depth, lay("x").depth + 0.1 * 20);
  EXPECT_GT(lay("\\frac{1}{2}").depth, 0.2 * 20);
  EXPECT_GT(lay("x_1").depth, 0.1 * 20);
}

TEST_F(MathTest, ViewReportsErrorsSizeAndDescent) {
  MathView v;
  v.setStyle(MathViewStyle::text);
  v.setFontSize(20);
  v.setDisplaysErrorInline(false);
  v.setLatex("\\frac{1}");
  EXPECT_TRUE(v.parseError());
  EXPECT_EQ(v.fittingSize(), ui::Size{});
  v.layout();
  EXPECT_EQ(v.laidOutFormula(), nullptr);
  v.setDisplaysErrorInline(true);
  EXPECT_GT(v.fittingSize().width, 0);

  v.setLatex("y^2");
  EXPECT_FALSE(v.parseError());
  ui::Size s = v.fittingSize();
  EXPECT_GT(s.width, 0);
  v.setFrame({{0, 0}, s});
  v.layout();
  auto f = v.laidOutFormula();
  ASSERT_NE(f, nullptr);
  EXPECT_NEAR(f->ascent() + f->descent(), s.height, 1e-9);
  EXPECT_GT(f->descent(), 0);
  EXPECT_NEAR(f->origin().y, f->ascent(), 1e-9);

  // A larger size scales the formula.
  v.setFontSize(40);
  EXPECT_NEAR(v.fittingSize().width, 2 * s.width, 0.05 * s.width);
}

// Letters whose ink reaches past their advance or below the origin stay inside the view.
TEST_F(MathTest, ViewExtentHoldsAllInk) {
  for (const char* latex : {"f", "j", "\\hat{f}", "Y^{f}_{j}", "\\int f", "\\mathcal{L}"}) {
    MathView v;
    v.setStyle(MathViewStyle::text);
    v.setFontSize(40);
    v.setTextColor(ui::Color::black());
    v.setLatex(latex);
    ui::Size s = v.fittingSize();
    v.setFrame({{0, 0}, s});
    v.layout();
    auto f = v.laidOutFormula();
    ASSERT_NE(f, nullptr) << latex;
    const int margin = 30;
    QImage img(int(s.width) + 2 * margin, int(s.height) + 2 * margin, QImage::Format_ARGB32);
    img.fill(Qt::white);
    {
      QPainter p(&img);
      p.translate(margin, margin);
      ui::GraphicsContext gc(p);
      f->draw(gc);
    }
    int outside = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (qGray(img.pixel(x, y)) < 200 && (x < margin - 1 || y < margin - 1 ||
                                             x > margin + s.width + 1 || y > margin + s.height + 1))
          ++outside;
    EXPECT_EQ(outside, 0) << latex;
  }
}

// A translucent colour stays even where the pieces of a tall bracket overlap.
TEST_F(MathTest, TranslucentInkDoesNotDarkenOverlaps) {
  MathView v;
  v.setStyle(MathViewStyle::display);
  v.setFontSize(30);
  v.setTextColor(ui::Color{0, 0, 0, 0.5});
  v.setLatex("\\left( \\begin{matrix} 1 \\\\ 2 \\\\ 3 \\\\ 4 \\\\ 5 \\\\ 6 \\end{matrix} \\right)");
  ui::Size s = v.fittingSize();
  v.setFrame({{0, 0}, s});
  v.layout();
  auto f = v.laidOutFormula();
  ASSERT_NE(f, nullptr);
  QImage img(int(std::ceil(s.width)), int(std::ceil(s.height)), QImage::Format_ARGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    ui::GraphicsContext gc(p);
    f->draw(gc);
  }
  int darkest = 255;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) darkest = std::min(darkest, qGray(img.pixel(x, y)));
  EXPECT_GE(darkest, 124);  // half-transparent black on white, once
  EXPECT_LE(darkest, 131);  // and the ink is there
}

// Renders a gallery of formulas to PNG files for a person to look at, and checks each has ink
// inside its image, in the colour asked for.
TEST_F(MathTest, GalleryRendersToPng) {
  const char* gallery[] = {
      "x^2 + y^2 = r^2",
      "\\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}",
      "\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}",
      "\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}",
      "\\lim_{x \\to 0} \\frac{\\sin x}{x} = 1",
      "\\left[ \\frac{a}{b} \\right] \\cdot \\left\\{ x \\mid x \\in \\mathbb{R} \\right\\}",
      "\\begin{pmatrix} 1 & 2 \\\\ 3 & 4 \\end{pmatrix} \\begin{bmatrix} x \\\\ y \\end{bmatrix}",
      "f(x) = \\begin{cases} x^2 & x \\ge 0 \\\\ -x & \\text{otherwise} \\end{cases}",
      "\\hat{x} + \\bar{y} + \\vec{v} \\ne \\alpha\\beta\\gamma \\times \\Omega",
      "\\sqrt[3]{8} = 2, \\quad \\binom{n}{k} = \\frac{n!}{k!(n-k)!}",
      "\\mathbf{F} = m\\mathbf{a}, \\quad \\mathrm{d}x, \\quad \\mathcal{L}",
      "\\begin{aligned} a &= b + c \\\\ &= d \\end{aligned}",
      "\\boxed{x = \\tfrac{3}{4}}, \\quad \\frac{\\cancel{2} x}{\\cancel{2}} = x",
      "f'(x) = 3x^2, \\quad f''(x), \\quad 45^\\circ, \\quad 10^{-3}, \\quad e^{i\\pi} + 1 = 0",
      "\\sin^2\\theta + \\cos^2\\theta = 1, \\log_2 8 = 3, \\overrightarrow{AB}, a \\bmod b, x "
      "\\pmod{3}",
      "|x| + \\|v\\| + \\lfloor x \\rfloor + \\{1, 2\\} \\big( \\Big( \\bigg( \\Bigg( \\langle u, "
      "v \\rangle",
      "\\underbrace{a + b + c}_{\\text{three terms}} \\overset{\\text{def}}{=} \\overbrace{x "
      "y}^{2}",
      "\\left\\{ \\begin{matrix} 1 \\\\ 2 \\\\ 3 \\\\ 4 \\\\ 5 \\\\ 6 \\end{matrix} \\right) "
      "\\sqrt{\\frac{\\frac{\\frac{a}{b}}{\\frac{c}{d}}}{\\frac{\\frac{e}{f}}{\\frac{g}{h}}}}",
  };
  int index = 0;
  for (const char* latex : gallery) {
    MathView v;
    v.setStyle(MathViewStyle::display);
    v.setFontSize(24);
    v.setTextColor(ui::Color{0, 0, 1, 1});
    v.setDisplaysErrorInline(false);
    v.setLatex(latex);
    ASSERT_FALSE(v.parseError()) << latex << ": " << *v.parseError();
    ui::Size s = v.fittingSize();
    v.setFrame({{0, 0}, s});
    v.layout();
    auto f = v.laidOutFormula();
    ASSERT_NE(f, nullptr) << latex;
    QImage img(int(std::ceil(s.width)) * 2, int(std::ceil(s.height)) * 2, QImage::Format_ARGB32);
    img.fill(Qt::white);
    {
      QPainter p(&img);
      p.scale(2, 2);
      ui::GraphicsContext gc(p);
      f->draw(gc);
    }
    std::string path =
        std::string(KESTRO_TEST_BINARY_DIR) + "/math-gallery-" + std::to_string(index++) + ".png";
    EXPECT_TRUE(img.save(QString::fromStdString(path)));
    int inked = 0, stray = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        QColor c = img.pixelColor(x, y);
        if (c == Qt::white) continue;
        ++inked;
        if (c.blue() < c.red() || c.blue() < c.green()) ++stray;
      }
    EXPECT_GT(inked, img.width() * img.height() / 50) << latex;
    EXPECT_EQ(stray, 0) << latex;
    // The ink fills most of the image's height: the image is the formula's own extent.
    int top = img.height(), bottom = -1;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixelColor(x, y) != Qt::white) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    EXPECT_GT(bottom - top, 0.7 * img.height()) << latex;
  }
}

}  // namespace
}  // namespace kestro::math
