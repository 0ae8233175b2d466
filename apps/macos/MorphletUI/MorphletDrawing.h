#pragma once

// One frame of an avatar on a canvas: the transforms a motion state imposes on the body and on
// each eye, and the fills in stacking order.

#include <optional>
#include <utility>
#include <vector>

#include "MorphletCore/MorphletColor.h"
#include "MorphletCore/MorphletMotion.h"
#include "MorphletCore/MorphletShapes.h"
#include "Platform/UI/Forward.h"
#include "Platform/UI/Geometry.h"

namespace morphlet {

// x' = a x + c y + tx, y' = b x + d y + ty.
struct MorphletAffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static MorphletAffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static MorphletAffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  // From +x toward +y: clockwise on screen.
  static MorphletAffineTransform rotation(double radians);
  // This transform first, then `next`.
  MorphletAffineTransform then(const MorphletAffineTransform& next) const;
  // `x` about the point p: translate by -p, x, translate by p; applied after this one.
  MorphletAffineTransform thenAbout(const MorphletAffineTransform& x, MorphletPoint p) const;
  MorphletPoint apply(MorphletPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  bool operator==(const MorphletAffineTransform&) const = default;
};

struct MorphletFrameTransforms {
  MorphletAffineTransform body;
  std::vector<MorphletAffineTransform> eyes;  // one per eye of the layout
};

MorphletFrameTransforms motionTransforms(const MorphletMotionState& state, const MorphletLayout& layout);

// Fits the 100 x 100 drawing space into the largest centred square of `size`; draws nothing
// when a side is not positive.
void drawAvatar(kestro::ui::GraphicsContext& context, kestro::ui::Size size,
                const MorphletLayout& layout, const MorphletAffineTransform& bodyTransform,
                const std::vector<MorphletAffineTransform>& eyeTransforms,
                const MorphletPalette& palette, const std::optional<MorphletBackdrop>& backdrop);

kestro::ui::Path platformPath(const MorphletPath& path);

}  // namespace morphlet
