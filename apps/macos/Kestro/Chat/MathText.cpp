#include "Kestro/Chat/MathText.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>

#include "Kestro/Chat/MarkdownBlocks.h"
#include "Kestro/UnicodeRegex.h"
#include "Platform/Math/MathView.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/View.h"

namespace kestro::MathText {

namespace {

const UnicodeRegex& inlineMathPattern() {
  static const UnicodeRegex r("\\\\\\((.+?)\\\\\\)|\\$([^\\s$](?:[^$\\n]*[^\\s$])?)\\$(?!\\d)");
  return r;
}

}  // namespace

std::vector<Span> mathSpans(std::string_view text) {
  std::vector<Span> spans;
  // Most prose has no delimiter at all; the pattern needs one.
  if (text.find('$') == std::string_view::npos && text.find("\\(") == std::string_view::npos)
    return spans;
  for (auto& m : inlineMathPattern().allMatches(text)) {
    std::string latex;
    if (m.groups[1].matched)
      latex = m.groups[1].text;
    else if (m.groups[2].matched)
      latex = m.groups[2].text;
    spans.push_back(Span{m.begin, m.end, std::move(latex)});
  }
  return spans;
}

std::vector<Piece> pieces(std::string_view text) {
  std::vector<Piece> out;
  std::size_t cursor = 0;
  for (auto& span : mathSpans(text)) {
    if (cursor < span.begin)
      out.push_back(Piece::text(std::string(text.substr(cursor, span.begin - cursor))));
    out.push_back(Piece::math(span.latex));
    cursor = span.end;
  }
  if (cursor < text.size()) out.push_back(Piece::text(std::string(text.substr(cursor))));
  return out;
}

std::string renderKey(std::string_view latex, std::string_view colorDescription, bool display,
                      double size) {
  // A double written the way the platform prints one: 15 as "15.0", 12.5 as "12.5".
  char number[64];
  std::snprintf(number, sizeof number, "%.15g", size);
  std::string sizeText = number;
  if (sizeText.find_first_of(".eEn") == std::string::npos) sizeText += ".0";
  std::string key = display ? "true" : "false";
  key += "|" + sizeText + "|";
  key += colorDescription;
  key += "|";
  key += latex;
  return key;
}

std::string colorDescription(ui::Color color) {
  char text[128];
  std::snprintf(text, sizeof text, "sRGB IEC61966-2.1 colorspace %.6g %.6g %.6g %.6g", color.red,
                color.green, color.blue, color.alpha);
  return text;
}

namespace {

// The cached value: a failed typesetting is cached too, as an empty box.
struct Box {
  std::optional<Rendered> rendered;
};

// An estimate of what an entry holds: its key, and for a typeset formula its laid-out boxes and
// glyph outlines, which grow with the source (880 prefixes of 90-character formulas took about
// 34 MB, some 800 bytes a character).
std::size_t estimatedBytes(const std::string& key, std::string_view latex, const Box& box) {
  constexpr std::size_t kPerEntry = 256, kPerCharacter = 800;
  return kPerEntry + key.size() + (box.rendered ? latex.size() * kPerCharacter : 0);
}

// Least recently used first out, by count and by bytes.
struct RenderCache {
  struct Entry {
    std::string key;
    std::shared_ptr<const Box> box;
    std::size_t bytes = 0;
  };
  std::mutex mutex;
  std::list<Entry> order;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries;
  std::size_t bytes = 0;

