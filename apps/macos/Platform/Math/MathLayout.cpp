// The typesetter follows TeX's rules for math lists (atom classes and their spacing, the styles
// and their cramped forms) with the shifts and gaps taken from the font's MATH constants.

#include "Platform/Math/MathLayout.h"

#include <QPainter>
#include <QRawFont>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <map>

#include "Platform/Math/MathFont.h"

namespace kestro::math {

void Box::add(const Box& b, double dx, double dy) {
  for (auto g : b.glyphs) {
    g.x += dx;
    g.y += dy;
    glyphs.push_back(g);
  }
  for (auto r : b.rules) rules.push_back(r.translated(dx, dy));
  for (auto t : b.texts) {
    t.x += dx;
    t.y += dy;
    texts.push_back(std::move(t));
  }
}

void Box::draw(QPainter& p, double x, double baseline) const {
  std::map<double, std::pair<QVector<quint32>, QVector<QPointF>>> bySize;
  for (const auto& g : glyphs) {
    auto& [ids, positions] = bySize[g.size];
    ids.push_back(g.glyph);
    positions.push_back(QPointF(g.x, g.y));
  }
  const MathFont* font = MathFont::shared();
  if (font) {
    for (auto& [size, run] : bySize) {
      QRawFont raw = font->raw();
      raw.setPixelSize(size);
      QGlyphRun glyphRun;
      glyphRun.setRawFont(raw);
      glyphRun.setGlyphIndexes(run.first);
      glyphRun.setPositions(run.second);
      p.drawGlyphRun(QPointF(x, baseline), glyphRun);
    }
  }
  for (const auto& t : texts) p.drawGlyphRun(QPointF(x + t.x, baseline + t.y), t.run);
  for (const auto& r : rules) p.fillRect(r.translated(x, baseline), p.pen().brush());
}

namespace {

struct Style {
  StyleLevel level = StyleLevel::Text;
  bool cramped = false;
  bool display() const { return level == StyleLevel::Display; }
  bool script() const { return level >= StyleLevel::Script; }
};

Style superscriptStyle(Style s) {
  return {s.level <= StyleLevel::Text ? StyleLevel::Script : StyleLevel::ScriptScript, s.cramped};
}
Style subscriptStyle(Style s) {
  return {superscriptStyle(s).level, true};
}
Style numeratorStyle(Style s) {
  StyleLevel l = s.level == StyleLevel::Display ? StyleLevel::Text
                 : s.level == StyleLevel::Text  ? StyleLevel::Script
                                                : StyleLevel::ScriptScript;
  return {l, s.cramped};
}
Style denominatorStyle(Style s) {
  return {numeratorStyle(s).level, true};
}
Style crampedStyle(Style s) {
  return {s.level, true};
}

// TeX's table of spaces between atom classes: 0 none, 1 thin, 2 medium, 3 thick; a negative entry
// is used only in display and text styles.
constexpr int kSpacing[8][8] = {
    //  Ord Op  Bin Rel Open Close Punct Inner
    {0, 1, -2, -3, 0, 0, 0, -1},      // Ord
    {1, 1, 0, -3, 0, 0, 0, -1},       // Op
    {-2, -2, 0, 0, -2, 0, 0, -2},     // Bin
    {-3, -3, 0, 0, -3, 0, 0, -3},     // Rel
    {0, 0, 0, 0, 0, 0, 0, 0},         // Open
    {0, 1, -2, -3, 0, 0, 0, -1},      // Close
    {-1, -1, 0, -1, -1, -1, -1, -1},  // Punct
    {-1, 1, -2, -3, -1, 0, -1, -1},   // Inner
};

char32_t styledLetter(char32_t c, Face face) {
  auto latin = [&](char32_t upper, char32_t lower) -> char32_t {
    if (c >= 'A' && c <= 'Z') return upper + (c - 'A');
    if (c >= 'a' && c <= 'z') return lower + (c - 'a');
    return 0;
  };
  auto exception = [&](std::initializer_list<std::pair<char32_t, char32_t>> list) -> char32_t {
    for (auto [from, to] : list)
      if (from == c) return to;
    return 0;
  };
  auto greek = [&](char32_t upper, char32_t lower) -> char32_t {
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return upper + (c - 0x391);
    if (c >= 0x3B1 && c <= 0x3C9) return lower + (c - 0x3B1);
    return 0;
  };
  auto digits = [&](char32_t zero) -> char32_t {
    return c >= '0' && c <= '9' ? zero + (c - '0') : 0;
  };
  switch (face) {
    case Face::Normal:
    case Face::Italic: {
      if (c == 'h') return 0x210E;
      if (char32_t l = latin(0x1D434, 0x1D44E)) return l;
      if (c >= 0x3B1 && c <= 0x3C9) return 0x1D6FC + (c - 0x3B1);
      if (char32_t e = exception({{0x3F5, 0x1D716},
                                  {0x3D1, 0x1D717},
                                  {0x3D5, 0x1D719},
                                  {0x3F1, 0x1D71A},
                                  {0x3D6, 0x1D71B},
                                  {0x2202, 0x1D715}}))
        return e;
      if (face == Face::Italic && c >= 0x391 && c <= 0x3A9) return 0x1D6E2 + (c - 0x391);
      return 0;
    }
    case Face::Roman:
      return 0;
    case Face::Bold:
      if (char32_t l = latin(0x1D400, 0x1D41A)) return l;
      if (char32_t g = greek(0x1D6A8, 0x1D6C2)) return g;
      return digits(0x1D7CE);
    case Face::BoldItalic:
      if (char32_t l = latin(0x1D468, 0x1D482)) return l;
      if (char32_t g = greek(0x1D71C, 0x1D736)) return g;
      return digits(0x1D7CE);
    case Face::BlackboardBold:
      if (char32_t e = exception({{'C', 0x2102},
                                  {'H', 0x210D},
                                  {'N', 0x2115},
                                  {'P', 0x2119},
                                  {'Q', 0x211A},
                                  {'R', 0x211D},
                                  {'Z', 0x2124}}))
        return e;
      if (char32_t l = latin(0x1D538, 0x1D552)) return l;
      return digits(0x1D7D8);
    case Face::Calligraphic:
      if (char32_t e = exception({{'B', 0x212C},
                                  {'E', 0x2130},
                                  {'F', 0x2131},
                                  {'H', 0x210B},
                                  {'I', 0x2110},
                                  {'L', 0x2112},
                                  {'M', 0x2133},
                                  {'R', 0x211B},
                                  {'e', 0x212F},
                                  {'g', 0x210A},
                                  {'o', 0x2134}}))
        return e;
      return latin(0x1D49C, 0x1D4B6);
    case Face::SansSerif:
      if (char32_t l = latin(0x1D5A0, 0x1D5BA)) return l;
      return digits(0x1D7E2);
    case Face::Typewriter:
      if (char32_t l = latin(0x1D670, 0x1D68A)) return l;
      return digits(0x1D7F6);
    case Face::Fraktur:
      if (char32_t e = exception(
              {{'C', 0x212D}, {'H', 0x210C}, {'I', 0x2111}, {'R', 0x211C}, {'Z', 0x2128}}))
        return e;
      return latin(0x1D504, 0x1D51E);
  }
  return 0;
}

class Typesetter {
 public:
  Typesetter(const MathFont& font, double size) : font_(font), baseSize_(size) {}

