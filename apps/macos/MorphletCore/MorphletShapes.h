#pragma once

// The avatar's geometry as data: the body family, body, eyes, face, the circles and paths drawn
// with the body, the whole layout, the backdrop and the animation mode.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorphletCore/MorphletPath.h"

namespace morphlet {

struct MorphletPose;
enum class MorphletExpression;

enum class MorphletShape { round, organic, boxy, capsule, nub, cloud, droplet, hexagon, sun, triangle };
enum class MorphletAnimation { none, hover, always };
enum class MorphletBackdropShape { square, circle, squircle };

const std::vector<MorphletShape>& allShapes();
const std::vector<MorphletAnimation>& allAnimations();
const std::vector<MorphletBackdropShape>& allBackdropShapes();
std::string_view rawValue(MorphletShape s);
std::string_view rawValue(MorphletAnimation a);
std::string_view rawValue(MorphletBackdropShape b);
// The case with exactly this raw name (letter case counts), else nothing.
std::optional<MorphletShape> shapeFromRaw(std::string_view raw);
std::optional<MorphletAnimation> animationFromRaw(std::string_view raw);
std::optional<MorphletBackdropShape> backdropShapeFromRaw(std::string_view raw);

struct MorphletSuperellipse {
  double cx = 0, cy = 0, rx = 0, ry = 0, exponent = 2, rotation = 0;

  double& n() { return exponent; }
  double n() const { return exponent; }
  bool operator==(const MorphletSuperellipse&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletSuperellipse decode(const Json& v);
};

struct MorphletPolygon {
  double cx = 0, cy = 0, rx = 0, ry = 0;
  int sides = 3;
  double rounding = 0, rotation = 0;

  // Throws std::invalid_argument below three sides.
  MorphletPolygon(double cx, double cy, double rx, double ry, int sides, double rounding,
                  double rotation);
  double& round() { return rounding; }
  double round() const { return rounding; }
  bool operator==(const MorphletPolygon&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  // Fails as corrupted data below three sides, like the initialiser.
  static MorphletPolygon decode(const Json& v);
};

struct MorphletEllipse {
  double cx = 0, cy = 0, rx = 0, ry = 0;
  bool operator==(const MorphletEllipse&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletEllipse decode(const Json& v);
};

struct MorphletCircle {
  double cx = 0, cy = 0, radius = 0;
  double& r() { return radius; }
  double r() const { return radius; }
  bool operator==(const MorphletCircle&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletCircle decode(const Json& v);
};

struct MorphletBody {
  double cx = 0, cy = 0, rx = 0, ry = 0, exponent = 2, rotation = 0;
  std::vector<double> radii;
  std::optional<int> sides;
  std::optional<double> rounding;

  double& n() { return exponent; }
  double& rot() { return rotation; }
  std::optional<double>& round() { return rounding; }
  MorphletSuperellipse superellipse() const { return {cx, cy, rx, ry, exponent, rotation}; }
  bool operator==(const MorphletBody&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  // A present `sides` below three fails as corrupted data.
  static MorphletBody decode(const Json& v);
};

struct MorphletEye {
  double cx = 0, cy = 0, rx = 0, ry = 0, exponent = 2, rotation = 0;

  double& n() { return exponent; }
  double& rot() { return rotation; }
  MorphletSuperellipse superellipse() const { return {cx, cy, rx, ry, exponent, rotation}; }
  bool operator==(const MorphletEye&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletEye decode(const Json& v);
};

struct MorphletLayout {
  MorphletShape shape = MorphletShape::round;
  MorphletBody body;
  MorphletEllipse face;
  std::vector<MorphletCircle> petals;
  std::vector<MorphletPath> extra;
  std::vector<MorphletEye> eyes;
  MorphletPath bodyPath;
  double expressionBodyOffsetY = 0;

  // The superellipse outline of each eye, in the order of `eyes`; built on every call.
  std::vector<MorphletPath> eyePaths() const;
  // The layout with a pose's eye moves and body offset (only eyes and the offset change).
  MorphletLayout applying(const MorphletPose& pose) const;
  MorphletLayout applying(MorphletExpression expression) const;

  bool operator==(const MorphletLayout&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletLayout decode(const Json& v);
};

struct MorphletBackdrop {
  MorphletBackdropShape shape = MorphletBackdropShape::squircle;
  MorphletPath path;
  std::string fill;

  bool operator==(const MorphletBackdrop&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletBackdrop decode(const Json& v);
};

}  // namespace morphlet
