// Line layout of styled text: runs are cut at line-break opportunities into pieces, pieces fill
// lines greedily, and each line is as tall as its tallest font or image needs. A node keeps its
// pieces (they do not depend on the width) and its lines per width while its text stays the same.

#include "Platform/UI/StyledText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <cmath>

#include "Platform/UI/Canvas.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/QtBridge.h"

namespace kestro::ui {

StyledText::StyledText(std::string plain, TextRunStyle style) {
  if (!plain.empty()) runs_.push_back(TextRun{std::move(plain), std::move(style), nullptr, 0, {}});
}

StyledText StyledText::image(std::shared_ptr<const DrawnImage> image, double baselineOffset,
                             std::string copyText) {
  StyledText t;
  if (image) t.runs_.push_back(TextRun{{}, {}, std::move(image), baselineOffset, std::move(copyText)});
  return t;
}

StyledText& StyledText::append(const StyledText& other) {
  runs_.insert(runs_.end(), other.runs_.begin(), other.runs_.end());
  return *this;
}

std::string StyledText::plainText() const {
  std::string s;
  for (const auto& r : runs_) s += r.image ? std::string("\xEF\xBF\xBC") : r.text;
  return s;
}

View styledText(StyledText text) {
  auto n = std::make_shared<Node>();
  n->kind = NodeKind::Text;
  n->string = text.plainText();
  n->styled = std::make_shared<const StyledText>(std::move(text));
  return View(n);
}

namespace {

struct Piece {
  const TextRun* run = nullptr;
  const ResolvedFont* font = nullptr;  // text pieces
  QString text;
  int start = 0;   // UTF-16 offset in the plain text
  int length = 0;  // UTF-16 units of the plain text it shows (an image: 1)
  double width = 0;     // advance including trailing white space
  double trailing = 0;  // advance of the trailing white space
  double ascent = 0, descent = 0;
  bool breakAfter = false;  // a line feed follows
};

struct Line {
  std::vector<Piece> pieces;
  double width = 0;
  double height = 0;
  double top = 0;       // from the text's top
  double baseline = 0;  // from the line's top
};

const ResolvedFont& runFont(const TextRun& r, const Font& base) {
  Font f = r.style.font.value_or(base);
  if (r.style.monospaced) f.monospaced = true;
  if (r.style.bold && f.weight < FontWeight::Bold) f.weight = FontWeight::Bold;
  if (r.style.italic) f.italic = true;
  return resolvedFont(f);
}

Piece textPiece(const TextRun& r, const ResolvedFont& font, const QString& s, int start,
                bool breakAfter) {
  Piece p;
  p.run = &r;
  p.font = &font;
  p.text = s;
  p.start = start;
  p.length = int(s.size());
  p.width = textAdvance(font, s);
  int end = int(s.size());
  while (end > 0 && s[end - 1].isSpace()) --end;
  p.trailing = end == int(s.size()) ? 0 : p.width - textAdvance(font, s.left(end));
  p.ascent = font.ascent;
  p.descent = font.descent;
  p.breakAfter = breakAfter;
  return p;
}

}  // namespace

struct StyledPieces {
  std::vector<Piece> pieces;
  int length = 0;  // UTF-16 units of the plain text
};

struct StyledLayout {
  std::vector<Line> lines;
  Size size;
  std::shared_ptr<const StyledText> text;  // the runs the pieces point into
};

namespace {

StyledPieces cutIntoPieces(const StyledText& t, const Font& base) {
  StyledPieces cut;
  auto& out = cut.pieces;
  int offset = 0;
  for (const auto& r : t.runs()) {
    if (r.image) {
      Piece p;
      p.run = &r;
      p.start = offset;
      p.length = 1;
      p.width = r.image->size.width;
      p.ascent = std::max(0.0, r.image->size.height + r.baselineOffset);
      p.descent = std::max(0.0, -r.baselineOffset);
      out.push_back(p);
      offset += 1;
      continue;
    }
    const ResolvedFont& font = runFont(r, base);
    const QString text = qs(r.text);
    const QStringList paragraphs = text.split(QChar('\n'));
    int paraStart = offset;
    for (int i = 0; i < paragraphs.size(); ++i) {
      const QString& para = paragraphs[i];
      bool last = i + 1 == paragraphs.size();
      QTextBoundaryFinder finder(QTextBoundaryFinder::Line, para);
      int start = 0;
      while (finder.toNextBoundary() != -1) {
        int pos = finder.position();
        if (pos > start)
          out.push_back(textPiece(r, font, para.mid(start, pos - start), paraStart + start, false));
        start = pos;
      }
      if (start < para.size())
        out.push_back(textPiece(r, font, para.mid(start), paraStart + start, false));
      if (!last) {
        if (out.empty() || out.back().run != &r || out.back().breakAfter)
          out.push_back(textPiece(r, font, QString(), paraStart + int(para.size()), true));
        else
          out.back().breakAfter = true;
      }
      paraStart += int(para.size()) + 1;
    }
    offset += int(text.size());
  }
  cut.length = offset;
  return cut;
}

// A piece wider than a whole line is cut between characters.
std::vector<Piece> splitWide(const Piece& p, double width) {
  std::vector<Piece> parts;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, p.text);
  int start = 0, lastFit = 0;
  while (finder.toNextBoundary() != -1) {
    int pos = finder.position();
    if (textAdvance(*p.font, p.text.mid(start, pos - start)) > width && lastFit > start) {
      parts.push_back(
          textPiece(*p.run, *p.font, p.text.mid(start, lastFit - start), p.start + start, false));
      start = lastFit;
    }
    lastFit = pos;
  }
  parts.push_back(textPiece(*p.run, *p.font, p.text.mid(start), p.start + start, p.breakAfter));
  return parts;
}

StyledLayout layOut(const StyledPieces& cut, const TextAttributes& a,
                    std::optional<double> width) {
  countTextLayout();
  const ResolvedFont& baseFont = resolvedFont(a.font);
  double baseHeight = baseFont.lineHeight;
  const std::vector<Piece>& pieces = cut.pieces;
  StyledLayout out;
  out.lines.emplace_back();
  auto lineWidth = [](const Line& l) {
    double w = 0;
    for (const auto& p : l.pieces) w += p.width;
    return l.pieces.empty() ? 0 : w - l.pieces.back().trailing;
  };
  double used = 0;  // advance of the pieces on the last line
  auto place = [&](const Piece& p) {
    Line* line = &out.lines.back();
    if (width && !line->pieces.empty() && used + p.width - p.trailing > *width + 0.01) {
      out.lines.emplace_back();
      line = &out.lines.back();
      used = 0;
    }
    line->pieces.push_back(p);
    used += p.width;
    if (p.breakAfter) {
      out.lines.emplace_back();
      used = 0;
    }
  };
  for (const Piece& piece : pieces) {
    if (width && piece.run && !piece.run->image && piece.width - piece.trailing > *width) {
      for (const Piece& part : splitWide(piece, *width)) place(part);
      continue;
    }
    place(piece);
  }
  if (out.lines.size() > 1 && out.lines.back().pieces.empty() && !pieces.empty() &&
      !pieces.back().breakAfter)
    out.lines.pop_back();

  if (a.lineLimit && int(out.lines.size()) > std::max(1, *a.lineLimit)) {
    out.lines.resize(size_t(std::max(1, *a.lineLimit)));
    Line& last = out.lines.back();
    const TextRun* run = nullptr;
    for (const auto& p : last.pieces)
      if (!p.run->image) run = p.run;
    const ResolvedFont& font = last.pieces.empty() || !run ? baseFont : runFont(*run, a.font);
    static const TextRun ellipsisRun{"\xE2\x80\xA6", {}, nullptr, 0, {}};
    Piece dots = textPiece(run ? *run : ellipsisRun, font, QStringLiteral("\u2026"), 0, false);
    while (width && !last.pieces.empty() && lineWidth(last) + dots.width > *width)
      last.pieces.pop_back();
    // It stands for the text cut off and shows none of it.
    dots.start = last.pieces.empty() ? 0 : last.pieces.back().start + last.pieces.back().length;
    dots.length = 0;
    last.pieces.push_back(dots);
  }

  double y = 0;
  double widest = 0;
  for (size_t i = 0; i < out.lines.size(); ++i) {
    Line& l = out.lines[i];
    double ascent = baseFont.ascent, descent = baseFont.descent;
    for (const auto& p : l.pieces) {
      ascent = std::max(ascent, p.ascent);
      descent = std::max(descent, p.descent);
    }
    double above = ascent - baseFont.ascent, below = descent - baseFont.descent;
    l.height = std::ceil(baseHeight + above + below);
    l.baseline = above + (baseHeight - baseFont.height) / 2 + baseFont.ascent;
    l.width = lineWidth(l);
    l.top = y;
    widest = std::max(widest, l.width);
    y += l.height + (i + 1 < out.lines.size() ? a.lineSpacing : 0);
  }
  out.size = {std::ceil(widest), y};
  return out;
}

// Shared, so that a layout stays valid while the cache moves on.
std::shared_ptr<const StyledLayout> nodeLayout(const LiveNode& n, const TextAttributes& a,
                                               std::optional<double> width) {
  TextLayoutCache& cache = textLayoutCache(n, a);
  for (auto& [w, layout] : cache.styledLayouts)
    if (w == width) return layout;
  if (!cache.pieces)
    cache.pieces = std::make_shared<const StyledPieces>(cutIntoPieces(*cache.styled, a.font));
  // A few widths per node: the probes of the enclosing stacks, the placed width and the painted.
  if (cache.styledLayouts.size() >= 6) cache.styledLayouts.erase(cache.styledLayouts.begin());
  auto made = std::make_shared<StyledLayout>(layOut(*cache.pieces, a, width));
  made->text = cache.styled;
  std::shared_ptr<const StyledLayout> layout = made;
  cache.styledLayouts.emplace_back(width, layout);
  return layout;
}

double lineStart(const Line& line, const TextAttributes& a, Rect r) {
  double x = r.minX();
  if (a.alignment == TextAlignment::Center) x += (r.width() - line.width) / 2;
  if (a.alignment == TextAlignment::Trailing) x += r.width() - line.width;
  return x;
}

// The UTF-16 index in a line closest to x.
int indexInLine(const Line& line, double x0, double x) {
  int best = line.pieces.empty() ? 0 : line.pieces.front().start;
  double bestDist = 1e18;
  auto consider = [&](double at, int index) {
    double d = std::abs(at - x);
    if (d < bestDist) {
      bestDist = d;
      best = index;
    }
  };
  double px = x0;
  for (const auto& p : line.pieces) {
    if (p.run->image) {
      consider(px, p.start);
      consider(px + p.width, p.start + 1);
    } else if (p.length > 0) {
      for (int i = 0; i <= p.length; ++i) {
        if (i > 0 && i < p.length && p.text[i].isLowSurrogate()) continue;
        consider(px + textAdvance(*p.font, p.text.left(i)), p.start + i);
      }
    } else if (p.text.isEmpty()) {
      consider(px, p.start);
    }
    px += p.width;
  }
  return best;
}

}  // namespace

