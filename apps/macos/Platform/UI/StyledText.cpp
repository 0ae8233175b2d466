// Line layout of styled text: runs are cut at line-break opportunities into pieces, pieces fill
// lines greedily, and each line is as tall as its tallest font or image needs.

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
  if (!plain.empty()) runs_.push_back(TextRun{std::move(plain), std::move(style), nullptr, 0});
}

StyledText StyledText::image(std::shared_ptr<const DrawnImage> image, double baselineOffset) {
  StyledText t;
  if (image) t.runs_.push_back(TextRun{{}, {}, std::move(image), baselineOffset});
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
  QString text;
  QFont font;
  double width = 0;     // advance including trailing white space
  double trailing = 0;  // advance of the trailing white space
  double ascent = 0, descent = 0;
  bool breakAfter = false;  // a line feed follows
};

struct Line {
  std::vector<Piece> pieces;
  double width = 0;
  double height = 0;
  double baseline = 0;  // from the line's top
};

struct Layout {
  std::vector<Line> lines;
  Size size;
};

QFont runFont(const TextRun& r, const Font& base) {
  Font f = r.style.font.value_or(base);
  if (r.style.monospaced) f.monospaced = true;
  if (r.style.bold && f.weight < FontWeight::Bold) f.weight = FontWeight::Bold;
  QFont q = qtFont(f);
  if (r.style.italic) q.setItalic(true);
  return q;
}

Piece textPiece(const TextRun& r, const QFont& font, const QString& s, bool breakAfter) {
  QFontMetricsF fm(font);
  Piece p;
  p.run = &r;
  p.text = s;
  p.font = font;
  p.width = fm.horizontalAdvance(s);
  int end = int(s.size());
  while (end > 0 && s[end - 1].isSpace()) --end;
  p.trailing = p.width - fm.horizontalAdvance(s.left(end));
  p.ascent = fm.ascent();
  p.descent = fm.descent();
  p.breakAfter = breakAfter;
  return p;
}

std::vector<Piece> cutIntoPieces(const StyledText& t, const Font& base) {
  std::vector<Piece> out;
  for (const auto& r : t.runs()) {
    if (r.image) {
      Piece p;
      p.run = &r;
      p.width = r.image->size.width;
      p.ascent = std::max(0.0, r.image->size.height + r.baselineOffset);
      p.descent = std::max(0.0, -r.baselineOffset);
      out.push_back(p);
      continue;
    }
    QFont font = runFont(r, base);
    const QStringList paragraphs = qs(r.text).split(QChar('\n'));
    for (int i = 0; i < paragraphs.size(); ++i) {
      const QString& para = paragraphs[i];
      bool last = i + 1 == paragraphs.size();
      QTextBoundaryFinder finder(QTextBoundaryFinder::Line, para);
      int start = 0;
      while (finder.toNextBoundary() != -1) {
        int pos = finder.position();
        if (pos > start) out.push_back(textPiece(r, font, para.mid(start, pos - start), false));
        start = pos;
      }
      if (start < para.size()) out.push_back(textPiece(r, font, para.mid(start), false));
      if (!last) {
        if (out.empty() || out.back().run != &r || out.back().breakAfter)
          out.push_back(textPiece(r, font, QString(), true));
        else
          out.back().breakAfter = true;
      }
    }
  }
  return out;
}

// A piece wider than a whole line is cut between characters.
std::vector<Piece> splitWide(const Piece& p, double width) {
  std::vector<Piece> parts;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, p.text);
  QFontMetricsF fm(p.font);
  int start = 0, lastFit = 0;
  while (finder.toNextBoundary() != -1) {
    int pos = finder.position();
    if (fm.horizontalAdvance(p.text.mid(start, pos - start)) > width && lastFit > start) {
      parts.push_back(textPiece(*p.run, p.font, p.text.mid(start, lastFit - start), false));
      start = lastFit;
    }
    lastFit = pos;
  }
  parts.push_back(textPiece(*p.run, p.font, p.text.mid(start), p.breakAfter));
  return parts;
}

