#pragma once

// Outline builders: superellipses, radial blobs, rounded polygons, a box, a tapered cap and an
// open arc, as paths of the 100 x 100 drawing space. Angles in degrees, clockwise on screen.

#include <vector>

#include "MorphletCore/MorphletPath.h"
#include "MorphletCore/MorphletShapes.h"

namespace morphlet {

struct MorphletGeometry {
  MorphletGeometry() = delete;

  // Move, four cubics, close.
  static MorphletPath superellipse(const MorphletSuperellipse& s);
  // A closed Catmull-Rom spline through one radial point per factor; throws
  // std::invalid_argument without factors.
  static MorphletPath blobPath(double cx, double cy, double rx, double ry,
                               const std::vector<double>& radii, double rotation);
  // Corners cut back by rounding / 2 of each edge; throws std::invalid_argument below one side.
  static MorphletPath polygon(const MorphletPolygon& p);
  // The same outline for a side count that has not been checked by a polygon record.
  static MorphletPath polygon(double cx, double cy, double rx, double ry, int sides,
                              double rounding, double rotation);
  static MorphletPath box(double cx, double cy, double rx, double ry);
  static MorphletPath taper(double cx, double cy, double rx, double ry, double tip);
  // The only open outline: move and one quadratic.
  static MorphletPath arc(double cx, double cy, double width, double depth);
};

}  // namespace morphlet