Size measureStyledText(const StyledText& text, const Font& font, std::optional<double> width) {
  TextAttributes a;
  a.font = font;
  return layOut(cutIntoPieces(text, font), a, width).size;
}

Size measureStyledNode(const LiveNode& n, const TextAttributes& a, std::optional<double> width) {
  return nodeLayout(n, a, width)->size;
}

std::vector<Rect> styledSelectionRects(const LiveNode& n, const TextAttributes& a, Rect r, int lo,
                                       int hi) {
  std::vector<Rect> out;
  if (hi <= lo) return out;
  auto layout = nodeLayout(n, a, r.width() + 0.5);
  const StyledLayout& l = *layout;
  for (const auto& line : l.lines) {
    double px = lineStart(line, a, r);
    double from = kInfinity, to = -kInfinity;
    for (const auto& p : line.pieces) {
      if (p.run->image) {
        if (lo <= p.start && p.start < hi) {
          from = std::min(from, px);
          to = std::max(to, px + p.width);
        }
      } else if (p.length > 0) {
        int a0 = std::clamp(lo - p.start, 0, p.length), a1 = std::clamp(hi - p.start, 0, p.length);
        if (a1 > a0) {
          from = std::min(from, px + textAdvance(*p.font, p.text.left(a0)));
          to = std::max(to, px + textAdvance(*p.font, p.text.left(a1)));
        }
      }
      px += p.width;
    }
    if (to > from) out.push_back({from, r.minY() + line.top, to - from, line.height});
  }
  return out;
}

