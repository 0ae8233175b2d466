#include "MorphletCore/MorphletGeometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace morphlet {
namespace {

constexpr double kRadiansToDegrees = M_PI / 180;
using C = MorphletPathCommand;

MorphletPoint add(MorphletPoint a, MorphletPoint b) {
  return {a.x + b.x, a.y + b.y};
}
MorphletPoint sub(MorphletPoint a, MorphletPoint b) {
  return {a.x - b.x, a.y - b.y};
}
MorphletPoint times(MorphletPoint a, double k) {
  return {a.x * k, a.y * k};
}

}  // namespace

MorphletPath MorphletGeometry::superellipse(const MorphletSuperellipse& s) {
  const double a = std::pow(2.0, -1.0 / s.exponent);
  const double k = std::min((8 * a - 4) / 3, 1.0);
  const double th = s.rotation * kRadiansToDegrees, cs = std::cos(th), sn = std::sin(th);
  const double rx = s.rx, ry = s.ry;
  auto at = [&](double x, double y) -> MorphletPoint {
    return {s.cx + x * cs - y * sn, s.cy + x * sn + y * cs};
  };
  MorphletPath p;
  p.commands.reserve(6);
  p.commands.push_back(C::move(at(rx, 0)));
  p.commands.push_back(C::cubic(at(rx, k * ry), at(k * rx, ry), at(0, ry)));
  p.commands.push_back(C::cubic(at(-k * rx, ry), at(-rx, k * ry), at(-rx, 0)));
  p.commands.push_back(C::cubic(at(-rx, -k * ry), at(-k * rx, -ry), at(0, -ry)));
  p.commands.push_back(C::cubic(at(k * rx, -ry), at(rx, -k * ry), at(rx, 0)));
  p.commands.push_back(C::close());
  return p;
}

MorphletPath MorphletGeometry::blobPath(double cx, double cy, double rx, double ry,
                                        const std::vector<double>& radii, double rotation) {
  if (radii.empty()) throw std::invalid_argument("[MorphletGeometry.blobPath] no radii");
  const std::size_t n = radii.size();
  std::vector<MorphletPoint> pts(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double th = rotation * kRadiansToDegrees + double(j) * 2 * M_PI / double(n);
    pts[j] = {cx + rx * radii[j] * std::cos(th), cy + ry * radii[j] * std::sin(th)};
  }
  auto P = [&](std::size_t i) { return pts[i % n]; };
  MorphletPath p;
  p.commands.reserve(n + 2);
  p.commands.push_back(C::move(pts[0]));
  for (std::size_t k = 0; k < n; ++k) {
    const MorphletPoint c1 = add(P(k), times(sub(P(k + 1), P(k + n - 1)), 1.0 / 6));
    const MorphletPoint c2 = sub(P(k + 1), times(sub(P(k + 2), P(k)), 1.0 / 6));
    p.commands.push_back(C::cubic(c1, c2, P(k + 1)));
  }
  p.commands.push_back(C::close());
  return p;
}

MorphletPath MorphletGeometry::polygon(const MorphletPolygon& g) {
  return polygon(g.cx, g.cy, g.rx, g.ry, g.sides, g.rounding, g.rotation);
}

MorphletPath MorphletGeometry::polygon(double cx, double cy, double rx, double ry, int sides,
                                       double rounding, double rotation) {
  if (sides < 1) throw std::invalid_argument("[MorphletGeometry.polygon] no side");
  double t = rounding * 0.5;
  t = t > 0 ? std::min(t, 0.5) : 0;  // NaN gives 0
  const double phi0 = rotation * kRadiansToDegrees - M_PI / 2;
  const auto n = std::size_t(sides);
  std::vector<MorphletPoint> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = phi0 + double(i) * 2 * M_PI / double(n);
    v[i] = {cx + rx * std::cos(a), cy + ry * std::sin(a)};
  }
  MorphletPath p;
  p.commands.push_back(C::move(add(v[0], times(sub(v[n - 1], v[0]), t))));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t next = (i + 1) % n;
    p.commands.push_back(C::quadratic(v[i], add(v[i], times(sub(v[next], v[i]), t))));
    if (t < 0.5) p.commands.push_back(C::line(add(v[next], times(sub(v[i], v[next]), t))));
  }
  p.commands.push_back(C::close());
  return p;
}

MorphletPath MorphletGeometry::box(double cx, double cy, double rx, double ry) {
  return {{C::move({cx - rx, cy - ry}), C::horizontal(cx + rx), C::vertical(cy + ry),
           C::horizontal(cx - rx), C::close()}};
}

MorphletPath MorphletGeometry::taper(double cx, double cy, double rx, double ry, double tip) {
  const double k = std::max(tip, 1.05);
  const double half = rx * std::sqrt(1 - 1 / (k * k));
  const double baseY = cy - ry / k, apexY = cy - ry * k;
  const double shoulder = 0.14 * half, shoulderY = baseY + (apexY - baseY) * 0.86;
  return {{C::move({cx - half, baseY}), C::line({cx - shoulder, shoulderY}),
           C::quadratic({cx, apexY}, {cx + shoulder, shoulderY}), C::line({cx + half, baseY}),
           C::close()}};
}

MorphletPath MorphletGeometry::arc(double cx, double cy, double width, double depth) {
  return {{C::move({cx - width, cy}), C::quadratic({cx, cy + depth}, {cx + width, cy})}};
}

}  // namespace morphlet
