#include "Kestro/Chat/MarkdownBlocks.h"

#include <map>
#include <vector>

#include <cctype>

#include "Kestro/UnicodeRegex.h"

namespace kestro {

namespace {

// Length of the space separator or tab at `at`, 0 when there is none.
std::size_t spaceLength(std::string_view s, std::size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || c == '\t') return 1;
  static constexpr std::string_view kSpaces[] = {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                 "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                                 "\u200A", "\u202F", "\u205F", "\u3000"};
  if (c < 0x80) return 0;
  for (auto sp : kSpaces)
    if (s.substr(at, sp.size()) == sp) return sp.size();
  return 0;
}

std::string_view trimmedView(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = spaceLength(s, begin);
    if (!n) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = spaceLength(s, start);
    if (!n || start + n != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

const UnicodeRegex& headingPattern() {
  static const UnicodeRegex r("^(#{1,6})\\s+(.*)$");
  return r;
}
const UnicodeRegex& bulletPattern() {
  static const UnicodeRegex r("^[-*+]\\s+(.*)$");
  return r;
}
const UnicodeRegex& orderedPattern() {
  static const UnicodeRegex r("^(\\d+)[.)]\\s+(.*)$");
  return r;
}
const UnicodeRegex& dollarPairPattern() {
  static const UnicodeRegex r("\\$([^$\\n]+)\\$");
  return r;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The line-kind patterns, decided without the regular expressions where the text makes that
// certain (ASCII markers, ASCII white space, no line terminator in the rest); otherwise the
// expressions decide, so Unicode digits, spaces and line ends keep their meaning.
enum class Fast { no, yes, unsure };

// "\s+(.*)$" at `at`: the maximal run of white space, then the rest of the line as the group.
Fast spacesThenRest(std::string_view s, std::size_t at, std::string_view& rest) {
  std::size_t i = at;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c >= 0x80 || c == '\n' || c == '\f' || c == '\r' || c == '\v') return Fast::unsure;
    break;
  }
  if (i == at) return Fast::no;
  for (std::size_t j = i; j < s.size(); ++j) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '\f' || c == '\r' || c == '\v') return Fast::unsure;
    // U+0085, U+2028 and U+2029 end lines too.
    if (c == 0xC2 && j + 1 < s.size() && static_cast<unsigned char>(s[j + 1]) == 0x85)
      return Fast::unsure;
    if (c == 0xE2 && j + 2 < s.size() && static_cast<unsigned char>(s[j + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[j + 2]) == 0xA8 || static_cast<unsigned char>(s[j + 2]) == 0xA9))
      return Fast::unsure;
  }
  rest = s.substr(i);
  return Fast::yes;
}

struct LineMatch {
  std::string_view marker;  // the heading's number signs or the ordered item's digits
  std::string_view text;
};

std::optional<LineMatch> viaPattern(const UnicodeRegex& pattern, std::string_view line, int markerGroup,
                                    int textGroup) {
  auto m = pattern.firstMatch(line);
  if (!m) return std::nullopt;
  // Groups are byte ranges of the examined line.
  const auto& t = m->groups[static_cast<std::size_t>(textGroup)];
  LineMatch out;
  out.text = line.substr(t.begin, t.end - t.begin);
  if (markerGroup > 0) {
    const auto& g = m->groups[static_cast<std::size_t>(markerGroup)];
    out.marker = line.substr(g.begin, g.end - g.begin);
  }
  return out;
}

std::optional<LineMatch> decide(Fast f, std::string_view marker, std::string_view rest,
                                const UnicodeRegex& pattern, std::string_view line, int markerGroup,
                                int textGroup) {
  if (f == Fast::no) return std::nullopt;
  if (f == Fast::yes) return LineMatch{marker, rest};
  return viaPattern(pattern, line, markerGroup, textGroup);
}

std::optional<LineMatch> matchHeading(std::string_view line) {
  if (line.empty() || line[0] != '#') return std::nullopt;
  std::size_t hashes = line.find_first_not_of('#');
  if (hashes == std::string_view::npos) return std::nullopt;  // signs alone
  if (hashes > 6) return std::nullopt;  // a seventh sign is not white space
  std::string_view rest;
  return decide(spacesThenRest(line, hashes, rest), line.substr(0, hashes), rest, headingPattern(),
                line, 1, 2);
}

bool isRule(std::string_view line) {
  if (line.size() < 3 || (line[0] != '-' && line[0] != '*' && line[0] != '_')) return false;
  return line.find_first_not_of(line[0]) == std::string_view::npos;
}

std::optional<LineMatch> matchBullet(std::string_view line) {
  if (line.empty() || (line[0] != '-' && line[0] != '*' && line[0] != '+')) return std::nullopt;
  std::string_view rest;
  return decide(spacesThenRest(line, 1, rest), {}, rest, bulletPattern(), line, 0, 1);
}

std::optional<LineMatch> matchOrdered(std::string_view line) {
  if (line.empty()) return std::nullopt;
  unsigned char first = static_cast<unsigned char>(line[0]);
  // Digits of other scripts count too: leave those to the pattern.
  if (first >= 0x80) return viaPattern(orderedPattern(), line, 1, 2);
  if (!std::isdigit(first)) return std::nullopt;
  std::size_t end = 0;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  if (end == line.size()) return std::nullopt;
  if (static_cast<unsigned char>(line[end]) >= 0x80) return viaPattern(orderedPattern(), line, 1, 2);
  if (line[end] != '.' && line[end] != ')') return std::nullopt;
  std::string_view rest;
  return decide(spacesThenRest(line, end + 1, rest), line.substr(0, end), rest, orderedPattern(), line,
                1, 2);
}

// ":?-{2,}:?" as a whole.
bool isSeparatorCell(std::string_view cell) {
  std::size_t begin = !cell.empty() && cell.front() == ':' ? 1 : 0;
  std::size_t end = cell.size() > begin && cell.back() == ':' ? cell.size() - 1 : cell.size();
  if (end < begin + 2) return false;
  for (std::size_t i = begin; i < end; ++i)
    if (cell[i] != '-') return false;
  return true;
}

int indentOf(std::string_view raw) {
  int indent = 0;
  for (char c : raw) {
    if (c == ' ')
      indent += 1;
    else if (c == '\t')
      indent += 4;
    else
      break;
  }
  return indent;
}

}  // namespace

