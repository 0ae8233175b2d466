#include <gtest/gtest.h>

#include <cstdio>

#include "Kestro/Chat/MarkdownBlocks.h"
#include "Kestro/UnicodeRegex.h"

namespace kestro {
namespace {

using B = MarkdownBlock;
using Item = MarkdownBlock::ListItem;

B heading(int level, std::string t) { return {B::Heading{level, std::move(t)}}; }
B para(std::string t) { return {B::Paragraph{std::move(t)}}; }
B list(std::vector<Item> items) { return {B::List{std::move(items)}}; }
B code(std::string t) { return {B::Code{std::move(t)}}; }
B math(std::string t) { return {B::Math{std::move(t)}}; }
B quote(std::string t) { return {B::Quote{std::move(t)}}; }
B rule() { return {B::Rule{}}; }
B table(std::vector<std::string> h, std::vector<std::vector<std::string>> rows) { return {B::Table{std::move(h), std::move(rows)}}; }
Item bullet(std::string t, int depth = 0) { return Item{depth, std::nullopt, std::move(t)}; }
Item numbered(std::string n, std::string t) { return Item{0, std::move(n), std::move(t)}; }

TEST(MarkdownBlocks, ParsesTheDialect) {
  struct Case {
    const char* input;
    std::vector<B> blocks;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\n  \n", {}},
      {"a\r\nb", {para("a b")}},
      {"a\rb", {para("a\rb")}},
      {"# One", {heading(1, "One")}},
      {"   ###### Six", {heading(6, "Six")}},
      {"#NoSpace", {para("#NoSpace")}},
      {"####### seven", {para("####### seven")}},
      {"###", {para("###")}},
      {"## Title ##", {heading(2, "Title ##")}},
      {"text\n---", {para("text"), rule()}},
      {"***\n___", {rule(), rule()}},
      {"--", {para("--")}},
      {"- - -", {list({bullet("- -")})}},
      {"one\ntwo\n\nthree", {para("one two"), para("three")}},
      {"- a\n\n- b", {list({bullet("a"), bullet("b")})}},
      {"- a\n  more", {list({bullet("a more")})}},
      {"- a\nmore", {list({bullet("a")}), para("more")}},
      {"- a\n  - b\n    - c\n  - d\n- e",
       {list({bullet("a", 0), bullet("b", 1), bullet("c", 2), bullet("d", 1), bullet("e", 0)})}},
      {"    - a\n\t- b", {list({bullet("a", 0), bullet("b", 0)})}},
      {"3. three\n7) seven", {list({numbered("3", "three"), numbered("7", "seven")})}},
      {"1.5 apples\n-5 degrees", {para("1.5 apples -5 degrees")}},
      {"```swift\n    let x = 1\n```", {code("    let x = 1")}},
      {"```\n```", {code("")}},
      {"```\nopen\n# not a heading", {code("open\n# not a heading")}},
      {"$$\nx +\n  y\n$$", {math("x + y")}},
      {"$$a = b$$ lost", {math("a = b")}},
      {"$$$$", {math("")}},
      {"\\[\na $$ b\n\\]", {math("a $$ b")}},
      {"| h1 | h2 |\n|---|:--:|\n| a | b |", {table({"h1", "h2"}, {{"a", "b"}})}},
      {"|---|---|\n| h |\n| r |", {table({"h"}, {{"r"}})}},
      {"| h |\n| a |\n| -- |\n| b | c |", {table({"h"}, {{"a"}, {"b", "c"}})}},
      {"| --- |", {}},
      {"| - |", {table({"-"}, {})}},
      {"> one\n>> two\nplain", {quote("one > two"), para("plain")}},
  };
  for (const auto& c : cases) EXPECT_EQ(B::parse(c.input), c.blocks) << "input: " << c.input;
}

// The line kinds follow their patterns with Unicode semantics also where the parser cannot
// decide from ASCII alone: ICU's expressions are the oracle for one line at a time.
TEST(MarkdownBlocks, LineKindsFollowTheUnicodePatterns) {
  const UnicodeRegex headingRe("^(#{1,6})\\s+(.*)$"), ruleRe("(-{3,}|\\*{3,}|_{3,})"),
      bulletRe("^[-*+]\\s+(.*)$"), orderedRe("^(\\d+)[.)]\\s+(.*)$");
  auto oracle = [&](const std::string& raw) -> std::vector<B> {
    std::string t = trimSpaces(raw);
    if (auto m = headingRe.firstMatch(t))
      return {heading(int(m->groups[1].text.size()), m->groups[2].text)};
    if (ruleRe.wholeMatch(t)) return {rule()};
    if (auto m = bulletRe.firstMatch(t)) return {list({bullet(m->groups[1].text)})};
    if (auto m = orderedRe.firstMatch(t)) return {list({numbered(m->groups[1].text, m->groups[2].text)})};
    return {para(t)};
  };
  const char* lines[] = {
      "# plain", "## \t tabbed title", "###\u2003em space", "#\fform feed", "# a\u2028b",
      "## trailing\r", "#\u00A0", "- item", "-\u00A0nbsp", "- a\rb", "- a\r", "- a\u0085b",
      "+\tx", "*  spaced  text", "- \u00E9t\u00E9", "-\u00E9", "-x", "1. one", "12) twelve",
      "1)\t x", "\u0661. arabic digit", "12\u0663. mixed digits", "1.\u2028x", "7.x", "1. \u2029",
      "3.\u00A0x", "----", "***", "__", "-*-", "_____ ",
  };
  for (const char* line : lines) EXPECT_EQ(B::parse(line), oracle(line)) << "line: " << line;
}

TEST(MarkdownBlocks, SplitsTableCells) {
  EXPECT_EQ(B::tableCells("| a | b |"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(B::tableCells("a | b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(B::tableCells("||"), (std::vector<std::string>{""}));
  EXPECT_EQ(B::tableCells("|"), (std::vector<std::string>{}));
  EXPECT_EQ(B::tableCells("| a || c |"), (std::vector<std::string>{"a", "", "c"}));
}

TEST(MarkdownBlocks, TrimsUnicodeSpacesButNotLineBreaks) {
  EXPECT_EQ(trimSpaces("\u00A0\t x \u3000"), "x");
  EXPECT_EQ(trimSpaces("\rx\r"), "\rx\r");
}

TEST(InlineMarkdown, StylesRuns) {
  auto t = inlineMarkdown("a **b** *c* `d` [e](http://x) ~~f~~");
  ASSERT_EQ(t.plainText(), "a b c d e f");
  auto find = [&](const std::string& text) {
    for (auto& r : t.runs)
      if (r.text == text) return r;
    ADD_FAILURE() << "no run " << text;
    return InlineRun{};
  };
  EXPECT_TRUE(find("b").strong);
  EXPECT_TRUE(find("c").emphasis);
  EXPECT_TRUE(find("d").code);
  EXPECT_EQ(find("e").link, "http://x");
  EXPECT_TRUE(find("f").strikethrough);
}

TEST(InlineMarkdown, DollarPairsBecomeCodeAndWhitespaceStays) {
  auto money = inlineMarkdown("It costs $5 or $10 today");
  EXPECT_EQ(money.plainText(), "It costs 5 or 10 today");
  bool sawCode = false;
  for (auto& r : money.runs)
    if (r.code) {
      EXPECT_EQ(r.text, "5 or ");
      sawCode = true;
    }
  EXPECT_TRUE(sawCode);
  EXPECT_EQ(inlineMarkdown("a  b\nc").plainText(), "a  b\nc");
  EXPECT_EQ(inlineMarkdown("snake_case_name and 2 * 3 * 4").plainText(), "snake_case_name and 2 * 3 * 4");
  EXPECT_EQ(inlineMarkdown("\\*not\\*").plainText(), "*not*");
}


// Answers come from outside: openers that never close and very deep nesting must cost time in
// proportion to the text and a bounded stack.
TEST(InlineMarkdown, HostileInputsStayLinearAndShallow) {
  // Quadratic work on any of these would run past the test's time limit; their speed is
  // kestro_markdown_bench's to report.
  struct Case {
    const char* name;
    std::string text;
  };
  std::string nested;
  for (int i = 0; i < 50000; ++i) nested += "[";
  nested += "x";
  for (int i = 0; i < 50000; ++i) nested += "](u)";
  std::string stars, strong, ticks, links;
  for (int i = 0; i < 85000; ++i) stars += "*x ";  // 256 KB
  for (int i = 0; i < 60000; ++i) strong += "**y ";
  for (int i = 0; i < 40000; ++i) ticks += "`` ` ";
  for (int i = 0; i < 40000; ++i) links += "[a](b ";
  const Case cases[] = {{"unclosed emphasis", stars},
                        {"unclosed strong", strong},
                        {"unmatched code runs", ticks},
                        {"links without a closing parenthesis", links},
                        {"nested links", nested}};
  for (const auto& c : cases) {
    EXPECT_FALSE(inlineMarkdown(c.text).plainText().empty()) << c.name;
  }
  // The nesting stops at a fixed depth: the innermost text is still there, as plain text.
  auto deep = inlineMarkdown(nested).plainText();
  EXPECT_NE(deep.find('x'), std::string::npos);
  EXPECT_EQ(inlineMarkdown(stars.substr(0, 9)).plainText(), "*x *x *x ");
  // Shallow nesting still reads as before.
  auto t = inlineMarkdown("**a [b *c*](http://l) d**");
  ASSERT_EQ(t.plainText(), "a b c d");
  bool sawLinkedEmphasis = false;
  for (auto& r : t.runs) sawLinkedEmphasis |= r.text == "c" && r.emphasis && r.strong && r.link == "http://l";
  EXPECT_TRUE(sawLinkedEmphasis);
}

}  // namespace
}  // namespace kestro
