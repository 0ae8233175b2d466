#pragma once

// Configuration in, avatar model out: palette, body of one of ten shapes with its face, petals
// and extra paths, two eyes, backdrop, motion timings and the layered render model.

#include <string_view>
#include <utility>
#include <vector>

#include "MorphletCore/MorphletRender.h"

namespace morphlet {

struct MorphletGenerator {
  MorphletGenerator() = delete;

  struct Band {
    MorphletShape shape;
    double upperBound;
    double sizeFactor;
  };
  // Searched in order: the first band whose upper bound exceeds the unit.
  static const std::vector<Band>& generationTwoBands();

  static MorphletModel generate(const MorphletConfiguration& configuration);
  static MorphletShape shape(double unit);
  static MorphletLayout layout(const MorphletTraits& traits);
  static MorphletLayout layout(std::string_view seed, bool normalize,
                               const MorphletTraitOverrides& traits);
  // The layers of a display layout in its palette, behind and around the body.
  static MorphletRenderModel render(const MorphletLayout& displayLayout,
                                    const MorphletPalette& palette,
                                    const std::optional<MorphletBackdrop>& backdrop);
  static MorphletPath backdropPath(MorphletBackdropShape shape);
};

}  // namespace morphlet
