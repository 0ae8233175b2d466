#include "Kestro/Chat/MarkdownView.h"

#include <string>
#include <variant>

#include "Kestro/Chat/MathText.h"
#include "Kestro/Shell/Palette.h"
#include "Platform/UI/StyledText.h"

namespace kestro {
namespace {

using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;

// List markers and the quote bar are drawn in the palette's accent.
constexpr Color kAccent = Palette::periwinkle;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

View mathText(const std::string& s, Color formulaColor, double size) {
  return ui::styledText(MathText::text(s, formulaColor, true, size));
}

View mathBlock(const std::string& latex, Color color) {
  return MathBlockView{latex, color}.body();
}

// Wrapping prose: the full offered width, the height it needs.
View prose(const std::string& s, Color formula, Font font, Color foreground, double lineSpacing) {
  return mathText(s, formula, font.size)
      .font(font)
      .foregroundStyle(foreground)
      .lineSpacing(lineSpacing)
      .fixedSize(false, true);
}

View listRow(const MarkdownBlock::ListItem& item) {
  View marker = ui::text(markdownListMarker(item))
                    .font(Font::system(12.5, FontWeight::Medium).monospacedDigit())
                    .foregroundStyle(kAccent)
                    .frame(View::Flex{.minWidth = 14, .alignment = ui::Alignment::trailing()});
  View body = prose(item.text, Color::white(1, 0.85), Font::system(12.5), Color::white(1, 0.85), 3);
  return ui::hstack({marker, body}, ui::VAlign::Top, 6).paddingLeading(item.depth * 18.0);
}

View tableCell(const std::string& s, bool header) {
  double alpha = header ? 0.6 : 0.85;
  Font font = Font::system(11.5, header ? FontWeight::Medium : FontWeight::Regular);
  return prose(s, Color::white(1, alpha), font, Color::white(1, alpha), 0)
      .padding(ui::EdgeInsets{7, 10, 7, 10})
      .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()});
}

View markdownTable(const MarkdownBlock::Table& table) {
  std::vector<View> gridRows;
  std::vector<View> headerCells;
  for (const auto& h : table.header) headerCells.push_back(tableCell(h, true));
  gridRows.push_back(
      ui::hstack(headerCells, ui::VAlign::Top, 0).background(ui::color(Color::white(1, 0.06))));
  for (const auto& row : table.rows) {
    gridRows.push_back(ui::color(Color::white(1, 0.08)).frame(std::nullopt, 1));
    std::vector<View> cells;
    // Exactly as many cells as the header: missing entries are empty, extra ones dropped.
    for (std::size_t j = 0; j < table.header.size(); ++j)
      cells.push_back(tableCell(j < row.size() ? row[j] : std::string(), false));
    gridRows.push_back(ui::hstack(cells, ui::VAlign::Top, 0));
  }
  ui::Shape outline = ui::Shape::roundedRectangle(8);
  return ui::vstack(gridRows, ui::HAlign::Leading, 0)
      .clipShape(outline)
      .overlay(ui::strokeBorder(outline, Color::white(1, 0.1), 1).allowsHitTesting(false));
}

View blockView(const MarkdownBlock& block, bool isFirst) {
  return std::visit(
      Overloaded{
          [&](const MarkdownBlock::Heading& h) {
            return prose(h.text, Color::white(),
                         Font::system(markdownHeadingSize(h.level), FontWeight::Semibold),
                         Color::white(), 0)
                .paddingTop(markdownHeadingTopPadding(h.level, isFirst));
          },
          [&](const MarkdownBlock::Paragraph& p) {
            return prose(p.text, Color::white(1, 0.85), Font::system(12.5), Color::white(1, 0.85),
                         3);
          },
          [&](const MarkdownBlock::List& l) {
            std::vector<View> rows;
            for (const auto& item : l.items) rows.push_back(listRow(item));
            return ui::vstack(rows, ui::HAlign::Leading, 5);
          },
          [&](const MarkdownBlock::Table& t) { return markdownTable(t); },
          [&](const MarkdownBlock::Code& c) {
            Font mono = Font::system(11.5);
            mono.monospaced = true;
            return ui::text(c.text)
                .font(mono)
                .foregroundStyle(Color::white(1, 0.85))
                .fixedSize(false, true)
                .padding(10)
                .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                .background(ui::fill(ui::Shape::roundedRectangle(8), Color::white(1, 0.06)));
          },
          [&](const MarkdownBlock::Math& m) { return mathBlock(m.latex, Color::white(1, 0.85)); },
          [&](const MarkdownBlock::Quote& q) {
            Font italic = Font::system(12.5);
            italic.italic = true;
            return prose(q.text, Color::white(1, 0.7), italic, Color::white(1, 0.7), 0)
                .paddingLeading(10)
                .overlay(ui::fill(ui::Shape::capsule(), kAccent)
                             .frame(2, std::nullopt)
                             .allowsHitTesting(false),
                         ui::Alignment::leading());
          },
          [&](const MarkdownBlock::Rule&) {
            return ui::color(Color::white(1, 0.1)).frame(std::nullopt, 1).paddingVertical(4);
          },
      },
      block.value);
}

}  // namespace

double markdownHeadingTopPadding(int level, bool isFirst) {
  if (isFirst) return 0;
  return level < 3 ? 12 : 4;
}

double markdownHeadingSize(int level) {
  if (level < 3) return 16;
  if (level == 3) return 13.5;
  return 12.5;
}

std::string markdownListMarker(const MarkdownBlock::ListItem& item) {
  if (item.number) return *item.number + ".";
  return item.depth == 0 ? "\u2022" : "\u25E6";
}

View MarkdownView::body() const {
  std::vector<View> column;
  column.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) column.push_back(blockView(blocks[i], i == 0));
  return ui::vstack(column, ui::HAlign::Leading, 8).textSelection(true);
}

}  // namespace kestro