  std::shared_ptr<const Box> find(const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    order.splice(order.begin(), order, it->second);
    return it->second->box;
  }
  // Another thread may have typeset the same key meanwhile; the first entry stays.
  std::shared_ptr<const Box> insert(std::string key, std::shared_ptr<const Box> box,
                                    std::size_t size) {
    if (auto existing = find(key)) return existing;
    order.push_front({key, box, size});
    entries.emplace(std::move(key), order.begin());
    bytes += size;
    while (order.size() > 1 && (order.size() > kCacheEntries || bytes > kCacheBytes)) {
      bytes -= order.back().bytes;
      entries.erase(order.back().key);
      order.pop_back();
    }
    return box;
  }
};

RenderCache& renderCache() {
  static RenderCache cache;
  return cache;
}

std::atomic<std::size_t> typesettings{0};

std::optional<Rendered> typeset(std::string_view latex, ui::Color color, bool display,
                                double size) {
  ++typesettings;
  math::MathView view;
  view.setStyle(display ? math::MathViewStyle::display : math::MathViewStyle::text);
  view.setFontSize(size);
  view.setTextColor(color);
  view.setDisplaysErrorInline(false);
  view.setLatex(std::string(latex));
  if (view.parseError()) return std::nullopt;
  ui::Size fitting = view.fittingSize();
  if (!(fitting.width > 0 && fitting.height > 0)) return std::nullopt;
  view.setFrame(ui::Rect{{0, 0}, fitting});
  view.layout();
  std::shared_ptr<const math::LaidOutFormula> formula = view.laidOutFormula();
  if (!formula) return std::nullopt;
  auto image = std::make_shared<ui::DrawnImage>();
  image->size = fitting;
  image->draw = [formula](ui::GraphicsContext& gc) { formula->draw(gc); };
  return Rendered{std::move(image), formula->descent()};
}

// An inline formula on the line: lowered by its descent, copied as its source between dollars.
ui::StyledText formulaImage(const Rendered& r, const std::string& latex) {
  return ui::StyledText::image(r.image, -r.descent, "$" + latex + "$");
}

ui::StyledText styled(const AttributedText& t) {
  ui::StyledText out;
  for (const auto& run : t.runs) {
    ui::TextRunStyle style;
    style.bold = run.strong;
    style.italic = run.emphasis;
    style.monospaced = run.code;
    style.strikethrough = run.strikethrough;
    style.link = run.link;
    out += ui::StyledText(run.text, style);
  }
  return out;
}

}  // namespace

std::optional<Rendered> render(std::string_view latex, ui::Color color, bool display, double size) {
  std::string key = renderKey(latex, colorDescription(color), display, size);
  RenderCache& cache = renderCache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto box = cache.find(key)) return box->rendered;
  }
  auto box = std::make_shared<const Box>(Box{typeset(latex, color, display, size)});
  std::size_t bytes = estimatedBytes(key, latex, *box);
  std::lock_guard lock(cache.mutex);
  return cache.insert(std::move(key), std::move(box), bytes)->rendered;
}

CacheUse cacheUse() {
  RenderCache& cache = renderCache();
  std::lock_guard lock(cache.mutex);
  return {cache.order.size(), cache.bytes};
}

std::size_t typesetCount() {
  return typesettings.load();
}

ui::StyledText text(std::string_view text, ui::Color color, bool markdown, double size) {
  ui::StyledText out;
  for (const auto& piece : pieces(text)) {
    if (piece.kind == Piece::Kind::math) {
      if (auto r = render(piece.content, color, false, size))
        out += formulaImage(*r, piece.content);
      else if (markdown)
        out += styled(inlineMarkdown("`" + piece.content + "`"));
      else
        out += ui::StyledText(piece.content);
      continue;
    }
    out += markdown ? styled(inlineMarkdown(piece.content)) : ui::StyledText(piece.content);
  }
  return out;
}

ui::StyledText attributedString(std::string_view text, ui::Font font, ui::Color color) {
  ui::StyledText out;
  ui::TextRunStyle withFont;
  withFont.font = font;
  for (const auto& piece : pieces(text)) {
    if (piece.kind == Piece::Kind::math) {
      if (auto r = render(piece.content, color, false, font.size)) {
        out += formulaImage(*r, piece.content);
        continue;
      }
    }
    out += ui::StyledText(piece.content, withFont);
  }
  return out;
}

}  // namespace kestro::MathText

namespace kestro {

ui::View MathBlockView::body() const {
  auto r = MathText::render(latex, color, true, 15);
  if (!r) {
    ui::Font mono = ui::Font::system(11.5);
    mono.monospaced = true;
    return ui::text(latex).font(mono).foregroundStyle(color).textSelection(true);
  }
  auto image = r->image;
  ui::View formula = ui::canvas([image](ui::GraphicsContext& gc, ui::Size) { image->draw(gc); })
                         .frame(image->size.width, image->size.height)
                         .paddingVertical(2);
  ui::ScrollOptions sideways;
  sideways.horizontal = true;
  return ui::scrollView(formula, sideways)
      .frame(ui::View::Flex{{}, {}, ui::kInfinity, {}, {}, {}, ui::Alignment{}})
      .accessibilityLabel(latex);
}

MathBlockView::operator ui::View() const {
  return body();
}

}  // namespace kestro
