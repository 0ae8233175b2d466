#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include "Platform/UI/QtBridge.h"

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

struct Line {
  QString text;
  double width;
  int start = 0;  // UTF-16 offset of the line in the whole text
};

// Breaks text into display lines for a width (none: only at newlines), honouring the line limit;
// the last kept line is elided when text was cut off.
std::vector<Line> layoutLines(const std::string& s, const TextAttributes& a,
                              std::optional<double> width) {
  QFont font = qtFont(a.font);
  QFontMetricsF fm(font);
  std::vector<Line> lines;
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
      lines.push_back({piece, std::min(line.naturalTextWidth(), *width), thisStart + line.textStart()});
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
    Line& last = lines.back();
    QString more = last.text.trimmed() + QStringLiteral(" \u2026");
    double w = width.value_or(fm.horizontalAdvance(more));
    last.text = fm.elidedText(last.text + QStringLiteral("\u2026\u2026"), Qt::ElideRight, w);
    last.width = std::min(w, fm.horizontalAdvance(last.text));
  }
  return lines;
}

double lineX(const Line& l, const TextAttributes& a, Rect r) {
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

int textIndexAt(const std::string& s, const TextAttributes& a, Rect r, Point p) {
  auto lines = layoutLines(s, a, r.width() + 0.5);
  if (lines.empty()) return 0;
  QFontMetricsF fm(qtFont(a.font));
  double lh = lineHeight(a.font) + a.lineSpacing;
  int row = int(std::floor((p.y - r.minY()) / lh));
  int total = int(qs(s).size());
  if (row < 0) return 0;
  if (row >= int(lines.size())) return lines.size() == 1 ? indexInLine(lines[0].text, fm, p.x - lineX(lines[0], a, r)) + lines[0].start : total;
  const Line& l = lines[size_t(row)];
  int i = indexInLine(l.text, fm, p.x - lineX(l, a, r));
  return std::min(total, l.start + i);
}

std::vector<Rect> textSelectionRects(const std::string& s, const TextAttributes& a, Rect r, int lo,
                                     int hi) {
  std::vector<Rect> out;
  if (hi <= lo) return out;
  auto lines = layoutLines(s, a, r.width() + 0.5);
  QFontMetricsF fm(qtFont(a.font));
  double lh = lineHeight(a.font);
  double y = r.minY();
  for (auto& l : lines) {
    int len = int(l.text.size());
    int from = std::clamp(lo - l.start, 0, len), to = std::clamp(hi - l.start, 0, len);
    if (to > from) {
      double x = lineX(l, a, r);
      double x0 = fm.horizontalAdvance(l.text.left(from)), x1 = fm.horizontalAdvance(l.text.left(to));
      out.push_back({x + x0, y, x1 - x0, lh});
    }
    y += lh + a.lineSpacing;
  }
  return out;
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

QFont qtFont(const Font& f) {
  QFont font(f.monospaced ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("Noto Sans"));
  font.setFamilies({f.monospaced ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("Noto Sans"),
                    QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK JP"),
                    QStringLiteral("Noto Sans Arabic")});
  // Points are pixels at scale 1; Qt's point sizes assume 96 dots per inch.
  font.setPointSizeF(f.size * 72.0 / 96.0);
  font.setWeight(qtWeight(f.weight));
  font.setItalic(f.italic);
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

TextAttributes textAttributes(const EnvPtr& e) {
  TextAttributes a;
  a.font = envGet<Font>(e, env::font, Font{});
  a.lineLimit = envGet<std::optional<int>>(e, env::lineLimit, std::nullopt);
  a.truncation = envGet<TruncationMode>(e, env::truncation, TruncationMode::Tail);
  a.lineSpacing = envGet<double>(e, env::lineSpacing, 0);
  a.alignment = envGet<TextAlignment>(e, env::textAlign, TextAlignment::Leading);
  return a;
}

double lineHeight(const Font& f) {
  QFontMetricsF fm(qtFont(f));
  return std::ceil(fm.height());
}

Size measureText(const std::string& s, const TextAttributes& a, std::optional<double> width) {
  auto lines = layoutLines(s, a, width);
  double w = 0;
  for (auto& l : lines) w = std::max(w, l.width);
  double lh = lineHeight(a.font);
  double n = double(std::max<size_t>(1, lines.size()));
  return {std::ceil(w), n * lh + (n - 1) * a.lineSpacing};
}

void drawText(QPainter& painter, const std::string& s, const TextAttributes& a, Rect r) {
  auto lines = layoutLines(s, a, r.width() + 0.5);
  QFont font = qtFont(a.font);
  QFontMetricsF fm(font);
  painter.setFont(font);
  double lh = lineHeight(a.font);
  double y = r.minY();
  for (auto& l : lines) {
    double x = lineX(l, a, r);
    painter.drawText(QPointF(x, y + (lh - fm.height()) / 2 + fm.ascent()), l.text);
    y += lh + a.lineSpacing;
  }
}

double caretX(const std::string& s, const Font& f, int cursor) {
  QFontMetricsF fm(qtFont(f));
  return fm.horizontalAdvance(qs(s).left(cursor));
}

int indexAtX(const std::string& s, const Font& f, double x) {
  QFontMetricsF fm(qtFont(f));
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