int styledIndexAt(const LiveNode& n, const TextAttributes& a, Rect r, Point p) {
  auto layout = nodeLayout(n, a, r.width() + 0.5);
  const StyledLayout& l = *layout;
  if (l.lines.empty() || p.y < r.minY()) return 0;
  double y = p.y - r.minY();
  for (const auto& line : l.lines)
    if (y < line.top + line.height + a.lineSpacing)
      return indexInLine(line, lineStart(line, a, r), p.x);
  // Below the text: the end, or on a single line the place under the pointer.
  if (l.lines.size() == 1) return indexInLine(l.lines[0], lineStart(l.lines[0], a, r), p.x);
  return textLayoutCache(n, a).pieces->length;
}

int styledImageAt(const LiveNode& n, const TextAttributes& a, Rect r, Point p) {
  auto layout = nodeLayout(n, a, r.width() + 0.5);
  const StyledLayout& l = *layout;
  for (const auto& line : l.lines) {
    double top = r.minY() + line.top;
    if (p.y < top || p.y >= top + line.height) continue;
    double px = lineStart(line, a, r);
    for (const auto& piece : line.pieces) {
      if (piece.run->image && p.x >= px && p.x < px + piece.width) return piece.start;
      px += piece.width;
    }
  }
  return -1;
}