  Box list(const MathList& nodes, Style st) {
    struct Item {
      AtomType type;
      Box box;
      bool kern = false;  // explicit spaces take no part in the class spacing
    };
    std::vector<Item> items;
    for (const auto& n : nodes) {
      if (n.kind == MathNode::Kind::Style) {
        st = Style{*n.style, st.cramped};
        continue;
      }
      if (n.kind == MathNode::Kind::Space) {
        Box b;
        b.width = n.amount * em(st) / 18;
        items.push_back({AtomType::Ord, std::move(b), true});
        continue;
      }
      items.push_back({n.type, atom(n, st), false});
    }
    // A binary operator without an operand on one side counts as ordinary.
    int previous = -1;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].kern) continue;
      AtomType& t = items[i].type;
      if (t == AtomType::Bin) {
        AtomType before = previous < 0 ? AtomType::Op : items[size_t(previous)].type;
        if (previous < 0 || before == AtomType::Bin || before == AtomType::Op ||
            before == AtomType::Rel || before == AtomType::Open || before == AtomType::Punct)
          t = AtomType::Ord;
      }
      if ((t == AtomType::Rel || t == AtomType::Close || t == AtomType::Punct) && previous >= 0 &&
          items[size_t(previous)].type == AtomType::Bin)
        items[size_t(previous)].type = AtomType::Ord;
      previous = int(i);
    }
    if (previous >= 0 && items[size_t(previous)].type == AtomType::Bin)
      items[size_t(previous)].type = AtomType::Ord;

