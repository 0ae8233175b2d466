#pragma once

// Markdown answers and study guides drawn as one column of white-toned blocks for the dark
// surfaces: headings, paragraphs, nested lists, tables, code, display formulas, quotes, rules.

#include <vector>

#include "Kestro/Chat/MarkdownBlocks.h"
#include "Platform/UI/View.h"

namespace kestro {

struct MarkdownView {
  std::vector<MarkdownBlock> blocks;

  ui::View body() const;
};

// Points above a heading: none for the first block of a column, else 12 for levels 1 and 2 and
// 4 for the deeper ones.
double markdownHeadingTopPadding(int level, bool isFirst);
// Heading sizes: 16 for levels 1 and 2, 13.5 for level 3, 12.5 deeper.
double markdownHeadingSize(int level);
// The marker of a list item: its number with a full stop, or a bullet by depth.
std::string markdownListMarker(const MarkdownBlock::ListItem& item);

}  // namespace kestro
