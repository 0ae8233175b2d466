#include "MorphletCore/MorphletGenerator.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "MorphletCore/MorphletGeometry.h"

namespace morphlet {
namespace {

using S = MorphletShape;
using C = MorphletPathCommand;

const MorphletGenerator::Band& band(double u) {
  const auto& table = MorphletGenerator::generationTwoBands();
  for (const auto& b : table)
    if (b.upperBound > u) return b;
  return table.back();
}

std::string indexed(std::string_view base, std::int64_t i) {
  return std::string(base) + std::to_string(i);
}

void shapeBody(S shape, const MorphletTraits& t, MorphletBody& b) {
  switch (shape) {
    case S::boxy:
      b.exponent = t.number("body.n", 3.4, 6.0);
      b.rotation = t.number("body.rot", -20, 20);
      break;
    case S::capsule:
      b.ry = b.ry * t.number("capsule.squat", 0.55, 0.68);
      break;
    case S::droplet:
      b.cy = b.cy + 0.22 * b.ry;
      b.exponent = 2;
      break;
    case S::hexagon:
      b.sides = 6;
      b.rotation = t.number("body.rot", -12, 12);
      b.rounding = t.number("poly.round", 0.24, 0.5);
      break;
    case S::triangle:
      b.sides = 3;
      b.rotation = t.number("body.rot", -5, 5);
      b.rounding = t.number("poly.round", 0.24, 0.5);
      break;
    default:
      break;
  }
}

MorphletEllipse faceOf(S shape, const MorphletBody& b) {
  switch (shape) {
    case S::organic:
    case S::cloud: {
      const double k =
          0.95 * (b.radii.empty() ? 1 : *std::min_element(b.radii.begin(), b.radii.end()));
      return {b.cx, b.cy, b.rx * k, b.ry * k};
    }
    case S::capsule:
      return {b.cx, b.cy, 0.94 * b.rx, 0.94 * b.ry};
    case S::droplet:
      return {b.cx, b.cy + 0.05 * b.ry, 0.88 * b.rx, 0.88 * b.ry};
    case S::hexagon:
      return {b.cx, b.cy, 0.84 * b.rx, 0.84 * b.ry};
    case S::triangle:
      return {b.cx, b.cy + 0.1 * b.ry, 0.54 * b.rx, 0.36 * b.ry};
    default:
      return {b.cx, b.cy, b.rx, b.ry};
  }
}

void decorations(S shape, const MorphletTraits& t, const MorphletBody& b, MorphletLayout& out) {
  const double cx = b.cx, cy = b.cy, rx = b.rx, ry = b.ry;
  switch (shape) {
    case S::capsule:
      out.petals = {{cx - (rx - ry), cy, ry}, {cx + (rx - ry), cy, ry}};
      break;
    case S::nub: {
      const auto count = t.integer("nub.n", 1, 2);
      for (std::int64_t i = 0; i < count; ++i) {
        const double a = 2 * M_PI * t.value(indexed("nub.a", i));
        out.petals.push_back({cx + rx * std::cos(a) * 0.88, cy + rx * std::sin(a) * 0.88,
                              rx * t.number(indexed("nub.r", i), 0.24, 0.40)});
      }
      break;
    }
    case S::cloud: {
      const auto count = t.integer("cloud.n", 4, 6);
      for (std::int64_t i = 0; i < count; ++i) {
        const double a = (double(i) + 0.5) * M_PI / double(count) + M_PI;
        out.petals.push_back({cx + rx * std::cos(a) * 0.8, cy + rx * std::sin(a) * 0.5,
                              rx * t.number(indexed("cloud.r", i), 0.44, 0.62)});
      }
      break;
    }
    case S::droplet:
      out.extra.push_back(
          MorphletGeometry::taper(cx, cy, rx, ry, t.number("droplet.tip", 1.4, 1.65)));
      break;
    case S::sun: {
      const auto count = t.integer("sun.n", 6, 9);
      const double d = rx * t.number("sun.dist", 1, 1.08);
      const double r = rx * t.number("sun.r", 0.2, 0.26);
      const double phase = 2 * M_PI * t.value("sun.rot");
      for (std::int64_t i = 0; i < count; ++i) {
        const double a = phase + double(i) * 2 * M_PI / double(count);
        out.petals.push_back({cx + d * std::cos(a), cy + d * std::sin(a), r});
      }
      break;
    }
    default:
      break;
  }
}

std::vector<MorphletEye> eyesOf(const MorphletTraits& t, double B, const MorphletEllipse& face) {
  const double rx0 = B * t.number("eye.rx", 0.075, 0.105);
  const double ratio = t.number("eye.ratio", 1.9, 3.2);
  const double scale = t.number("eye.scale", 0.78, 1.24);
  const double stretch = t.number("eye.stretch", 0.85, 1.18);
  const double gap = B * t.number("eye.gap", 0.1, 0.24);
  const double halfWidth = rx0 * std::max(scale, 1.0);
  const double halfHeight = rx0 * ratio * std::max(scale * stretch, 1.0);
  const double offset = gap + (0.03 * B + halfWidth);
  const double gx = face.rx * t.jitter("gaze.x", 0.09);
  const double gy = face.ry * t.number("gaze.y", -0.2, 0.08);
  const double dy = face.ry * t.jitter("eye.dy", 0.04);
  const double A = std::hypot(halfWidth, halfHeight);
  const double reach = std::hypot((A + (offset + std::abs(gx))) / face.rx,
                                  (A + (std::abs(gy) + std::abs(dy))) / face.ry);
  const double fit = reach > 0.9 ? 0.9 / reach : 1;
  const double leanLimit =
      std::min(std::asin(std::clamp(gap / halfHeight, 0.0, 1.0)) * 180 / M_PI, 12.0);
  const double lean = t.jitter("eye.lean", leanLimit);
  const double lean2 = t.jitter("eye.lean2", 3.5);
  const double exponent = t.number("eye.n", 3.5, 6.0);
  const double centreX = face.cx + gx * fit, centreY = face.cy + gy * fit;
  const double rx = rx0 * fit, ry = ratio * rx;
  return {{centreX - offset * fit, centreY, rx, ry, exponent, lean},
          {centreX + offset * fit, centreY + dy * fit, scale * rx, stretch * (scale * ry), exponent,
           std::clamp(lean + lean2, -12.0, 12.0)}};
}

MorphletPath outlineOf(S shape, const MorphletBody& b) {
  switch (shape) {
    case S::organic:
    case S::cloud:
      return MorphletGeometry::blobPath(b.cx, b.cy, b.rx, b.ry, b.radii, b.rotation);
    case S::capsule:
      return MorphletGeometry::box(b.cx, b.cy, b.rx - b.ry, b.ry);
    case S::hexagon:
    case S::triangle:
      return MorphletGeometry::polygon(b.cx, b.cy, b.rx, b.ry,
                                       b.sides.value_or(shape == S::hexagon ? 6 : 3),
                                       b.rounding.value_or(0.3), b.rotation);
    default:
      return MorphletGeometry::superellipse(b.superellipse());
  }
}

}  // namespace

const std::vector<MorphletGenerator::Band>& MorphletGenerator::generationTwoBands() {
  static const std::vector<Band> table = {
      {S::round, 0.22, 1.00},    {S::organic, 0.48, 0.98}, {S::boxy, 0.60, 0.86},
      {S::capsule, 0.70, 1.02},  {S::nub, 0.79, 0.88},     {S::cloud, 0.86, 0.78},
      {S::droplet, 0.915, 0.78}, {S::hexagon, 0.95, 1.05}, {S::sun, 0.98, 0.70},
      {S::triangle, 1.0, 1.15}};
  return table;
}

MorphletShape MorphletGenerator::shape(double unit) {
  return band(unit).shape;
}

MorphletLayout MorphletGenerator::layout(const MorphletTraits& t) {
  const Band& b = band(t.value("shape"));
  const double s = t.value("body.r");
  const auto n = t.integer("body.pts", 6, 8);
  const double bx = t.value("body.x"), by = t.value("body.y");
  MorphletBody body;
  body.cx = 1.5 * (2 * bx - 1) + 50;
  body.cy = 1.5 * (2 * by - 1) + 50;
  body.rx = b.sizeFactor * (31 + (38 - 31) * s);
  body.ry = body.rx * t.number("body.ratio", 0.92, 1.08);
  body.exponent = t.number("body.n", 1.9, 2.5);
  body.rotation = 0;
  for (std::int64_t i = 0; i < n; ++i) body.radii.push_back(1 + t.jitter(indexed("body.r", i), 0.16));
  shapeBody(b.shape, t, body);

  MorphletLayout out;
  out.shape = b.shape;
  out.body = body;
  out.face = faceOf(b.shape, body);
  decorations(b.shape, t, body, out);
  out.eyes = eyesOf(t, body.rx, out.face);
  out.bodyPath = outlineOf(b.shape, body);
  out.expressionBodyOffsetY = 0;
  return out;
}

MorphletLayout MorphletGenerator::layout(std::string_view seed, bool normalize,
                                         const MorphletTraitOverrides& traits) {
  return layout(MorphletTraits(seed, normalize, traits));
}

MorphletPath MorphletGenerator::backdropPath(MorphletBackdropShape shape) {
  switch (shape) {
    case MorphletBackdropShape::square:
      return {{C::move({0, 0}), C::horizontal(100), C::vertical(100), C::horizontal(0), C::close()}};
    case MorphletBackdropShape::circle:
      return MorphletGeometry::superellipse({50, 50, 50, 50, 2, 0});
    case MorphletBackdropShape::squircle:
      break;
  }
  return MorphletGeometry::superellipse({50, 50, 50, 50, 6, 0});
}

MorphletRenderModel MorphletGenerator::render(const MorphletLayout& d,
                                              const MorphletPalette& palette,
                                              const std::optional<MorphletBackdrop>& backdrop) {
  using L = MorphletLayerIdentity;
  MorphletRenderModel r;
  if (backdrop) r.layers.push_back({L::backdrop(), backdrop->fill, {backdrop->path}, std::nullopt});
  for (std::size_t i = 0; i < d.petals.size(); ++i)
    r.layers.push_back({L::petal(std::int64_t(i)), palette.head, {d.petals[i]}, std::nullopt});
  for (std::size_t i = 0; i < d.extra.size(); ++i)
    r.layers.push_back({L::extra(std::int64_t(i)), palette.head, {d.extra[i]}, std::nullopt});
  r.layers.push_back({L::body(), palette.head, {d.bodyPath}, std::nullopt});
  const auto paths = d.eyePaths();
  for (std::size_t i = 0; i < d.eyes.size(); ++i)
    r.layers.push_back({L::eye(std::int64_t(i)), palette.eye, {paths[i]},
                        MorphletPoint{d.eyes[i].cx, d.eyes[i].cy}});
  return r;
}

MorphletModel MorphletGenerator::generate(const MorphletConfiguration& c) {
  const MorphletTraits t(c.seed, c.normalize, c.traits);
  MorphletPalette base;
  if (c.palette) {
    base = *c.palette;
  } else {
    const double hue = c.hue ? *c.hue : t.number("hue", 0, 360);
    const double tone = c.tone ? *c.tone : t.value("tone");
    const MorphletColorRamp ramp = MorphletColor::ramp(hue, c.enforceContrast, tone);
    base = {MorphletColor::toHex(ramp.background), MorphletColor::toHex(ramp.head),
            MorphletColor::toHex(ramp.eye)};
  }
  MorphletModel m;
  m.configuration = c;
  m.basePalette = base;
  m.layout = layout(t);
  m.displayLayout = c.expression ? m.layout.applying(*c.expression) : m.layout;
  m.palette = c.expression ? applyingTint(*c.expression, base) : base;
  if (c.backdropShape)
    m.backdrop = MorphletBackdrop{*c.backdropShape, backdropPath(*c.backdropShape), m.palette.background};
  m.render = render(m.displayLayout, m.palette, m.backdrop);
  m.motion = MorphletMotionParameters::resolve(t);
  return m;
}

}  // namespace morphlet
