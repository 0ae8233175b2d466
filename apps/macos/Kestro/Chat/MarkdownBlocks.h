#pragma once

// The small line-based Markdown dialect of tutor answers and study guides: a text becomes a flat
// list of blocks; inline syntax stays in the block texts and is read by inlineMarkdown().

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro {

struct MarkdownBlock {
  struct ListItem {
    int depth = 0;
    std::optional<std::string> number;  // digits of an ordered item as written
    std::string text;
    bool operator==(const ListItem&) const = default;
  };

  struct Heading {
    int level = 1;
    std::string text;
    bool operator==(const Heading&) const = default;
  };
  struct Paragraph {
    std::string text;
    bool operator==(const Paragraph&) const = default;
  };
  struct List {
    std::vector<ListItem> items;
    bool operator==(const List&) const = default;
  };
  struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    bool operator==(const Table&) const = default;
  };
  struct Code {
    std::string text;
    bool operator==(const Code&) const = default;
  };
  struct Math {
    std::string latex;
    bool operator==(const Math&) const = default;
  };
  struct Quote {
    std::string text;
    bool operator==(const Quote&) const = default;
  };
  struct Rule {
    bool operator==(const Rule&) const = default;
  };

  using Value = std::variant<Heading, Paragraph, List, Table, Code, Math, Quote, Rule>;
  Value value;

  bool operator==(const MarkdownBlock&) const = default;

  static std::vector<MarkdownBlock> parse(std::string_view text);
  // The cells of one trimmed table line.
  static std::vector<std::string> tableCells(std::string_view line);
};

// A text with inline styles, as runs.
struct InlineRun {
  std::string text;
  bool strong = false;
  bool emphasis = false;
  bool code = false;
  bool strikethrough = false;
  std::optional<std::string> link;
  bool operator==(const InlineRun&) const = default;
};

struct AttributedText {
  std::vector<InlineRun> runs;
  std::string plainText() const;
  bool operator==(const AttributedText&) const = default;
};

// Inline Markdown of one block text: emphasis, strong, strikethrough, code spans, links and
// autolinks; white space and line breaks are kept. A pair of dollar signs on one line becomes a
// code span (amounts of money the math reader left alone).
AttributedText inlineMarkdown(std::string_view text);

// Trims spaces, tabs and the other Unicode space separators (not line breaks) from both ends.
std::string trimSpaces(std::string_view text);

}  // namespace kestro
