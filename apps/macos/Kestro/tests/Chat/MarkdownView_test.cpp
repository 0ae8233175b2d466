#include "Kestro/Chat/MarkdownView.h"

#include <QClipboard>
#include <QGuiApplication>

#include "Kestro/tests/Chat/ChatViewsTestSupport.h"

namespace kestro::testing {
namespace {

class MarkdownViewTest : public ChatViewTest {
 protected:
  std::unique_ptr<ui::ViewHost> show(const std::string& markdown, ui::Size size = {400, 900}) {
    auto blocks = MarkdownBlock::parse(markdown);
    return host(
        [blocks] {
          return MarkdownView{blocks}.body().frame(
              ui::View::Flex{.maxWidth = ui::kInfinity,
                             .maxHeight = ui::kInfinity,
                             .alignment = ui::Alignment::topLeading()});
        },
        size);
  }
  ui::Rect frameOf(const ui::ViewHost& h, const std::string& s) {
    auto e = h.findByText(s);
    EXPECT_TRUE(e) << s;
    return e ? e->frame : ui::Rect{};
  }
};

TEST_F(MarkdownViewTest, EmptyColumnForNoBlocks) {
  auto h = show("");
  for (const auto& e : h->elements()) EXPECT_NE(e.kind, "text");
}

TEST_F(MarkdownViewTest, HeadingPaddingAndSizes) {
  auto h = show(
      "## First\n\nBody one\n\n## Second\n\nBody two\n\n#### Fourth\n\n### Third\n\n###### Sixth");
  EXPECT_NEAR(frameOf(*h, "First").minY(), 0, 0.01) << "the first block has no top padding";
  // 8 between blocks, plus 12 above a level-2 heading and 4 above deeper ones.
  EXPECT_NEAR(frameOf(*h, "Second").minY() - frameOf(*h, "Body one").maxY(), 20, 0.01);
  EXPECT_NEAR(frameOf(*h, "Fourth").minY() - frameOf(*h, "Body two").maxY(), 12, 0.01);
  double h2 = frameOf(*h, "Second").height(), h3 = frameOf(*h, "Third").height();
  double h6 = frameOf(*h, "Sixth").height(), body = frameOf(*h, "Body two").height();
  EXPECT_GT(h2, h3);
  EXPECT_GT(h3, h6);
  EXPECT_NEAR(h6, body, 0.01) << "level 6 uses the body size";
  EXPECT_NEAR(frameOf(*h, "Fourth").height(), h6, 0.01);
}

TEST_F(MarkdownViewTest, ListMarkersAndIndents) {
  auto h = show("- top\n  - middle\n    - deep\n\n3) third\n10. tenth");
  EXPECT_EQ(markdownListMarker({0, std::nullopt, ""}), "\u2022");
  EXPECT_EQ(markdownListMarker({1, std::nullopt, ""}), "\u25E6");
  EXPECT_EQ(markdownListMarker({0, "3", ""}), "3.");
  double x0 = frameOf(*h, "top").minX(), x1 = frameOf(*h, "middle").minX(),
         x2 = frameOf(*h, "deep").minX();
  EXPECT_NEAR(x1 - x0, 18, 0.01);
  EXPECT_NEAR(x2 - x0, 36, 0.01);
  EXPECT_NEAR(x0, 14 + 6, 0.01) << "a narrow marker takes 14 points";
  EXPECT_TRUE(hasText(*h, "3."));
  // Markers narrower than 14 points end at the same place.
  EXPECT_NEAR(frameOf(*h, "3.").maxX(), frameOf(*h, "\u2022").maxX(), 0.01);
  EXPECT_GE(frameOf(*h, "tenth").minX(), frameOf(*h, "third").minX())
      << "a wide marker widens its own row";
}

TEST_F(MarkdownViewTest, TablesEvenOutTheirRows) {
  auto h = show("| A | B | C |\n|---|---|---|\n| 1 |\n| x | y | z | extra |");
  EXPECT_TRUE(hasText(*h, "A"));
  EXPECT_TRUE(hasText(*h, "1"));
  EXPECT_FALSE(hasText(*h, "extra"));
  EXPECT_EQ(find(*h, "text", "").size(), 2u) << "the short row gets two empty cells";
  // Columns line up from row to row.
  EXPECT_NEAR(frameOf(*h, "B").minX(), frameOf(*h, "y").minX(), 0.01);
  EXPECT_NEAR(frameOf(*h, "A").minX(), frameOf(*h, "1").minX(), 0.01);

  auto headerOnly = show("| A | B |\n|---|---|\n\nafter");
  // Header cells are padded 7 above and below; no divider follows a lone header row.
  EXPECT_NEAR(frameOf(*headerOnly, "after").minY() - frameOf(*headerOnly, "A").maxY(), 7 + 8, 0.01);
}

TEST_F(MarkdownViewTest, CodeIsVerbatimAndQuotesAndRulesTakeTheirPlaces) {
  auto h = show("```\n  **not bold** $x$\n```\n\n> quoted\n\n---\n\nafter");
  EXPECT_TRUE(hasText(*h, "  **not bold** $x$"));
  auto code = frameOf(*h, "  **not bold** $x$");
  EXPECT_NEAR(code.minX(), 10, 0.01);
  EXPECT_NEAR(frameOf(*h, "quoted").minX(), 10, 0.01);
  // The rule: 4 + 1 + 4 points between the quote and the next block, plus the spacing.
  EXPECT_NEAR(frameOf(*h, "after").minY() - frameOf(*h, "quoted").maxY(), 8 + 9 + 8, 0.01);
}

TEST_F(MarkdownViewTest, LongAnswerWithMathRendersToPNG) {
  std::string md =
      "# Quadratic equations\n\nA quadratic $ax^2 + bx + c = 0$ has the roots\n\n$$\nx = \\frac{-b "
      "\\pm \\sqrt{b^2-4ac}}{2a}\n$$\n\n";
  md +=
      "## Steps\n\n1. Find $a$, $b$ and $c$.\n2. Work out the **discriminant** \\(b^2 - 4ac\\).\n  "
      " - positive: two roots\n   - zero: one root\n3. Put them in.\n\n";
  md +=
      "| case | roots |\n|---|---|\n| $D > 0$ | two |\n| $D = 0$ | one |\n| $D < 0$ | none (real) "
      "|\n\n> Check by putting the root back in.\n\n---\n\n```\nx1 = (-b + sqrt(D)) / (2a)\n```\n";
  for (int i = 0; i < 12; ++i)
    md += "\nParagraph " + std::to_string(i) +
          " explains *why* the term $b^2$ matters when $a \\neq 0$.\n";
  auto h = show(md, {460, 1400});
  std::string path = outputPath("chat-markdown-answer.png");
  ASSERT_TRUE(h->renderPNG(path, 1, ui::Color::white(0.11)));
  QImage img(QString::fromStdString(path));
  ASSERT_FALSE(img.isNull());
  EXPECT_GT(distinctColors(img), 12);
  // Text reaches far down the page, and inline formulas are typeset into the runs as images.
  auto last = h->findByText("Paragraph 11 explains why the term \uFFFC matters when \uFFFC.");
  ASSERT_TRUE(last);
  EXPECT_GT(last->frame.minY(), 600);
  EXPECT_FALSE(hasText(*h, "x = \\frac{-b \\pm \\sqrt{b^2-4ac}}{2a}"))
      << "the display formula is typeset";
}


// Prose with inline formulas and emphasis selects like plain text; a formula copies as its
// source between dollar signs.
TEST_F(MarkdownViewTest, ProseIsSelectableAndCopiesFormulasAsSource) {
  auto h = show("Solve $x^2 = 4$ **now**, please.\n\n- item with *emphasis* and \\(y\\)");
  auto selectAll = [&](const std::string& shown) {
    auto e = h->findByText(shown);
    EXPECT_TRUE(e) << shown;
    if (!e) return std::string();
    h->mouseDown(e->center(), ui::MouseButton::Left, ui::Modifiers::None, 3);
    h->mouseUp(e->center());
    h->update();
    return h->findByText(shown)->selectedText;
  };
  EXPECT_EQ(selectAll("Solve \uFFFC now, please."), "Solve $x^2 = 4$ now, please.");
  QGuiApplication::clipboard()->setText("before");
  EXPECT_TRUE(h->keyDown({"c", ui::Modifiers::Control}));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Solve $x^2 = 4$ now, please.");
  EXPECT_EQ(selectAll("item with emphasis and \uFFFC"), "item with emphasis and $y$");
  EXPECT_EQ(h->findByText("Solve \uFFFC now, please.")->selectionLength, 0)
      << "one selection at a time";
}

}  // namespace
}  // namespace kestro::testing