void drawStyledNode(QPainter& painter, const LiveNode& n, const TextAttributes& a,
                    const Paint& foreground, Rect r) {
  if (const auto& sel = n.textSelection; sel && sel->cursor != sel->anchor)
    for (Rect h : styledSelectionRects(n, a, r, std::min(sel->cursor, sel->anchor),
                                       std::max(sel->cursor, sel->anchor)))
      painter.fillRect(QRectF(h.minX(), h.minY(), h.width(), h.height()), selectionColor());
  auto layout = nodeLayout(n, a, r.width() + 0.5);
  const StyledLayout& l = *layout;
  for (const auto& line : l.lines) {
    double x = lineStart(line, a, r);
    double baseline = r.minY() + line.top + line.baseline;
    for (const auto& p : line.pieces) {
      if (p.run->image) {
        const DrawnImage& img = *p.run->image;
        painter.save();
        painter.translate(x, baseline - p.run->baselineOffset - img.size.height);
        GraphicsContext gc(painter);
        if (img.draw) img.draw(gc);
        painter.restore();
        x += p.width;
        continue;
      }
      Paint paint = p.run->style.color ? Paint(*p.run->style.color) : foreground;
      QBrush brush = qtBrush(paint, r, 1);
      painter.setFont(p.font->font);
      painter.setPen(QPen(brush, 1));
      double textBaseline = baseline - p.run->baselineOffset;
      painter.drawText(QPointF(x, textBaseline), p.text);
      const QFontMetricsF& fm = p.font->metrics;
      double inked = p.width - p.trailing;
      if (p.run->style.strikethrough)
        painter.fillRect(QRectF(x, textBaseline - fm.strikeOutPos(), inked, fm.lineWidth()), brush);
      if (p.run->style.link || a.underline)
        painter.fillRect(QRectF(x, textBaseline + fm.underlinePos(), inked, fm.lineWidth()), brush);
      x += p.width;
    }
  }
}

std::string styledCopy(const StyledText& t, int lo, int hi) {
  QString out;
  int offset = 0;
  for (const auto& r : t.runs()) {
    if (r.image) {
      if (lo <= offset && offset < hi) out += qs(r.copyText);
      offset += 1;
      continue;
    }
    QString s = qs(r.text);
    int len = int(s.size());
    int a0 = std::clamp(lo - offset, 0, len), a1 = std::clamp(hi - offset, 0, len);
    if (a1 > a0) out += s.mid(a0, a1 - a0);
    offset += len;
  }
  return out.toStdString();
}

}  // namespace kestro::ui
