#include "Platform/Math/MathFont.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <mutex>

namespace kestro::math {
namespace {

// Big-endian reads that stay inside the table; a damaged table reads as zeros.
class Reader {
 public:
  explicit Reader(const QByteArray& b)
      : data_(reinterpret_cast<const uint8_t*>(b.constData())), size_(size_t(b.size())) {}
  uint16_t u16(size_t at) const {
    if (at + 2 > size_) return 0;
    return uint16_t((data_[at] << 8) | data_[at + 1]);
  }
  int16_t s16(size_t at) const { return int16_t(u16(at)); }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Coverage table: glyph -> index, or -1.
std::unordered_map<uint32_t, int> readCoverage(const Reader& r, size_t at) {
  std::unordered_map<uint32_t, int> out;
  uint16_t format = r.u16(at);
  if (format == 1) {
    uint16_t count = r.u16(at + 2);
    for (uint16_t i = 0; i < count; ++i) out[r.u16(at + 4 + 2 * size_t(i))] = i;
  } else if (format == 2) {
    uint16_t ranges = r.u16(at + 2);
    for (uint16_t i = 0; i < ranges; ++i) {
      size_t rec = at + 4 + 6 * size_t(i);
      uint16_t start = r.u16(rec), end = r.u16(rec + 2), index = r.u16(rec + 4);
      for (uint32_t g = start; g <= end && g - start < 65536; ++g)
        out[g] = int(index + (g - start));
    }
  }
  return out;
}

// Per-glyph values: a coverage offset, a count, then value records.
std::unordered_map<uint32_t, double> readGlyphValues(const Reader& r, size_t at) {
  std::unordered_map<uint32_t, double> out;
  if (at == 0) return out;
  auto coverage = readCoverage(r, at + r.u16(at));
  uint16_t count = r.u16(at + 2);
  for (auto [glyph, index] : coverage)
    if (index < count) out[glyph] = r.s16(at + 4 + 4 * size_t(index));
  return out;
}

std::unordered_map<uint32_t, GlyphConstruction> readConstructions(const Reader& r, size_t variants,
                                                                  size_t coverageAt, size_t count,
                                                                  size_t offsetsAt) {
  std::unordered_map<uint32_t, GlyphConstruction> out;
  auto coverage = readCoverage(r, coverageAt);
  for (auto [glyph, index] : coverage) {
    if (size_t(index) >= count) continue;
    size_t at = variants + r.u16(offsetsAt + 2 * size_t(index));
    GlyphConstruction c;
    uint16_t assembly = r.u16(at);
    uint16_t n = r.u16(at + 2);
    for (uint16_t i = 0; i < n; ++i)
      c.variants.emplace_back(r.u16(at + 4 + 4 * size_t(i)), r.u16(at + 6 + 4 * size_t(i)));
    if (assembly != 0) {
      size_t a = at + assembly;
      uint16_t parts = r.u16(a + 4);
      for (uint16_t i = 0; i < parts; ++i) {
        size_t p = a + 6 + 10 * size_t(i);
        c.parts.push_back({r.u16(p), double(r.u16(p + 2)), double(r.u16(p + 4)),
                           double(r.u16(p + 6)), (r.u16(p + 8) & 1) != 0});
      }
    }
    out[glyph] = std::move(c);
  }
  return out;
}

}  // namespace

const MathFont* MathFont::shared() {
  // Fonts can be read only once Qt's application object exists; until then nothing is cached.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static bool tried = false;
  static const MathFont* font = nullptr;
  if (tried) return font;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  tried = true;
  font = []() -> const MathFont* {
    // Never destroyed: Qt's font engines must not be released after Qt has shut down.
    static MathFont* f = new MathFont;
    const QString candidates[] = {
        QStringLiteral("/usr/share/fonts/opentype/stix-word/STIXMath-Regular.otf"),
        QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf"),
    };
    for (const auto& path : candidates)
      if (QFile::exists(path) && f->load(path)) return f;
    return nullptr;
  }();
  return font;
}

bool MathFont::load(const QString& path) {
  QRawFont probe(path, 12, QFont::PreferNoHinting);
  if (!probe.isValid()) return false;
  QByteArray math = probe.fontTable("MATH");
  if (math.size() < 10) return false;
  upem_ = probe.unitsPerEm();
  raw_ = QRawFont(path, upem_, QFont::PreferNoHinting);
  if (!raw_.isValid()) return false;
  parseMath(math);
  path_ = path;
  return true;
}

void MathFont::parseMath(const QByteArray& table) {
  Reader r(table);
  size_t constants = r.u16(4), glyphInfo = r.u16(6), variants = r.u16(8);
  if (constants) {
    constants_[0] = r.s16(constants);
    constants_[1] = r.s16(constants + 2);
    constants_[2] = r.u16(constants + 4);
    constants_[3] = r.u16(constants + 6);
    // Value records (value, device table) from MathLeading to RadicalKernAfterDegree.
    size_t records = size_t(MathConstant::RadicalDegreeBottomRaisePercent) - 4;
    for (size_t i = 0; i < records; ++i) constants_[4 + i] = r.s16(constants + 8 + 4 * i);
    constants_[size_t(MathConstant::RadicalDegreeBottomRaisePercent)] =
        r.s16(constants + 8 + 4 * records);
  }
  if (glyphInfo) {
    size_t italics = r.u16(glyphInfo), accents = r.u16(glyphInfo + 2);
    italics_ = readGlyphValues(r, italics ? glyphInfo + italics : 0);
    topAccents_ = readGlyphValues(r, accents ? glyphInfo + accents : 0);
  }
  if (variants) {
    minConnectorOverlap_ = r.u16(variants);
    size_t vertCoverage = r.u16(variants + 2), horizCoverage = r.u16(variants + 4);
    size_t vertCount = r.u16(variants + 6), horizCount = r.u16(variants + 8);
    if (vertCoverage)
      vertical_ = readConstructions(r, variants, variants + vertCoverage, vertCount, variants + 10);
    if (horizCoverage)
      horizontal_ = readConstructions(r, variants, variants + horizCoverage, horizCount,
                                      variants + 10 + 2 * vertCount);
  }
}

uint32_t MathFont::glyph(char32_t c) const {
  if (auto it = glyphCache_.find(c); it != glyphCache_.end()) return it->second;
  uint32_t cp = c;
  QString s = QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1);
  QVector<quint32> glyphs = raw_.glyphIndexesForString(s);
  uint32_t g = glyphs.size() == 1 ? glyphs[0] : 0;
  glyphCache_[c] = g;
  return g;
}

double MathFont::advance(uint32_t glyph) const {
  if (auto it = advanceCache_.find(glyph); it != advanceCache_.end()) return it->second;
  quint32 g = glyph;
  QPointF a;
  raw_.advancesForGlyphIndexes(&g, &a, 1, QRawFont::UseDesignMetrics);
  advanceCache_[glyph] = a.x();
  return a.x();
}

QRectF MathFont::bounds(uint32_t glyph) const {
  if (auto it = boundsCache_.find(glyph); it != boundsCache_.end()) return it->second;
  QRectF b = raw_.boundingRect(glyph);
  boundsCache_[glyph] = b;
  return b;
}

double MathFont::italicCorrection(uint32_t glyph) const {
  auto it = italics_.find(glyph);
  return it == italics_.end() ? 0 : it->second;
}

std::optional<double> MathFont::topAccentAttachment(uint32_t glyph) const {
  auto it = topAccents_.find(glyph);
  if (it == topAccents_.end()) return std::nullopt;
  return it->second;
}

const GlyphConstruction* MathFont::vertical(uint32_t glyph) const {
  auto it = vertical_.find(glyph);
  return it == vertical_.end() ? nullptr : &it->second;
}

const GlyphConstruction* MathFont::horizontal(uint32_t glyph) const {
  auto it = horizontal_.find(glyph);
  return it == horizontal_.end() ? nullptr : &it->second;
}

}  // namespace kestro::math