    Box out;
    double x = 0;
    const Item* last = nullptr;
    for (const auto& it : items) {
      if (!it.kern && last) {
        int s = kSpacing[int(last->type)][int(it.type)];
        if (s > 0 || (s < 0 && !st.script())) {
          static constexpr double kMu[] = {0, 3, 4, 5};  // thin, medium and thick spaces in mu
          x += kMu[std::abs(s)] * em(st) / 18;
        }
      }
      out.add(it.box, x, 0);
      out.height = std::max(out.height, it.box.height);
      out.depth = std::max(out.depth, it.box.depth);
      x += it.box.width;
      if (!it.kern) last = &it;
    }
    out.width = x;
    if (items.size() == 1) {
      out.italic = items[0].box.italic;
      out.glyph = items[0].box.glyph;
    }
    return out;
  }

 private:
  double size(Style st) const {
    switch (st.level) {
      case StyleLevel::Display:
      case StyleLevel::Text:
        return baseSize_;
      case StyleLevel::Script:
        return baseSize_ * font_.constant(MathConstant::ScriptPercentScaleDown) / 100;
      case StyleLevel::ScriptScript:
        return baseSize_ * font_.constant(MathConstant::ScriptScriptPercentScaleDown) / 100;
    }
    return baseSize_;
  }
  double em(Style st) const { return size(st); }
  // A MATH constant in points at the style's size.
  double c(MathConstant k, Style st) const {
    return font_.constant(k) * size(st) / font_.unitsPerEm();
  }
  double units(double designUnits, Style st) const {
    return designUnits * size(st) / font_.unitsPerEm();
  }

  Box glyphBox(uint32_t g, Style st) const {
    Box b;
    double s = size(st);
    double k = s / font_.unitsPerEm();
    QRectF r = font_.bounds(g);
    b.width = font_.advance(g) * k;
    b.height = std::max(0.0, -r.top() * k);
    b.depth = std::max(0.0, r.bottom() * k);
    b.italic = font_.italicCorrection(g) * k;
    b.glyph = g;
    b.glyphs.push_back({g, s, 0, 0});
    return b;
  }

  // Characters the math font lacks come from the system's text fonts.
  Box fallbackText(const QString& text, Style st, Face face) const {
    Box b;
    QFont f(face == Face::SansSerif    ? QStringLiteral("Noto Sans")
            : face == Face::Typewriter ? QStringLiteral("DejaVu Sans Mono")
                                       : QStringLiteral("STIX"));
    f.setFamilies({f.family(), QStringLiteral("STIXGeneral"), QStringLiteral("Noto Sans"),
                   QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK JP"),
                   QStringLiteral("Noto Sans Arabic")});
    f.setPointSizeF(size(st) * 72.0 / 96.0);
    f.setHintingPreference(QFont::PreferNoHinting);
    if (face == Face::Bold || face == Face::BoldItalic) f.setWeight(QFont::Bold);
    if (face == Face::Italic || face == Face::BoldItalic) f.setItalic(true);
    QTextLayout layout(text, f);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid()) return b;
    double ascent = line.ascent();
    b.width = line.horizontalAdvance();
    for (const QGlyphRun& run : layout.glyphRuns()) {
      QGlyphRun shifted = run;
      QVector<QPointF> positions = run.positions();
      for (auto& p : positions) p.ry() -= ascent;
      shifted.setPositions(positions);
      QRawFont raw = run.rawFont();
      QVector<quint32> ids = run.glyphIndexes();
      for (int i = 0; i < ids.size() && i < positions.size(); ++i) {
        QRectF ink = raw.boundingRect(ids[i]).translated(positions[i]);
        if (ink.isEmpty()) continue;
        b.height = std::max(b.height, -ink.top());
        b.depth = std::max(b.depth, ink.bottom());
      }
      b.texts.push_back({shifted, 0, 0});
    }
    return b;
  }

  Box character(char32_t ch, Face face, Style st) {
    if (char32_t styled = styledLetter(ch, face))
      if (uint32_t g = font_.glyph(styled)) return glyphBox(g, st);
    if (uint32_t g = font_.glyph(ch)) return glyphBox(g, st);
    uint32_t cp = ch;
    return fallbackText(QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1), st, face);
  }

  Box row(std::vector<Box> boxes) {
    Box out;
    double x = 0;
    for (auto& b : boxes) {
      out.add(b, x, 0);
      x += b.width;
      out.height = std::max(out.height, b.height);
      out.depth = std::max(out.depth, b.depth);
    }
    out.width = x;
    return out;
  }

  // A box moved so that its vertical middle is on the math axis.
  Box centeredOnAxis(Box b, Style st) {
    double shift = (b.height - b.depth) / 2 - c(MathConstant::AxisHeight, st);
    Box out;
    out.add(b, 0, shift);
    out.width = b.width;
    out.height = b.height - shift;
    out.depth = b.depth + shift;
    out.italic = b.italic;
    out.glyph = b.glyph;
    return out;
  }

  // Glyph parts joined to reach `target` points along the stretch axis.
  Box assemble(const std::vector<GlyphPart>& parts, double target, bool vertical, Style st) {
    double k = size(st) / font_.unitsPerEm();
    double overlapMin = font_.minConnectorOverlap() * k;
    std::vector<GlyphPart> expanded;
    bool hasExtender = std::any_of(parts.begin(), parts.end(), [](auto& p) { return p.extender; });
    for (int repeats = 0; repeats <= 256; ++repeats) {
      expanded.clear();
      for (const auto& p : parts)
        for (int i = 0; i < (p.extender ? repeats : 1); ++i) expanded.push_back(p);
      if (expanded.empty()) continue;
      double total = 0;
      for (const auto& p : expanded) total += p.fullAdvance * k;
      total -= double(expanded.size() - 1) * overlapMin;
      if (total >= target || !hasExtender) break;
    }
    Box out;
    if (expanded.empty()) return out;
    // Overlaps share out the excess length evenly, each joint within what its connectors allow.
    size_t joints = expanded.size() - 1;
    double sum = 0;
    std::vector<double> room(joints), overlap(joints, overlapMin);
    for (size_t i = 0; i < expanded.size(); ++i) {
      sum += expanded[i].fullAdvance * k;
      if (i > 0)
        room[i - 1] = std::max(
            overlapMin, std::min(expanded[i - 1].endConnector, expanded[i].startConnector) * k);
    }
    double excess = sum - target - double(joints) * overlapMin;
    std::vector<bool> full(joints, false);
    for (size_t pass = 0; pass < joints && excess > 1e-9; ++pass) {
      size_t open = 0;
      for (size_t j = 0; j < joints; ++j) open += !full[j];
      if (open == 0) break;
      double share = excess / double(open);
      for (size_t j = 0; j < joints; ++j) {
        if (full[j]) continue;
        double add = std::min(share, room[j] - overlap[j]);
        overlap[j] += add;
        excess -= add;
        if (overlap[j] >= room[j] - 1e-9) full[j] = true;
      }
    }
    double pos = 0;
    for (size_t i = 0; i < expanded.size(); ++i) {
      Box g = glyphBox(expanded[i].glyph, st);
      if (vertical) {
        // Parts run bottom to top; each part's bottom sits at `pos` above the assembly's bottom.
        out.add(g, 0, -(pos + font_.bounds(expanded[i].glyph).bottom() * k));
        out.width = std::max(out.width, g.width);
      } else {
        out.add(g, pos, 0);
        out.height = std::max(out.height, g.height);
        out.depth = std::max(out.depth, g.depth);
      }
      pos += expanded[i].fullAdvance * k - (i < joints ? overlap[i] : 0);
    }
    if (vertical) {
      out.height = pos;
      out.depth = 0;
    } else {
      out.width = pos;
    }
    return out;
  }

  // The smallest variant of a glyph that reaches `target` points, else an assembly, else the
  // largest variant.
  Box stretched(uint32_t g, double target, bool vertical, Style st) {
    const GlyphConstruction* c = vertical ? font_.vertical(g) : font_.horizontal(g);
    if (!c) return glyphBox(g, st);
    for (const auto& [variant, adv] : c->variants) {
      Box b = glyphBox(variant, st);
      double extent = vertical ? b.height + b.depth : b.width;
      if (extent >= target) return b;
    }
    if (!c->parts.empty()) {
      Box a = assemble(c->parts, target, vertical, st);
      if (vertical) {
        // Put the assembly's middle where the base glyph's middle is.
        Box base = glyphBox(g, st);
        double middle = (base.height - base.depth) / 2;
        double shift = a.height / 2 - middle;
        Box out;
        out.add(a, 0, shift);
        out.width = a.width;
        out.height = a.height - shift;
        out.depth = shift;
        return out;
      }
      return a;
    }
    return glyphBox(c->variants.empty() ? g : c->variants.back().first, st);
  }

  Box delimiter(char32_t ch, double target, Style st) {
    if (ch == 0) {
      Box b;
      b.width = 0.12 * em(st);
      return b;
    }
    uint32_t g = font_.glyph(ch);
    if (!g) return character(ch, Face::Roman, st);
    return centeredOnAxis(stretched(g, target, true, st), st);
  }

  Box nucleus(const MathNode& n, Style st) {
    switch (n.kind) {
      case MathNode::Kind::Char: {
        if (n.largeOperator) {
          uint32_t g = font_.glyph(n.ch);
          if (!g) return character(n.ch, Face::Roman, st);
          Box b = st.display()
                      ? stretched(g, c(MathConstant::DisplayOperatorMinHeight, st), true, st)
                      : glyphBox(g, st);
          return centeredOnAxis(b, st);
        }
        return character(n.ch, n.face, st);
      }
      case MathNode::Kind::Text:
        return text(n, st);
      case MathNode::Kind::Group: {
        Box b = list(n.body, st);
        return b;
      }
      case MathNode::Kind::Fraction:
        return fraction(n, st);
      case MathNode::Kind::Radical:
        return radical(n, st);
      case MathNode::Kind::Accent:
        return accent(n, st);
      case MathNode::Kind::Overline:
      case MathNode::Kind::Underline:
        return bar(n, st);
      case MathNode::Kind::LeftRight:
        return leftRight(n, st);
      case MathNode::Kind::Delimiter: {
        double target = n.amount < 0 ? middleSize_ : n.amount * em(st);
        return delimiter(n.ch, target, st);
      }
      case MathNode::Kind::Array:
        return array(n, st);
      case MathNode::Kind::Brace:
        return brace(n, st);
      case MathNode::Kind::Boxed:
        return boxed(n, st);
      case MathNode::Kind::Space:
      case MathNode::Kind::Style:
        break;
    }
    return {};
  }

  Box atom(const MathNode& n, Style st) {
    Box base = nucleus(n, st);
    bool isChar = n.kind == MathNode::Kind::Char && !n.largeOperator && base.glyph != 0;
    if (!n.sub && !n.sup) {
      // The italic correction keeps a slanted letter clear of what follows.
      if (isChar) base.width += base.italic;
      return base;
    }
    if (n.stacked || (n.type == AtomType::Op && n.limits.value_or(st.display())))
      return limits(n, base, st);
    return scripts(n, base, st, isChar);
  }

  Box scripts(const MathNode& n, const Box& base, Style st, bool isChar) {
    Box out;
    out.add(base, 0, 0);
    out.width = base.width;
    out.height = base.height;
    out.depth = base.depth;
    Style supSt = superscriptStyle(st), subSt = subscriptStyle(st);
    std::optional<Box> sup, sub;
    if (n.sup) sup = list(*n.sup, supSt);
    if (n.sub) sub = list(*n.sub, subSt);
    double supShift = 0, subShift = 0;
    if (sup) {
      supShift = std::max(
          c(st.cramped ? MathConstant::SuperscriptShiftUpCramped : MathConstant::SuperscriptShiftUp,
            st),
          sup->depth + c(MathConstant::SuperscriptBottomMin, st));
      if (!isChar)
        supShift =
            std::max(supShift, base.height - c(MathConstant::SuperscriptBaselineDropMax, st));
    }
    if (sub) {
      subShift = std::max(c(MathConstant::SubscriptShiftDown, st),
                          sub->height - c(MathConstant::SubscriptTopMax, st));
      if (!isChar)
        subShift = std::max(subShift, base.depth + c(MathConstant::SubscriptBaselineDropMin, st));
    }
    if (sup && sub) {
      double gap = (supShift - sup->depth) - (sub->height - subShift);
      double minGap = c(MathConstant::SubSuperscriptGapMin, st);
      if (gap < minGap) {
        double need = minGap - gap;
        double room =
            c(MathConstant::SuperscriptBottomMaxWithSubscript, st) - (supShift - sup->depth);
        if (room > 0) {
          double d = std::min(room, need);
          supShift += d;
          need -= d;
        }
        subShift += need;
      }
    }
    // The superscript clears a slanted glyph's overhang; the subscript tucks under it.
    double supX = base.width + base.italic;
    double subX = base.width;
    double right = base.width;
    if (sup) {
      out.add(*sup, supX, -supShift);
      out.height = std::max(out.height, supShift + sup->height);
      out.depth = std::max(out.depth, sup->depth - supShift);
      right = std::max(right, supX + sup->width);
    }
    if (sub) {
      out.add(*sub, subX, subShift);
      out.depth = std::max(out.depth, subShift + sub->depth);
      out.height = std::max(out.height, sub->height - subShift);
      right = std::max(right, subX + sub->width);
    }
    out.width = right + c(MathConstant::SpaceAfterScript, st);
    return out;
  }

  Box limits(const MathNode& n, const Box& base, Style st) {
    Style supSt = superscriptStyle(st), subSt = subscriptStyle(st);
    std::optional<Box> sup, sub;
    if (n.sup) sup = list(*n.sup, supSt);
    if (n.sub) sub = list(*n.sub, subSt);
    double italic = base.italic;
    double width = base.width;
    if (sup) width = std::max(width, sup->width + italic / 2);
    if (sub) width = std::max(width, sub->width + italic / 2);
    Box out;
    double baseX = (width - base.width) / 2;
    out.add(base, baseX, 0);
    out.height = base.height;
    out.depth = base.depth;
    if (sup) {
      double rise = std::max(c(MathConstant::UpperLimitBaselineRiseMin, st),
                             c(MathConstant::UpperLimitGapMin, st) + sup->depth);
      double y = -(base.height + rise);
      out.add(*sup, std::max(0.0, (width - sup->width) / 2 + italic / 2), y);
      out.height = -y + sup->height;
    }
    if (sub) {
      double drop = std::max(c(MathConstant::LowerLimitBaselineDropMin, st),
                             c(MathConstant::LowerLimitGapMin, st) + sub->height);
      double y = base.depth + drop;
      out.add(*sub, std::max(0.0, (width - sub->width) / 2 - italic / 2), y);
      out.depth = y + sub->depth;
    }
    out.width = width;
    return out;
  }

  Box text(const MathNode& n, Style st) {
    QString s = QString::fromStdString(n.text);
    if (n.face != Face::Roman) return fallbackText(s, st, n.face);
    std::vector<Box> boxes;
    for (char32_t ch : s.toUcs4()) boxes.push_back(character(ch, Face::Roman, st));
    Box b = row(std::move(boxes));
    return b;
  }

  Box fraction(const MathNode& n, Style outer) {
    Style st = n.style ? Style{*n.style, outer.cramped} : outer;
    bool display = st.display();
    Box num = list(n.body, numeratorStyle(st));
    Box den = list(n.body2, denominatorStyle(st));
    double axis = c(MathConstant::AxisHeight, st);
    double shiftUp, shiftDown;
    double thickness = 0;
    if (n.rule) {
      thickness = c(MathConstant::FractionRuleThickness, st);
      shiftUp = c(display ? MathConstant::FractionNumeratorDisplayStyleShiftUp
                          : MathConstant::FractionNumeratorShiftUp,
                  st);
      shiftDown = c(display ? MathConstant::FractionDenominatorDisplayStyleShiftDown
                            : MathConstant::FractionDenominatorShiftDown,
                    st);
      double numGap = c(display ? MathConstant::FractionNumDisplayStyleGapMin
                                : MathConstant::FractionNumeratorGapMin,
                        st);
      double denGap = c(display ? MathConstant::FractionDenomDisplayStyleGapMin
                                : MathConstant::FractionDenominatorGapMin,
                        st);
      shiftUp = std::max(shiftUp, axis + thickness / 2 + numGap + num.depth);
      shiftDown = std::max(shiftDown, den.height + denGap - axis + thickness / 2);
    } else {
      shiftUp = c(
          display ? MathConstant::StackTopDisplayStyleShiftUp : MathConstant::StackTopShiftUp, st);
      shiftDown = c(display ? MathConstant::StackBottomDisplayStyleShiftDown
                            : MathConstant::StackBottomShiftDown,
                    st);
      double minGap =
          c(display ? MathConstant::StackDisplayStyleGapMin : MathConstant::StackGapMin, st);
      double gap = (shiftUp - num.depth) - (den.height - shiftDown);
      if (gap < minGap) {
        shiftUp += (minGap - gap) / 2;
        shiftDown += (minGap - gap) / 2;
      }
    }
    double pad = n.rule ? 0.12 * em(st) : 0;
    double width = std::max(num.width, den.width);
    Box out;
    out.add(num, pad + (width - num.width) / 2, -shiftUp);
    out.add(den, pad + (width - den.width) / 2, shiftDown);
    if (n.rule) out.rules.push_back(QRectF(pad, -(axis + thickness / 2), width, thickness));
    out.width = width + 2 * pad;
    out.height = shiftUp + num.height;
    out.depth = shiftDown + den.depth;
    return out;
  }

  Box radical(const MathNode& n, Style st) {
    Box body = list(n.body, crampedStyle(st));
    double t = c(MathConstant::RadicalRuleThickness, st);
    double gap = c(st.display() ? MathConstant::RadicalDisplayStyleVerticalGap
                                : MathConstant::RadicalVerticalGap,
                   st);
    double extra = c(MathConstant::RadicalExtraAscender, st);
    double target = body.height + body.depth + gap + t;
    uint32_t g = font_.glyph(0x221A);
    Box sign = g ? stretched(g, target, true, st) : character(0x221A, Face::Roman, st);
    double signTotal = sign.height + sign.depth;
    if (signTotal > target) gap += (signTotal - target) / 2;
    double ruleTop = body.height + gap + t;
    double dy = sign.height - ruleTop;  // moves the sign so its top meets the rule's top
    Box out;
    double x = 0;
    if (!n.body2.empty()) {
      Box index = list(n.body2, Style{StyleLevel::ScriptScript, false});
      double before = c(MathConstant::RadicalKernBeforeDegree, st);
      double after = c(MathConstant::RadicalKernAfterDegree, st);
      double signBottom = sign.depth + dy;
      double raise =
          font_.constant(MathConstant::RadicalDegreeBottomRaisePercent) / 100 * signTotal;
      double baseline = signBottom - raise - index.depth;
      out.add(index, before, baseline);
      out.height = std::max(out.height, index.height - baseline);
      x = std::max(0.0, before + index.width + after);
    }
    out.add(sign, x, dy);
    x += sign.width;
    out.add(body, x, 0);
    out.rules.push_back(QRectF(x, -ruleTop, body.width, t));
    out.width = x + body.width;
    out.height = std::max(out.height, ruleTop + extra);
    out.depth = std::max(body.depth, sign.depth + dy);
    return out;
  }

  Box accent(const MathNode& n, Style st) {
    Box base = list(n.body, crampedStyle(st));
    uint32_t g = font_.glyph(n.ch);
    if (!g) return base;
    Box mark = n.stretchAccent ? stretched(g, base.width, false, st) : glyphBox(g, st);
    uint32_t markGlyph = mark.glyphs.size() == 1 ? mark.glyphs[0].glyph : 0;
    double k = size(st) / font_.unitsPerEm();
    double markAttach;
    if (auto a = markGlyph ? font_.topAccentAttachment(markGlyph) : std::nullopt)
      markAttach = *a * k;
    else if (markGlyph)
      markAttach = font_.bounds(markGlyph).center().x() * k;
    else
      markAttach = mark.width / 2;
    double baseAttach = base.width / 2;
    if (base.glyph)
      if (auto a = font_.topAccentAttachment(base.glyph)) baseAttach = *a * k;
    double accentBase = c(MathConstant::AccentBaseHeight, st);
    double lift = std::max(0.0, base.height - accentBase);
    Box out;
    out.add(base, 0, 0);
    out.add(mark, baseAttach - markAttach, -lift);
    out.width = base.width;
    out.height = std::max(base.height, mark.height + lift);
    out.depth = base.depth;
    return out;
  }

  Box bar(const MathNode& n, Style st) {
    bool over = n.kind == MathNode::Kind::Overline;
    Box body = list(n.body, over ? crampedStyle(st) : st);
    Box out;
    out.add(body, 0, 0);
    out.width = body.width;
    if (over) {
      double gap = c(MathConstant::OverbarVerticalGap, st),
             t = c(MathConstant::OverbarRuleThickness, st);
      out.rules.push_back(QRectF(0, -(body.height + gap + t), body.width, t));
      out.height = body.height + gap + t + c(MathConstant::OverbarExtraAscender, st);
      out.depth = body.depth;
    } else {
      double gap = c(MathConstant::UnderbarVerticalGap, st),
             t = c(MathConstant::UnderbarRuleThickness, st);
      out.rules.push_back(QRectF(0, body.depth + gap, body.width, t));
      out.height = body.height;
      out.depth = body.depth + gap + t + c(MathConstant::UnderbarExtraDescender, st);
    }
    return out;
  }

  Box brace(const MathNode& n, Style st) {
    bool over = n.ch == 0x23DE;
    Box base = list(n.body, st);
    uint32_t g = font_.glyph(n.ch);
    Box mark = g ? stretched(g, base.width, false, st) : Box{};
    double gap =
        c(over ? MathConstant::StretchStackGapBelowMin : MathConstant::StretchStackGapAboveMin, st);
    double x = (base.width - mark.width) / 2;
    Box out;
    out.add(base, std::max(0.0, -x), 0);
    out.width = std::max(base.width, mark.width);
    if (over) {
      double y = -(base.height + gap + mark.depth);
      out.add(mark, std::max(0.0, x), y);
      out.height = -y + mark.height;
      out.depth = base.depth;
    } else {
      double y = base.depth + gap + mark.height;
      out.add(mark, std::max(0.0, x), y);
      out.height = base.height;
      out.depth = y + mark.depth;
    }
    return out;
  }

  // LaTeX's \fbox: a 3 pt gap and a 0.4 pt rule at 10 pt.
  Box boxed(const MathNode& n, Style st) {
    Box body = list(n.body, st);
    double pad = 0.3 * em(st), t = 0.04 * em(st);
    Box out;
    out.add(body, pad + t, 0);
    out.width = body.width + 2 * (pad + t);
    out.height = body.height + pad + t;
    out.depth = body.depth + pad + t;
    double total = out.height + out.depth;
    out.rules.push_back(QRectF(0, -out.height, out.width, t));
    out.rules.push_back(QRectF(0, out.depth - t, out.width, t));
    out.rules.push_back(QRectF(0, -out.height, t, total));
    out.rules.push_back(QRectF(out.width - t, -out.height, t, total));
    return out;
  }

  Box leftRight(const MathNode& n, Style st) {
    // Measure the content without its \middle delimiters, then size every delimiter to it.
    MathList plain;
    for (const auto& m : n.body)
      if (!(m.kind == MathNode::Kind::Delimiter && m.amount < 0)) plain.push_back(m);
    Box measured = list(plain, st);
    double axis = c(MathConstant::AxisHeight, st);
    double reach = std::max(measured.height - axis, measured.depth + axis);
    double target = std::max(2 * reach * 0.901, 2 * reach - 0.5 * em(st));
    double savedMiddle = middleSize_;
    middleSize_ = target;
    Box inner = plain.size() == n.body.size() ? measured : list(n.body, st);
    middleSize_ = savedMiddle;
    return row({delimiter(n.ch, target, st), inner, delimiter(n.ch2, target, st)});
  }

  Box array(const MathNode& n, Style st) {
    const std::string& env = n.environment;
    bool aligned = env == "aligned";
    Style cellStyle = aligned || env == "gathered" ? Style{StyleLevel::Display, st.cramped}
                      : env == "smallmatrix"       ? Style{StyleLevel::Script, st.cramped}
                                                   : Style{StyleLevel::Text, st.cramped};
    size_t columns = 0;
    for (const auto& r : n.cells) columns = std::max(columns, r.size());
    std::vector<std::vector<Box>> boxes;
    std::vector<double> widths(columns, 0);
    for (const auto& r : n.cells) {
      std::vector<Box> row;
      for (size_t j = 0; j < r.size(); ++j) {
        MathList cell = r[j];
        // The right side of an alignment point starts as if something stood before it, so a
        // relation there keeps its space.
        if (aligned && j % 2 == 1) {
          MathNode empty;
          empty.kind = MathNode::Kind::Group;
          cell.insert(cell.begin(), empty);
        }
        row.push_back(list(cell, cellStyle));
        widths[j] = std::max(widths[j], row.back().width);
      }
      boxes.push_back(std::move(row));
    }
    double e = em(st);
    double strutHeight = (env == "smallmatrix" ? 0.6 : 0.84) * e;
    double strutDepth = (env == "smallmatrix" ? 0.25 : 0.36) * e;
    double rowGap = aligned || env == "gathered" ? 0.3 * e : 0;
    double columnGap = env == "smallmatrix" ? 0.5 * e : e;
    std::vector<double> x(columns, 0);
    double total = 0;
    for (size_t j = 0; j < columns; ++j) {
      x[j] = total;
      total += widths[j];
      if (j + 1 < columns) total += aligned ? (j % 2 == 0 ? 0 : 2 * e) : columnGap;
    }
    Box out;
    double y = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      double h = strutHeight, d = strutDepth;
      for (const auto& b : boxes[i]) {
        h = std::max(h, b.height);
        d = std::max(d, b.depth);
      }
      y += h;
      for (size_t j = 0; j < boxes[i].size(); ++j) {
        const Box& b = boxes[i][j];
        double slack = widths[j] - b.width;
        char align = env == "cases"                        ? 'l'
                     : aligned                             ? (j % 2 == 0 ? 'r' : 'l')
                     : env == "array" && j < n.text.size() ? n.text[j]
                                                           : 'c';
        double dx = align == 'l' ? 0 : align == 'r' ? slack : slack / 2;
        out.add(b, x[j] + dx, y);
      }
      y += d + (i + 1 < boxes.size() ? rowGap : 0);
    }
    // The whole array is centred on the math axis.
    double axis = c(MathConstant::AxisHeight, st);
    Box centred;
    double top = y / 2 + axis;
    centred.add(out, 0, -top);
    centred.width = total;
    centred.height = top;
    centred.depth = y - top;
    return centred;
  }

  const MathFont& font_;
  double baseSize_;
  double middleSize_ = 0;
};

}  // namespace

