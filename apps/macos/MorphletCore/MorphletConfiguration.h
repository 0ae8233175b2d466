#pragma once

// Everything an avatar is made from. Whatever it leaves open is drawn from the seed.

#include <optional>
#include <string>

#include "MorphletCore/MorphletColor.h"
#include "MorphletCore/MorphletExpression.h"
#include "MorphletCore/MorphletHash.h"
#include "MorphletCore/MorphletShapes.h"

namespace morphlet {

struct MorphletConfiguration {
  std::string seed;
  std::optional<double> hue;   // degrees; drawn from the seed when absent
  std::optional<double> tone;  // 0...1; drawn from the seed when absent
  double size = 0;             // points; the view's, not the generator's
  std::optional<MorphletBackdropShape> backdropShape;
  MorphletAnimation animation = MorphletAnimation::none;
  std::optional<MorphletExpression> expression;
  MorphletTraitOverrides traits;
  bool normalize = true;
  bool enforceContrast = true;
  std::optional<MorphletPalette> palette;  // fixed colours: hue, tone and contrast then unused
  std::optional<std::string> title;

  MorphletConfiguration() = default;
  // `background` true selects the squircle backdrop, false none.
  MorphletConfiguration(std::string seed, std::optional<double> hue, std::optional<double> tone,
                        double size, bool background, MorphletAnimation animation,
                        std::optional<MorphletExpression> expression, MorphletTraitOverrides traits,
                        bool normalize, bool enforceContrast, std::optional<MorphletPalette> palette,
                        std::optional<std::string> title);
  MorphletConfiguration(std::string seed, std::optional<double> hue, std::optional<double> tone,
                        double size, std::optional<MorphletBackdropShape> backdrop,
                        MorphletAnimation animation, std::optional<MorphletExpression> expression,
                        MorphletTraitOverrides traits, bool normalize, bool enforceContrast,
                        std::optional<MorphletPalette> palette, std::optional<std::string> title);

  // Any backdrop; setting true selects the squircle, false removes it.
  bool background() const { return backdropShape.has_value(); }
  void setBackground(bool on) {
    backdropShape = on ? std::optional(MorphletBackdropShape::squircle) : std::nullopt;
  }

  bool operator==(const MorphletConfiguration&) const = default;
  void hash(Hasher& h) const;
};

}  // namespace morphlet
