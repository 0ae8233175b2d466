#pragma once

// The avatar's colours: OKLCH values, hex sRGB texts, the contrast rules that keep them legible,
// the tone table behind a palette, and the tints some expressions lay over it.

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "MorphletCore/MorphletSupport.h"

namespace morphlet {

struct MorphletOKLCH {
  double l = 0, c = 0, h = 0;
  bool operator==(const MorphletOKLCH&) const = default;
  void hash(Hasher& hasher) const;
  Json toJson() const;
  static MorphletOKLCH decode(const Json& v);
};

struct MorphletPalette {
  std::string background, head, eye;
  bool operator==(const MorphletPalette&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletPalette decode(const Json& v);
};

struct MorphletColorRamp {
  MorphletOKLCH background, head, eye;
  bool operator==(const MorphletColorRamp&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletColorRamp decode(const Json& v);
};

struct MorphletTint {
  double h = 0, l = 0, pull = 0, c = 0;
  bool operator==(const MorphletTint&) const = default;
  void hash(Hasher& hasher) const;
  Json toJson() const;
  static MorphletTint decode(const Json& v);
};

struct MorphletColor {
  MorphletColor() = delete;

  struct Tone {
    double edge, l, c;
  };
  struct Floor {
    std::string_view foreground, background;
    double ratio;
  };

  static const MorphletTint hot, rose, blush, bile;
  static const MorphletTint &HOT, &ROSE, &BLUSH, &BILE;
  static const std::vector<std::pair<std::string_view, MorphletTint>>& tints();
  static const std::vector<std::pair<std::string_view, MorphletTint>>& TINTS() { return tints(); }
  static const MorphletOKLCH darkSurface;
  static constexpr double surfaceFloor = 1.5;
  static constexpr double tintFloor = 4.55;
  static const std::vector<Floor>& floors();
  static const std::vector<Floor>& FLOORS() { return floors(); }

  // WCAG 2 contrast ratio of the gamut-mapped linear colours, at least 1.
  static double contrast(const MorphletOKLCH& a, const MorphletOKLCH& b);
  // `fg` unchanged when it already meets `min` against `bg`, else the nearest lightness in 0.02
  // steps that does, else white or black.
  static MorphletOKLCH ensureContrast(const MorphletOKLCH& fg, const MorphletOKLCH& bg, double min);
  static std::string toHex(const MorphletOKLCH& c);
  // Unreadable text reads as black.
  static MorphletOKLCH fromHex(std::string_view hex);
  // Interpolation in OKLab; t is not clamped.
  static MorphletOKLCH mix(const MorphletOKLCH& from, const MorphletOKLCH& to, double t);
  static std::string mixHex(std::string_view from, std::string_view to, double t);
  // (head, eye) as hex: the head pulled toward the tint, and an eye that keeps the tint floor
  // against the head at every tenth of the blend from the untinted pair.
  static std::pair<std::string, std::string> tinted(std::string_view head, std::string_view eye,
                                                    const MorphletTint& tint);
  static MorphletColorRamp ramp(double hue, bool enforce, double tone);
  static MorphletPalette palette(double hue, bool enforce, double tone);

  // Linear sRGB after the chroma bisection and the final clamp, each channel in [0, 1].
  static std::tuple<double, double, double> linearSRGB(const MorphletOKLCH& c);
  static const std::vector<Tone>& toneTable();
};

}  // namespace morphlet