std::string trimSpaces(std::string_view s) {
  return std::string(trimmedView(s));
}

std::vector<std::string> MarkdownBlock::tableCells(std::string_view line) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = line.find('|', start);
    cells.emplace_back(trimmedView(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (cells.empty()) return cells;
  if (cells.front().empty()) cells.erase(cells.begin());
  if (cells.empty()) return cells;
  if (cells.back().empty()) cells.pop_back();
  return cells;
}

std::vector<MarkdownBlock> MarkdownBlock::parse(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  std::vector<std::string_view> lines;
  {
    std::string_view all = text;
    std::size_t start = 0;
    for (;;) {
      std::size_t lf = all.find('\n', start);
      lines.push_back(all.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }

  std::vector<MarkdownBlock> blocks;
  std::vector<std::string_view> paragraph;
  std::vector<ListItem> items;
  std::vector<int> indents;
  auto joined = [](const std::vector<std::string_view>& parts, char separator) {
    std::string out;
    std::size_t size = parts.size();
    for (auto p : parts) size += p.size();
    out.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += separator;
      out += parts[i];
    }
    return out;
  };
  auto flushParagraph = [&] {
    if (paragraph.empty()) return;
    blocks.push_back({Paragraph{joined(paragraph, ' ')}});
    paragraph.clear();
  };
  auto flushList = [&] {
    if (items.empty()) return;
    blocks.push_back({List{std::move(items)}});
    items.clear();
    indents.clear();
  };

  std::size_t cursor = 0;
  while (cursor < lines.size()) {
    std::string_view raw = lines[cursor++];
    std::string_view line = trimmedView(raw);
    int indent = indentOf(raw);

    if (startsWith(line, "```")) {
      flushParagraph();
      flushList();
      std::vector<std::string_view> code;
      while (cursor < lines.size()) {
        std::string_view next = lines[cursor++];
        if (startsWith(trimmedView(next), "```")) break;
        code.push_back(next);
      }
      blocks.push_back({Code{joined(code, '\n')}});
      continue;
    }
    if (startsWith(line, "$$") || startsWith(line, "\\[")) {
      flushParagraph();
      flushList();
      const std::string_view close = startsWith(line, "$$") ? "$$" : "\\]";
      std::vector<std::string_view> pieces;
      std::string_view first = line.substr(2);
      if (auto at = first.find(close); at != std::string_view::npos) {
        pieces.push_back(first.substr(0, at));
      } else {
        pieces.push_back(first);
        while (cursor < lines.size()) {
          std::string_view next = trimmedView(lines[cursor++]);
          if (auto at2 = next.find(close); at2 != std::string_view::npos) {
            pieces.push_back(next.substr(0, at2));
            break;
          }
          pieces.push_back(next);
        }
      }
      blocks.push_back({Math{trimSpaces(joined(pieces, ' '))}});
      continue;
    }
    if (line.empty()) {
      flushParagraph();
      continue;
    }
    if (auto m = matchHeading(line)) {
      flushParagraph();
      flushList();
      blocks.push_back({Heading{static_cast<int>(m->marker.size()), std::string(m->text)}});
      continue;
    }
    if (isRule(line)) {
      flushParagraph();
      flushList();
      blocks.push_back({Rule{}});
      continue;
    }
    if (startsWith(line, "|")) {
      flushParagraph();
      flushList();
      std::vector<std::string_view> tableLines{line};
      while (cursor < lines.size()) {
        std::string_view next = trimmedView(lines[cursor]);
        if (!startsWith(next, "|")) break;
        tableLines.push_back(next);
        ++cursor;
      }
      std::vector<std::vector<std::string>> rows;
      for (auto l : tableLines) {
        auto cells = tableCells(l);
        bool separator = true;
        for (const auto& c : cells)
          if (!isSeparatorCell(c)) separator = false;
        if (!separator) rows.push_back(std::move(cells));
      }
      if (!rows.empty()) {
        Table table;
        table.header = std::move(rows.front());
        table.rows.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
        blocks.push_back({std::move(table)});
      }
      continue;
    }
    if (startsWith(line, ">")) {
      flushParagraph();
      flushList();
      std::vector<std::string_view> texts{trimmedView(line.substr(1))};
      while (cursor < lines.size()) {
        std::string_view next = trimmedView(lines[cursor]);
        if (!startsWith(next, ">")) break;
        texts.push_back(trimmedView(next.substr(1)));
        ++cursor;
      }
      blocks.push_back({Quote{joined(texts, ' ')}});
      continue;
    }

    auto bullet = matchBullet(line);
    auto ordered = bullet ? std::nullopt : matchOrdered(line);
    if (!bullet && !ordered) {
      if (!items.empty() && indent >= 1) {
        items.back().text += ' ';
        items.back().text += line;
        continue;
      }
      if (!items.empty()) flushList();
      paragraph.push_back(line);
      continue;
    }
    flushParagraph();
    while (!indents.empty() && indents.back() > indent) indents.pop_back();
    if (indents.empty() || indents.back() < indent) indents.push_back(indent);
    ListItem item;
    item.depth = static_cast<int>(indents.size()) - 1;
    if (bullet) {
      item.text = std::string(bullet->text);
    } else {
      item.text = std::string(ordered->text);
      item.number = std::string(ordered->marker);
    }
    items.push_back(std::move(item));
  }
  flushParagraph();
  flushList();
  return blocks;
}

// ---- Inline Markdown ----

std::string AttributedText::plainText() const {
  std::string out;
  for (const auto& r : runs) out += r.text;
  return out;
}

namespace {

struct Style {
  bool strong = false, emphasis = false, strikethrough = false;
  std::optional<std::string> link;
};

bool isSpaceAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return true;
  unsigned char c = static_cast<unsigned char>(s[i]);
  return std::isspace(c) != 0;
}
bool isWordAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  unsigned char c = static_cast<unsigned char>(s[i]);
  return std::isalnum(c) != 0 || c >= 0x80;
}

// Reads emphasis, strong, strikethrough, code spans and links. The tutor's answer is outside input,
// so every search for a closer is remembered within a piece of text: an opener that never closes
// costs one scan, not one per opener, and nesting deeper than kMaxNesting reads as plain text.
class InlineReader {
 public:
  static constexpr int kMaxNesting = 16;

  explicit InlineReader(AttributedText& out) : out_(out) {}

  void read(std::string_view s, const Style& style, int depth = 0) {
    Scan scan(s);
    const bool nests = depth < kMaxNesting;
    std::string buffer;
    auto flush = [&] {
      if (!buffer.empty()) emit(std::move(buffer), style, false);
      buffer.clear();
    };
    std::size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size() && std::ispunct(static_cast<unsigned char>(s[i + 1]))) {
        buffer += s[i + 1];
        i += 2;
        continue;
      }
      if (c == '`') {
        std::size_t run = scan.runAt(i);
        std::size_t close = scan.backtickRun(i + run, run);
        if (close == std::string_view::npos) {
          buffer.append(run, '`');
          i += run;
          continue;
        }
        flush();
        std::string content(s.substr(i + run, close - (i + run)));
        if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
            content.find_first_not_of(' ') != std::string::npos)
          content = content.substr(1, content.size() - 2);
        emit(std::move(content), style, true);
        i = close + run;
        continue;
      }
      if (c == '[' && nests) {
        std::size_t closeBracket = scan.matchingBracket(i);
        if (closeBracket != std::string_view::npos && closeBracket + 1 < s.size() && s[closeBracket + 1] == '(') {
          std::size_t closeParen = scan.next(')', closeBracket + 2);
          if (closeParen != std::string_view::npos) {
            std::string destination = trimSpaces(s.substr(closeBracket + 2, closeParen - closeBracket - 2));
            if (destination.find_first_of(" \n") == std::string::npos) {
              flush();
              Style inner = style;
              inner.link = destination;
              read(s.substr(i + 1, closeBracket - i - 1), inner, depth + 1);
              i = closeParen + 1;
              continue;
            }
          }
        }
      }
      if (c == '<') {
        std::size_t close = scan.next('>', i);
        if (close != std::string_view::npos) {
          std::string_view inside = s.substr(i + 1, close - i - 1);
          auto colon = inside.find(':');
          if (colon != std::string_view::npos && colon > 1 && std::isalpha(static_cast<unsigned char>(inside[0])) &&
              inside.find_first_of(" <\n") == std::string_view::npos) {
            flush();
            Style inner = style;
            inner.link = std::string(inside);
            emit(std::string(inside), inner, false);
            i = close + 1;
            continue;
          }
        }
      }
      if (c == '*' || c == '_' || c == '~') {
        std::size_t run = scan.runAt(i);
        bool canOpen = nests && !isSpaceAt(s, i + run) && (c != '_' || i == 0 || !isWordAt(s, i - 1));
        std::size_t width = c == '~' ? 2 : std::min<std::size_t>(run, 2);
        if (canOpen && (c != '~' || run == 2)) {
          std::size_t close = scan.closer(i + width, c, width);
          if (close != std::string_view::npos) {
            flush();
            Style inner = style;
            if (c == '~')
              inner.strikethrough = true;
            else if (width == 2)
              inner.strong = true;
            else
              inner.emphasis = true;
            read(s.substr(i + width, close - i - width), inner, depth + 1);
            i = close + width;
            continue;
          }
        }
        buffer.append(run, c);
        i += run;
        continue;
      }
      buffer += c;
      ++i;
    }
    flush();
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  // The searches of one piece of text. A search that found nothing from some point finds nothing
  // from any later point either, so each failure is kept and answers all later searches at once.
  class Scan {
   public:
    explicit Scan(std::string_view s) : s_(s) {}

    // The length of the run of equal characters that starts at `i`.
    std::size_t runAt(std::size_t i) const {
      std::size_t end = s_.find_first_not_of(s_[i], i);
      return (end == npos ? s_.size() : end) - i;
    }

    // The next `c` at or after `from`.
    std::size_t next(char c, std::size_t from) {
      Found& f = c == ')' ? paren_ : angle_;
      if (f.known && from >= f.from && (f.at == npos || from <= f.at)) return f.at;
      f = {true, from, s_.find(c, from)};
      return f.at;
    }

    // A run of exactly `length` backticks at or after `from`.
    std::size_t backtickRun(std::size_t from, std::size_t length) {
      auto failed = noBacktickRun_.find(length);
      if (failed != noBacktickRun_.end() && from >= failed->second) return npos;
      std::size_t i = from;
      while (i < s_.size()) {
        std::size_t at = s_.find('`', i);
        if (at == npos) break;
        std::size_t run = runAt(at);
        if (run == length) return at;
        i = at + run;
      }
      std::size_t& mark = noBacktickRun_[length];
      mark = failed == noBacktickRun_.end() ? from : std::min(mark, from);
      return npos;
    }

    // The bracket that closes the one at `open`; none past a backtick. All pairs are found in
    // one pass the first time.
    std::size_t matchingBracket(std::size_t open) {
      if (brackets_.empty()) {
        brackets_.assign(s_.size(), npos);
        std::vector<std::size_t> stack;
        for (std::size_t i = 0; i < s_.size(); ++i) {
          if (s_[i] == '\\') {
            ++i;
          } else if (s_[i] == '`') {
            stack.clear();
          } else if (s_[i] == '[') {
            stack.push_back(i);
          } else if (s_[i] == ']' && !stack.empty()) {
            brackets_[stack.back()] = i;
            stack.pop_back();
          }
        }
      }
      return brackets_[open];
    }

    // A closing run of `width` delimiters `c` after `from` that is not preceded by white space.
    std::size_t closer(std::size_t from, char c, std::size_t width) {
      std::size_t& failedFrom = noCloser_[slot(c, width)];
      if (from >= failedFrom) return npos;
      for (std::size_t i = from; i + width <= s_.size(); ++i) {
        if (s_[i] == '\\') {
          ++i;
          continue;
        }
        if (s_[i] == '`') {
          std::size_t run = runAt(i);
          std::size_t close = backtickRun(i + run, run);
          i = close != npos ? close + run - 1 : i + run - 1;
          continue;
        }
        if (s_[i] != c) continue;
        std::size_t run = runAt(i);
        bool canClose = i > from && !isSpaceAt(s_, i - 1) && (c != '_' || !isWordAt(s_, i + run));
        if (canClose && run >= width && (width == 2 || run != 2)) return i;
        i += run - 1;
      }
      failedFrom = from;
      return npos;
    }

   private:
    struct Found {
      bool known = false;
      std::size_t from = 0, at = npos;
    };
    static std::size_t slot(char c, std::size_t width) {
      return (c == '*' ? 0 : c == '_' ? 2 : 4) + (width == 2 ? 1 : 0);
    }

    std::string_view s_;
    Found paren_, angle_;
    std::map<std::size_t, std::size_t> noBacktickRun_;
    std::vector<std::size_t> brackets_;
    std::size_t noCloser_[6] = {npos, npos, npos, npos, npos, npos};
  };

  void emit(std::string text, const Style& style, bool code) {
    if (text.empty()) return;
    InlineRun run{std::move(text), style.strong, style.emphasis, code, style.strikethrough, style.link};
    if (!out_.runs.empty()) {
      InlineRun& last = out_.runs.back();
      if (last.strong == run.strong && last.emphasis == run.emphasis && last.code == run.code &&
          last.strikethrough == run.strikethrough && last.link == run.link && !code) {
        last.text += run.text;
        return;
      }
    }
    out_.runs.push_back(std::move(run));
  }

  AttributedText& out_;
};

}  // namespace

AttributedText inlineMarkdown(std::string_view text) {
  std::string prepared = text.find('$') == std::string_view::npos
                             ? std::string(text)
                             : dollarPairPattern().replaceAll(text, "`$1`");
  AttributedText out;
  InlineReader(out).read(prepared, Style{});
  return out;
}

}  // namespace kestro
