#include <gtest/gtest.h>

#include "Kestro/Chat/MathText.h"

namespace kestro {
namespace {

using MathText::Piece;

TEST(MathText, CutsTextIntoPieces) {
  struct Case {
    const char* input;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"", {}},
      {"$x$", {Piece::math("x")}},
      {"a $ x$ b", {Piece::text("a $ x$ b")}},
      {"a $x $ b", {Piece::text("a $x $ b")}},
      {"$5 and $10", {Piece::text("$5 and $10")}},
      {"$x$2", {Piece::text("$x$2")}},
      {"see \\(a+b\\) here", {Piece::text("see "), Piece::math("a+b"), Piece::text(" here")}},
      {"\\(a\n\\)", {Piece::text("\\(a\n\\)")}},
      {"so $$x^2$$ ok", {Piece::text("so $"), Piece::math("x^2"), Piece::text("$ ok")}},
      {"$a$$b$", {Piece::math("a"), Piece::math("b")}},
      {"$a\nb$", {Piece::text("$a\nb$")}},
      {"é $\\pi r^2$ ü", {Piece::text("é "), Piece::math("\\pi r^2"), Piece::text(" ü")}},
  };
  for (const auto& c : cases) EXPECT_EQ(MathText::pieces(c.input), c.pieces) << "input: " << c.input;
}

TEST(MathText, SpansAreByteRangesWithDelimiters) {
  std::string text = "é $x$";
  auto spans = MathText::mathSpans(text);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), "$x$");
}

TEST(MathText, RenderKeyCoversStyleSizeColourAndSource) {
  EXPECT_EQ(MathText::renderKey("x", "red", true, 15), "true|15.0|red|x");
  EXPECT_EQ(MathText::renderKey("x", "red", false, 12.5), "false|12.5|red|x");
}

}  // namespace
}  // namespace kestro
