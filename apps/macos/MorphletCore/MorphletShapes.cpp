#include "MorphletCore/MorphletShapes.h"

#include <array>
#include <stdexcept>

#include "MorphletCore/MorphletExpression.h"
#include "MorphletCore/MorphletGeometry.h"

namespace morphlet {

using kestro::json::DecodeError;
using kestro::json::optional;
using kestro::json::required;

namespace {

constexpr std::array<std::string_view, 10> kShapes = {
    "round", "organic", "boxy", "capsule", "nub", "cloud", "droplet", "hexagon", "sun", "triangle"};
constexpr std::array<std::string_view, 3> kAnimations = {"none", "hover", "always"};
constexpr std::array<std::string_view, 3> kBackdrops = {"square", "circle", "squircle"};

template <typename E, std::size_t N>
const std::vector<E>& casesOf(const std::array<std::string_view, N>&) {
  static const std::vector<E> all = [] {
    std::vector<E> v;
    for (std::size_t i = 0; i < N; ++i) v.push_back(E(i));
    return v;
  }();
  return all;
}

template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == raw) return E(i);
  return std::nullopt;
}

int checkedSides(int sides, const char* where) {
  if (sides < 3)
    throw std::invalid_argument(std::string("[") + where + "] a polygon needs at least 3 sides");
  return sides;
}

}  // namespace

const std::vector<MorphletShape>& allShapes() {
  return casesOf<MorphletShape>(kShapes);
}
const std::vector<MorphletAnimation>& allAnimations() {
  return casesOf<MorphletAnimation>(kAnimations);
}
const std::vector<MorphletBackdropShape>& allBackdropShapes() {
  return casesOf<MorphletBackdropShape>(kBackdrops);
}
std::string_view rawValue(MorphletShape s) {
  return kShapes.at(std::size_t(s));
}
std::string_view rawValue(MorphletAnimation a) {
  return kAnimations.at(std::size_t(a));
}
std::string_view rawValue(MorphletBackdropShape b) {
  return kBackdrops.at(std::size_t(b));
}
std::optional<MorphletShape> shapeFromRaw(std::string_view raw) {
  return fromRaw<MorphletShape>(kShapes, raw);
}
std::optional<MorphletAnimation> animationFromRaw(std::string_view raw) {
  return fromRaw<MorphletAnimation>(kAnimations, raw);
}
std::optional<MorphletBackdropShape> backdropShapeFromRaw(std::string_view raw) {
  return fromRaw<MorphletBackdropShape>(kBackdrops, raw);
}

// Superellipse -------------------------------------------------------------------------------

void MorphletSuperellipse::hash(Hasher& h) const {
  for (double v : {cx, cy, rx, ry, exponent, rotation}) h.add(v);
}
Json MorphletSuperellipse::toJson() const {
  return Json{{"cx", cx}, {"cy", cy},         {"rx", rx},
              {"ry", ry}, {"exponent", exponent}, {"rotation", rotation}};
}
MorphletSuperellipse MorphletSuperellipse::decode(const Json& v) {
  return {required<double>(v, "cx"),       required<double>(v, "cy"),
          required<double>(v, "rx"),       required<double>(v, "ry"),
          required<double>(v, "exponent"), required<double>(v, "rotation")};
}

// Polygon ------------------------------------------------------------------------------------

MorphletPolygon::MorphletPolygon(double cx, double cy, double rx, double ry, int sides,
                                 double rounding, double rotation)
    : cx(cx),
      cy(cy),
      rx(rx),
      ry(ry),
      sides(checkedSides(sides, "MorphletPolygon")),
      rounding(rounding),
      rotation(rotation) {}

void MorphletPolygon::hash(Hasher& h) const {
  for (double v : {cx, cy, rx, ry}) h.add(v);
  h.add(sides);
  h.add(rounding);
  h.add(rotation);
}
Json MorphletPolygon::toJson() const {
  return Json{{"cx", cx},       {"cy", cy},       {"rx", rx},          {"ry", ry},
              {"sides", sides}, {"rounding", rounding}, {"rotation", rotation}};
}
MorphletPolygon MorphletPolygon::decode(const Json& v) {
  int sides = required<int>(v, "sides");
  if (sides < 3) throw DecodeError("sides", "corrupted data: fewer than 3 sides", false);
  return {required<double>(v, "cx"),       required<double>(v, "cy"),
          required<double>(v, "rx"),       required<double>(v, "ry"),
          sides,                           required<double>(v, "rounding"),
          required<double>(v, "rotation")};
}

// Ellipse, circle ----------------------------------------------------------------------------

void MorphletEllipse::hash(Hasher& h) const {
  for (double v : {cx, cy, rx, ry}) h.add(v);
}
Json MorphletEllipse::toJson() const {
  return Json{{"cx", cx}, {"cy", cy}, {"rx", rx}, {"ry", ry}};
}
MorphletEllipse MorphletEllipse::decode(const Json& v) {
  return {required<double>(v, "cx"), required<double>(v, "cy"), required<double>(v, "rx"),
          required<double>(v, "ry")};
}