Box coveringInk(const MathFont& font, const Box& box) {
  QRectF ink;
  for (const auto& g : box.glyphs) {
    QRectF r = font.bounds(g.glyph);
    double k = g.size / font.unitsPerEm();
    QRectF placed(g.x + r.left() * k, g.y + r.top() * k, r.width() * k, r.height() * k);
    if (!placed.isEmpty()) ink = ink.united(placed);
  }
  for (const auto& r : box.rules) ink = ink.united(r);
  for (const auto& t : box.texts) {
    QRawFont raw = t.run.rawFont();
    QVector<quint32> ids = t.run.glyphIndexes();
    QVector<QPointF> positions = t.run.positions();
    for (int i = 0; i < ids.size() && i < positions.size(); ++i) {
      QRectF r = raw.boundingRect(ids[i]).translated(positions[i] + QPointF(t.x, t.y));
      if (!r.isEmpty()) ink = ink.united(r);
    }
  }
  if (ink.isEmpty()) return box;
  double left = std::min(0.0, std::floor(ink.left() * 4) / 4);
  Box out;
  out.add(box, -left, 0);
  out.width = std::max(box.width, ink.right()) - left;
  out.height = std::max(box.height, -ink.top());
  out.depth = std::max(box.depth, ink.bottom());
  return out;
}

Box typeset(const MathFont& font, const MathList& list, StyleLevel style, double fontSize) {
  Typesetter t(font, fontSize);
  return t.list(list, Style{style, false});
}

}  // namespace kestro::math
