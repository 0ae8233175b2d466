#pragma once

// Internal: the OpenType math font with the parts of its MATH table the layout uses: the global
// constants, italic corrections, accent attachment points and the size variants and assemblies
// of stretchy glyphs. Every length is in font design units.

#include <QRawFont>
#include <QRectF>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestro::math {

enum class MathConstant {
  ScriptPercentScaleDown,
  ScriptScriptPercentScaleDown,
  DelimitedSubFormulaMinHeight,
  DisplayOperatorMinHeight,
  MathLeading,
  AxisHeight,
  AccentBaseHeight,
  FlattenedAccentBaseHeight,
  SubscriptShiftDown,
  SubscriptTopMax,
  SubscriptBaselineDropMin,
  SuperscriptShiftUp,
  SuperscriptShiftUpCramped,
  SuperscriptBottomMin,
  SuperscriptBaselineDropMax,
  SubSuperscriptGapMin,
  SuperscriptBottomMaxWithSubscript,
  SpaceAfterScript,
  UpperLimitGapMin,
  UpperLimitBaselineRiseMin,
  LowerLimitGapMin,
  LowerLimitBaselineDropMin,
  StackTopShiftUp,
  StackTopDisplayStyleShiftUp,
  StackBottomShiftDown,
  StackBottomDisplayStyleShiftDown,
  StackGapMin,
  StackDisplayStyleGapMin,
  StretchStackTopShiftUp,
  StretchStackBottomShiftDown,
  StretchStackGapAboveMin,
  StretchStackGapBelowMin,
  FractionNumeratorShiftUp,
  FractionNumeratorDisplayStyleShiftUp,
  FractionDenominatorShiftDown,
  FractionDenominatorDisplayStyleShiftDown,
  FractionNumeratorGapMin,
  FractionNumDisplayStyleGapMin,
  FractionRuleThickness,
  FractionDenominatorGapMin,
  FractionDenomDisplayStyleGapMin,
  SkewedFractionHorizontalGap,
  SkewedFractionVerticalGap,
  OverbarVerticalGap,
  OverbarRuleThickness,
  OverbarExtraAscender,
  UnderbarVerticalGap,
  UnderbarRuleThickness,
  UnderbarExtraDescender,
  RadicalVerticalGap,
  RadicalDisplayStyleVerticalGap,
  RadicalRuleThickness,
  RadicalExtraAscender,
  RadicalKernBeforeDegree,
  RadicalKernAfterDegree,
  RadicalDegreeBottomRaisePercent,
  Count
};

struct GlyphPart {
  uint32_t glyph = 0;
  double startConnector = 0, endConnector = 0, fullAdvance = 0;
  bool extender = false;
};

struct GlyphConstruction {
  std::vector<std::pair<uint32_t, double>> variants;  // glyph, advance along the stretch axis
  std::vector<GlyphPart> parts;                       // bottom to top, or left to right
};

class MathFont {
 public:
  // The application's math font, loaded once; null when it is not installed.
  static const MathFont* shared();

  bool load(const QString& path);
  const QString& path() const { return path_; }
  double unitsPerEm() const { return upem_; }
  const QRawFont& raw() const { return raw_; }

  uint32_t glyph(char32_t c) const;  // 0 when the font has none
  double advance(uint32_t glyph) const;
  // Ink bounds, y downward from the baseline.
  QRectF bounds(uint32_t glyph) const;
  double constant(MathConstant c) const { return constants_[size_t(c)]; }
  double italicCorrection(uint32_t glyph) const;
  std::optional<double> topAccentAttachment(uint32_t glyph) const;
  const GlyphConstruction* vertical(uint32_t glyph) const;
  const GlyphConstruction* horizontal(uint32_t glyph) const;
  double minConnectorOverlap() const { return minConnectorOverlap_; }

 private:
  void parseMath(const QByteArray& table);

  QString path_;
  QRawFont raw_;
  double upem_ = 1000;
  double constants_[size_t(MathConstant::Count)] = {};
  std::unordered_map<uint32_t, double> italics_, topAccents_;
  std::unordered_map<uint32_t, GlyphConstruction> vertical_, horizontal_;
  double minConnectorOverlap_ = 0;
  mutable std::unordered_map<char32_t, uint32_t> glyphCache_;
  mutable std::unordered_map<uint32_t, QRectF> boundsCache_;
  mutable std::unordered_map<uint32_t, double> advanceCache_;
};

}  // namespace kestro::math