Layout layOut(const StyledText& t, const TextAttributes& a, std::optional<double> width) {
  QFontMetricsF baseMetrics(qtFont(a.font));
  double baseHeight = lineHeight(a.font);
  std::vector<Piece> pieces = cutIntoPieces(t, a.font);
  Layout out;
  out.lines.emplace_back();
  auto lineWidth = [](const Line& l) {
    double w = 0;
    for (const auto& p : l.pieces) w += p.width;
    return l.pieces.empty() ? 0 : w - l.pieces.back().trailing;
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<Piece> parts{pieces[i]};
    if (width && pieces[i].run && !pieces[i].run->image &&
        pieces[i].width - pieces[i].trailing > *width)
      parts = splitWide(pieces[i], *width);
    for (auto& p : parts) {
      Line* line = &out.lines.back();
      double used = 0;
      for (const auto& q : line->pieces) used += q.width;
      if (width && !line->pieces.empty() && used + p.width - p.trailing > *width + 0.01) {
        out.lines.emplace_back();
        line = &out.lines.back();
      }
      line->pieces.push_back(p);
      if (p.breakAfter) out.lines.emplace_back();
    }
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
    QFont font = last.pieces.empty() || !run ? qtFont(a.font) : runFont(*run, a.font);
    static const TextRun ellipsisRun{"\xE2\x80\xA6", {}, nullptr, 0};
    Piece dots = textPiece(run ? *run : ellipsisRun, font, QStringLiteral("\u2026"), false);
    while (width && !last.pieces.empty() && lineWidth(last) + dots.width > *width)
      last.pieces.pop_back();
    last.pieces.push_back(dots);
  }

  double y = 0;
  double widest = 0;
  for (size_t i = 0; i < out.lines.size(); ++i) {
    Line& l = out.lines[i];
    double ascent = baseMetrics.ascent(), descent = baseMetrics.descent();
    for (const auto& p : l.pieces) {
      ascent = std::max(ascent, p.ascent);
      descent = std::max(descent, p.descent);
    }
    double above = ascent - baseMetrics.ascent(), below = descent - baseMetrics.descent();
    l.height = std::ceil(baseHeight + above + below);
    l.baseline = above + (baseHeight - baseMetrics.height()) / 2 + baseMetrics.ascent();
    l.width = lineWidth(l);
    widest = std::max(widest, l.width);
    y += l.height + (i + 1 < out.lines.size() ? a.lineSpacing : 0);
  }
  out.size = {std::ceil(widest), y};
  return out;
}

}  // namespace

Size measureStyledText(const StyledText& t, const TextAttributes& a, std::optional<double> width) {
  return layOut(t, a, width).size;
}

void drawStyledText(QPainter& painter, const StyledText& t, const TextAttributes& a,
                    const Paint& foreground, Rect r) {
  Layout l = layOut(t, a, r.width() + 0.5);
  double y = r.minY();
  for (const auto& line : l.lines) {
    double x = r.minX();
    if (a.alignment == TextAlignment::Center) x += (r.width() - line.width) / 2;
    if (a.alignment == TextAlignment::Trailing) x += r.width() - line.width;
    double baseline = y + line.baseline;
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
      painter.setFont(p.font);
      painter.setPen(QPen(brush, 1));
      double textBaseline = baseline - p.run->baselineOffset;
      painter.drawText(QPointF(x, textBaseline), p.text);
      QFontMetricsF fm(p.font);
      double inked = p.width - p.trailing;
      if (p.run->style.strikethrough)
        painter.fillRect(QRectF(x, textBaseline - fm.strikeOutPos(), inked, fm.lineWidth()), brush);
      if (p.run->style.link)
        painter.fillRect(QRectF(x, textBaseline + fm.underlinePos(), inked, fm.lineWidth()), brush);
      x += p.width;
    }
    y += line.height + a.lineSpacing;
  }
}

}  // namespace kestro::ui
