#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "Platform/UI/QtBridge.h"
#include "Platform/UI/StyledText.h"

namespace kestro::ui {
namespace {

QFont::Weight qtWeight(FontWeight w) {
  switch (w) {
    case FontWeight::UltraLight:
      return QFont::ExtraLight;
    case FontWeight::Thin:
      return QFont::Thin;
    case FontWeight::Light:
      return QFont::Light;
    case FontWeight::Regular:
      return QFont::Normal;
    case FontWeight::Medium:
      return QFont::Medium;
    case FontWeight::Semibold:
      return QFont::DemiBold;
    case FontWeight::Bold:
      return QFont::Bold;
    case FontWeight::Heavy:
      return QFont::ExtraBold;
    case FontWeight::Black:
      return QFont::Black;
  }
  return QFont::Normal;
}

struct LaidLine {
  QString text;
  double width;
  int start = 0;  // UTF-16 offset of the line in the whole text
};

std::atomic<std::size_t> layoutsMade{0};

// Breaks text into display lines for a width (none: only at newlines), honouring the line limit;
// the last kept line is elided when text was cut off.
std::vector<LaidLine> layoutLines(const std::string& s, const TextAttributes& a,
                              std::optional<double> width) {
  countTextLayout();
  const ResolvedFont& resolved = resolvedFont(a.font);
  const QFont& font = resolved.font;
  const QFontMetricsF& fm = resolved.metrics;
  std::vector<LaidLine> lines;
  QString text = qs(s);
  const QStringList paragraphs = text.split(QChar('\n'));
  bool truncated = false;
  int limit = a.lineLimit.value_or(1 << 30);
  int paraStart = 0;
  for (const QString& para : paragraphs) {
    int thisStart = paraStart;
    paraStart += int(para.size()) + 1;
    if (int(lines.size()) >= limit) {
      truncated = true;
      break;
    }
    if (!width) {
      // The width the line takes when laid out as below, which can exceed the summed advances
      // (shaping); measuring less would make the drawn line wrap and elide.
      double natural = fm.horizontalAdvance(para);
      QTextLayout layout(para, font);
      layout.beginLayout();
      QTextLine line = layout.createLine();
      if (line.isValid()) {
        line.setLineWidth(1e6);
        natural = std::max(natural, line.naturalTextWidth());
      }
      layout.endLayout();
      lines.push_back({para, natural, thisStart});
      continue;
    }
    QTextLayout layout(para, font);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    bool any = false;
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      any = true;
      line.setLineWidth(std::max(1.0, *width));
      if (int(lines.size()) >= limit) {
        truncated = true;
        break;
      }
      QString piece = para.mid(line.textStart(), line.textLength());
      lines.push_back(
          {piece, std::min(line.naturalTextWidth(), *width), thisStart + line.textStart()});
    }
    layout.endLayout();
    if (!any) lines.push_back({QString(), 0, thisStart});
  }
  if (lines.empty()) return lines;
  auto mode = a.truncation == TruncationMode::Head     ? Qt::ElideLeft
              : a.truncation == TruncationMode::Middle ? Qt::ElideMiddle
                                                       : Qt::ElideRight;
  if (width && lines.size() == 1 && fm.horizontalAdvance(lines[0].text) > *width + 0.01) {
    lines[0].text = fm.elidedText(lines[0].text, mode, *width);
    lines[0].width = std::min(*width, fm.horizontalAdvance(lines[0].text));
  } else if (truncated) {
    // The rest of the text after the last kept line is cut: elide that line's end.
    LaidLine& last = lines.back();
    QString more = last.text.trimmed() + QStringLiteral(" \u2026");
    double w = width.value_or(fm.horizontalAdvance(more));
    last.text = fm.elidedText(last.text + QStringLiteral("\u2026\u2026"), Qt::ElideRight, w);
    last.width = std::min(w, fm.horizontalAdvance(last.text));
  }
  return lines;
}

double lineX(const LaidLine& l, const TextAttributes& a, Rect r) {
  double x = r.minX();
  if (a.alignment == TextAlignment::Center) x += (r.width() - l.width) / 2;
  if (a.alignment == TextAlignment::Trailing) x += r.width() - l.width;
  // Right-to-left paragraphs run from the trailing edge.
  if (l.text.isRightToLeft() && a.alignment == TextAlignment::Leading) x = r.maxX() - l.width;
  return x;
}

// The index within a line's shown text closest to x (relative to the line's start).
int indexInLine(const QString& t, const QFontMetricsF& fm, double x) {
  int best = 0;
  double bestDist = 1e18;
  for (int i = 0; i <= t.size(); ++i) {
    if (i > 0 && i < t.size() && t[i].isLowSurrogate()) continue;
    double d = std::abs(fm.horizontalAdvance(t.left(i)) - x);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

// Lines of a plain text node at one width, as layoutLines cuts them.
struct PlainLayout {
  std::vector<LaidLine> lines;
};

namespace {

// Shared, so that the lines stay valid while the cache moves on.
std::shared_ptr<const PlainLayout> nodeLines(const LiveNode& n, const TextAttributes& a,
                                             std::optional<double> width) {
  TextLayoutCache& cache = textLayoutCache(n, a);
  for (auto& [w, layout] : cache.plainLayouts)
    if (w == width) return layout;
  // A few widths per node: the probes of the enclosing stacks, the placed width and the painted.
  if (cache.plainLayouts.size() >= 6) cache.plainLayouts.erase(cache.plainLayouts.begin());
  auto layout = std::make_shared<PlainLayout>();
  layout->lines = layoutLines(n.desc->string, a, width);
  cache.plainLayouts.emplace_back(width, layout);
  return layout;
}

Size linesSize(const std::vector<LaidLine>& lines, const TextAttributes& a) {
  double w = 0;
  for (auto& l : lines) w = std::max(w, l.width);
  double lh = lineHeight(a.font);
  double n = double(std::max<size_t>(1, lines.size()));
  return {std::ceil(w), n * lh + (n - 1) * a.lineSpacing};
}

int indexAt(const std::vector<LaidLine>& lines, const std::string& s, const TextAttributes& a, Rect r,
            Point p) {
  if (lines.empty()) return 0;
  const QFontMetricsF& fm = resolvedFont(a.font).metrics;
  double lh = lineHeight(a.font) + a.lineSpacing;
  int row = int(std::floor((p.y - r.minY()) / lh));
  int total = int(qs(s).size());
  if (row < 0) return 0;
  if (row >= int(lines.size()))
    return lines.size() == 1
               ? indexInLine(lines[0].text, fm, p.x - lineX(lines[0], a, r)) + lines[0].start
               : total;
  const LaidLine& l = lines[size_t(row)];
  int i = indexInLine(l.text, fm, p.x - lineX(l, a, r));
  return std::min(total, l.start + i);
}

std::vector<Rect> selectionRects(const std::vector<LaidLine>& lines, const TextAttributes& a, Rect r,
                                 int lo, int hi) {
  std::vector<Rect> out;
  if (hi <= lo) return out;
  const QFontMetricsF& fm = resolvedFont(a.font).metrics;
  double lh = lineHeight(a.font);
  double y = r.minY();
  for (auto& l : lines) {
    int len = int(l.text.size());
    int from = std::clamp(lo - l.start, 0, len), to = std::clamp(hi - l.start, 0, len);
    if (to > from) {
      double x = lineX(l, a, r);
      double x0 = fm.horizontalAdvance(l.text.left(from)),
             x1 = fm.horizontalAdvance(l.text.left(to));
      out.push_back({x + x0, y, x1 - x0, lh});
    }
    y += lh + a.lineSpacing;
  }
  return out;
}

void drawLines(QPainter& painter, const std::vector<LaidLine>& lines, const TextAttributes& a, Rect r) {
  const ResolvedFont& font = resolvedFont(a.font);
  painter.setFont(font.font);
  double lh = font.lineHeight;
  double y = r.minY();
  for (auto& l : lines) {
    double x = lineX(l, a, r);
    double baseline = y + (lh - font.height) / 2 + font.ascent;
    painter.drawText(QPointF(x, baseline), l.text);
    if (a.underline)
      painter.fillRect(QRectF(x, baseline + font.metrics.underlinePos(), l.width, font.metrics.lineWidth()),
                       painter.pen().brush());
    y += lh + a.lineSpacing;
  }
}

}  // namespace

void countTextLayout() {
  ++layoutsMade;
}

std::size_t textLayoutCount() {
  return layoutsMade.load();
}

TextLayoutCache& textLayoutCache(const LiveNode& n, const TextAttributes& a) {
  const Node& d = *n.desc;
  auto& cache = n.textLayouts;
  bool same = cache && cache->attributes == a &&
              (d.styled ? cache->styled && (cache->seen == d.styled ||
                                            *cache->styled == *d.styled)
                        : !cache->styled && cache->plain == d.string);
  if (same && d.styled) cache->seen = d.styled;
  if (!same) {
    cache = std::make_shared<TextLayoutCache>();
    cache->styled = cache->seen = d.styled;
    if (!d.styled) cache->plain = d.string;
    cache->attributes = a;
  }
  return *cache;
}

Size measureTextNode(const LiveNode& n, const TextAttributes& a, std::optional<double> width) {
  if (n.desc->styled) return measureStyledNode(n, a, width);
  return linesSize(nodeLines(n, a, width)->lines, a);
}

void drawTextNode(QPainter& painter, const LiveNode& n, const TextAttributes& a,
                  const Paint& foreground, Rect r) {
  if (n.desc->styled) {
    drawStyledNode(painter, n, a, foreground, r);
    return;
  }
  auto layout = nodeLines(n, a, r.width() + 0.5);
  const auto& lines = layout->lines;
  if (const auto& sel = n.textSelection; sel && sel->cursor != sel->anchor) {
    for (Rect h : selectionRects(lines, a, r, std::min(sel->cursor, sel->anchor),
                                 std::max(sel->cursor, sel->anchor)))
      painter.fillRect(QRectF(h.minX(), h.minY(), h.width(), h.height()), selectionColor());
  }
  painter.setPen(QPen(qtBrush(foreground, r, 1), 1));
  drawLines(painter, lines, a, r);
}

int textNodeIndexAt(const LiveNode& n, const TextAttributes& a, Rect r, Point p) {
  if (n.desc->styled) return styledIndexAt(n, a, r, p);
  return indexAt(nodeLines(n, a, r.width() + 0.5)->lines, n.desc->string, a, r, p);
}

std::vector<Rect> textNodeSelectionRects(const LiveNode& n, const TextAttributes& a, Rect r,
                                         int lo, int hi) {
  if (n.desc->styled) return styledSelectionRects(n, a, r, lo, hi);
  return selectionRects(nodeLines(n, a, r.width() + 0.5)->lines, a, r, lo, hi);
}

std::string textNodeCopy(const LiveNode& n, int lo, int hi) {
  if (n.desc->styled) return styledCopy(*n.desc->styled, lo, hi);
  QString v = qs(n.desc->string);
  lo = std::clamp(lo, 0, int(v.size()));
  hi = std::clamp(hi, lo, int(v.size()));
  return v.mid(lo, hi - lo).toStdString();
}

std::pair<int, int> wordRange(const std::string& s, int index) {
  QString t = qs(s);
  int n = int(t.size());
  if (n == 0) return {0, 0};
  // The character under the pointer: a click just after a word's last letter means that word.
  int probe = std::clamp(index, 0, n);
  QTextBoundaryFinder f(QTextBoundaryFinder::Word, t);
  f.setPosition(probe);
  if (probe == n || (f.isAtBoundary() && !(f.boundaryReasons() & QTextBoundaryFinder::StartOfItem)))
    probe = std::max(0, probe - 1);
  f.setPosition(probe);
  int lo = f.isAtBoundary() ? probe : f.toPreviousBoundary();
  f.setPosition(probe);
  int hi = f.toNextBoundary();
  return {std::max(0, lo), hi < 0 ? n : hi};
}


namespace {

QFont makeFont(const Font& f) {
  QFont font(f.monospaced ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("Noto Sans"));
  // Emoji come from the colour font: named here, before the CJK fonts and fontconfig's own
  // fallbacks, which hold monochrome outlines of some of them.
  font.setFamilies({f.monospaced ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("Noto Sans"),
                    QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Color Emoji"),
                    QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans Arabic")});
  // Points are pixels at scale 1; Qt's point sizes assume 96 dots per inch.
  font.setPointSizeF(f.size * 72.0 / 96.0);
  font.setWeight(qtWeight(f.weight));
  font.setItalic(f.italic);
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setStyleStrategy(QFont::PreferAntialias);
  if (f.tracking != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, f.tracking);
  return font;
}

struct AdvanceKey {
  int font;
  QString text;
  bool operator==(const AdvanceKey&) const = default;
};
struct AdvanceHash {
  size_t operator()(const AdvanceKey& k) const { return qHash(k.text, size_t(k.font)); }
};

// Fonts and advances are kept for the process: a few fonts, and words that recur in every answer.
// The advance table is emptied when it grows large rather than evicting one by one.
std::mutex fontsMutex;
constexpr size_t kMaxAdvances = 200000;

}  // namespace

const ResolvedFont& resolvedFont(const Font& f) {
  static std::map<std::tuple<double, int, bool, bool, double>, std::unique_ptr<ResolvedFont>>
      fonts;
  std::lock_guard lock(fontsMutex);
  auto& slot = fonts[{f.size, int(f.weight), f.monospaced, f.italic, f.tracking}];
  if (!slot) {
    slot = std::make_unique<ResolvedFont>();
    slot->font = makeFont(f);
    slot->metrics = QFontMetricsF(slot->font);
    slot->id = int(fonts.size());
    slot->ascent = slot->metrics.ascent();
    slot->descent = slot->metrics.descent();
    slot->height = slot->metrics.height();
    slot->lineHeight = std::ceil(slot->height);
  }
  return *slot;
}

double textAdvance(const ResolvedFont& f, const QString& s) {
  if (s.isEmpty()) return 0;
  static std::unordered_map<AdvanceKey, double, AdvanceHash> advances;
  AdvanceKey key{f.id, s};
  {
    std::lock_guard lock(fontsMutex);
    if (auto it = advances.find(key); it != advances.end()) return it->second;
  }
  double w = f.metrics.horizontalAdvance(s);
  std::lock_guard lock(fontsMutex);
  if (advances.size() >= kMaxAdvances) advances.clear();
  advances.emplace(std::move(key), w);
  return w;
}

QFont qtFont(const Font& f) {
  return resolvedFont(f).font;
}

TextAttributes textAttributes(const EnvPtr& e) {
  TextAttributes a;
  a.font = envGet<Font>(e, env::font, Font{});
  a.lineLimit = envGet<std::optional<int>>(e, env::lineLimit, std::nullopt);
  a.truncation = envGet<TruncationMode>(e, env::truncation, TruncationMode::Tail);
  a.lineSpacing = envGet<double>(e, env::lineSpacing, 0);
  a.alignment = envGet<TextAlignment>(e, env::textAlign, TextAlignment::Leading);
  a.underline = envGet<bool>(e, env::underline, false);
  return a;
}

double lineHeight(const Font& f) {
  return resolvedFont(f).lineHeight;
}

double fontAscent(const Font& f) {
  const ResolvedFont& r = resolvedFont(f);
  return (r.lineHeight - r.height) / 2 + r.ascent;  // as drawLines places the first line
}

Size measureText(const std::string& s, const TextAttributes& a, std::optional<double> width) {
  return linesSize(layoutLines(s, a, width), a);
}

void drawText(QPainter& painter, const std::string& s, const TextAttributes& a, Rect r) {
  drawLines(painter, layoutLines(s, a, r.width() + 0.5), a, r);
}

double caretX(const std::string& s, const Font& f, int cursor) {
  return resolvedFont(f).metrics.horizontalAdvance(qs(s).left(cursor));
}

int indexAtX(const std::string& s, const Font& f, double x) {
  const QFontMetricsF& fm = resolvedFont(f).metrics;
  QString t = qs(s);
  int best = 0;
  double bestDist = 1e9;
  for (int i = 0; i <= t.size(); ++i) {
    double d = std::abs(fm.horizontalAdvance(t.left(i)) - x);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

}  // namespace kestro::ui
