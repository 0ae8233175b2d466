#include "MorphletCore/MorphletConfiguration.h"

namespace morphlet {

MorphletConfiguration::MorphletConfiguration(
    std::string seed, std::optional<double> hue, std::optional<double> tone, double size,
    bool background, MorphletAnimation animation, std::optional<MorphletExpression> expression,
    MorphletTraitOverrides traits, bool normalize, bool enforceContrast,
    std::optional<MorphletPalette> palette, std::optional<std::string> title)
    : MorphletConfiguration(std::move(seed), hue, tone, size,
                            background ? std::optional(MorphletBackdropShape::squircle)
                                       : std::nullopt,
                            animation, expression, std::move(traits), normalize, enforceContrast,
                            std::move(palette), std::move(title)) {}

MorphletConfiguration::MorphletConfiguration(
    std::string seed, std::optional<double> hue, std::optional<double> tone, double size,
    std::optional<MorphletBackdropShape> backdrop, MorphletAnimation animation,
    std::optional<MorphletExpression> expression, MorphletTraitOverrides traits, bool normalize,
    bool enforceContrast, std::optional<MorphletPalette> palette, std::optional<std::string> title)
    : seed(std::move(seed)),
      hue(hue),
      tone(tone),
      size(size),
      backdropShape(backdrop),
      animation(animation),
      expression(expression),
      traits(std::move(traits)),
      normalize(normalize),
      enforceContrast(enforceContrast),
      palette(std::move(palette)),
      title(std::move(title)) {}

void MorphletConfiguration::hash(Hasher& h) const {
  h.add(seed);
  h.add(hue.has_value());
  if (hue) h.add(*hue);
  h.add(tone.has_value());
  if (tone) h.add(*tone);
  h.add(size);
  h.add(backdropShape ? std::int64_t(*backdropShape) : -1);
  h.add(std::int64_t(animation));
  h.add(expression ? std::int64_t(*expression) : -1);
  h.add(std::int64_t(traits.size()));
  for (const auto& [key, value] : traits) {
    h.add(key);
    value.hash(h);
  }
  h.add(normalize);
  h.add(enforceContrast);
  h.add(palette.has_value());
  if (palette) palette->hash(h);
  h.add(title.has_value());
  if (title) h.add(*title);
}

}  // namespace morphlet