void MorphletCircle::hash(Hasher& h) const {
  for (double v : {cx, cy, radius}) h.add(v);
}
Json MorphletCircle::toJson() const {
  return Json{{"cx", cx}, {"cy", cy}, {"radius", radius}};
}
MorphletCircle MorphletCircle::decode(const Json& v) {
  return {required<double>(v, "cx"), required<double>(v, "cy"), required<double>(v, "radius")};
}

// Body, eye ----------------------------------------------------------------------------------

void MorphletBody::hash(Hasher& h) const {
  for (double v : {cx, cy, rx, ry, exponent, rotation}) h.add(v);
  h.add(std::int64_t(radii.size()));
  for (double r : radii) h.add(r);
  h.add(sides.has_value());
  if (sides) h.add(*sides);
  h.add(rounding.has_value());
  if (rounding) h.add(*rounding);
}
Json MorphletBody::toJson() const {
  Json o{{"cx", cx}, {"cy", cy}, {"rx", rx}, {"ry", ry}, {"exponent", exponent},
         {"rotation", rotation}, {"radii", radii}};
  putOptional(o, "sides", sides);
  putOptional(o, "rounding", rounding);
  return o;
}
MorphletBody MorphletBody::decode(const Json& v) {
  MorphletBody b{required<double>(v, "cx"),
                 required<double>(v, "cy"),
                 required<double>(v, "rx"),
                 required<double>(v, "ry"),
                 required<double>(v, "exponent"),
                 required<double>(v, "rotation"),
                 required<std::vector<double>>(v, "radii"),
                 optional<int>(v, "sides"),
                 optional<double>(v, "rounding")};
  if (b.sides && *b.sides < 3) throw DecodeError("sides", "corrupted data: fewer than 3 sides", false);
  return b;
}

void MorphletEye::hash(Hasher& h) const {
  for (double v : {cx, cy, rx, ry, exponent, rotation}) h.add(v);
}
Json MorphletEye::toJson() const {
  return superellipse().toJson();
}
MorphletEye MorphletEye::decode(const Json& v) {
  MorphletSuperellipse s = MorphletSuperellipse::decode(v);
  return {s.cx, s.cy, s.rx, s.ry, s.exponent, s.rotation};
}

// Layout -------------------------------------------------------------------------------------

std::vector<MorphletPath> MorphletLayout::eyePaths() const {
  std::vector<MorphletPath> out;
  out.reserve(eyes.size());
  for (const auto& e : eyes) out.push_back(MorphletGeometry::superellipse(e.superellipse()));
  return out;
}

MorphletLayout MorphletLayout::applying(const MorphletPose& p) const {
  MorphletLayout out = *this;
  for (std::size_t i = 0; i < out.eyes.size(); ++i) {
    MorphletEye& e = out.eyes[i];
    const double s = i == 0 ? -1 : 1, q = i == 0 ? 0 : 1;
    e.cx = e.cx + s * p.edx;
    e.cy = e.cy + p.edy + q * p.edy2;
    e.rx = e.rx * (p.esx + q * p.esx2);
    e.ry = e.ry * (p.esy + q * p.esy2);
    e.rotation = (1 - p.lock) * e.rotation + s * (p.tilt + q * p.tilt2);
  }
  out.expressionBodyOffsetY = p.bdy;
  return out;
}

MorphletLayout MorphletLayout::applying(MorphletExpression expression) const {
  return applying(pose(expression));
}

void MorphletLayout::hash(Hasher& h) const {
  h.add(std::int64_t(shape));
  body.hash(h);
  face.hash(h);
  hashAll(h, petals);
  hashAll(h, extra);
  hashAll(h, eyes);
  bodyPath.hash(h);
  h.add(expressionBodyOffsetY);
}
Json MorphletLayout::toJson() const {
  return Json{{"shape", std::string(rawValue(shape))},
              {"body", body.toJson()},
              {"face", face.toJson()},
              {"petals", jsonArray(petals)},
              {"extra", jsonArray(extra)},
              {"eyes", jsonArray(eyes)},
              {"bodyPath", bodyPath.toJson()},
              {"expressionBodyOffsetY", expressionBodyOffsetY}};
}
MorphletLayout MorphletLayout::decode(const Json& v) {
  return {rawMember<MorphletShape>(v, "shape", shapeFromRaw),
          required<MorphletBody>(v, "body"),
          required<MorphletEllipse>(v, "face"),
          required<std::vector<MorphletCircle>>(v, "petals"),
          required<std::vector<MorphletPath>>(v, "extra"),
          required<std::vector<MorphletEye>>(v, "eyes"),
          required<MorphletPath>(v, "bodyPath"),
          required<double>(v, "expressionBodyOffsetY")};
}

// Backdrop -----------------------------------------------------------------------------------

void MorphletBackdrop::hash(Hasher& h) const {
  h.add(std::int64_t(shape));
  path.hash(h);
  h.add(fill);
}
Json MorphletBackdrop::toJson() const {
  return Json{{"shape", std::string(rawValue(shape))}, {"path", path.toJson()}, {"fill", fill}};
}
MorphletBackdrop MorphletBackdrop::decode(const Json& v) {
  return {rawMember<MorphletBackdropShape>(v, "shape", backdropShapeFromRaw),
          required<MorphletPath>(v, "path"), required<std::string>(v, "fill")};
}

}  // namespace morphlet
