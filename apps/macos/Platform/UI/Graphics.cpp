#include "Platform/UI/Graphics.h"

#include <cmath>

namespace kestro::ui {

Color Color::blended(Color o, double f) const {
  auto mix = [f](double a, double b) { return (1 - f) * a + f * b; };
  return {mix(red, o.red), mix(green, o.green), mix(blue, o.blue), mix(alpha, o.alpha)};
}

Paint Paint::linear(Gradient g, UnitPoint from, UnitPoint to) {
  Paint p;
  p.kind = Kind::Linear;
  p.stops = std::move(g);
  p.start = from;
  p.end = to;
  return p;
}

Paint Paint::radial(Gradient g, UnitPoint center, double r0, double r1) {
  Paint p;
  p.kind = Kind::Radial;
  p.stops = std::move(g);
  p.center = center;
  p.startRadius = r0;
  p.endRadius = r1;
  return p;
}

Paint Paint::elliptical(Gradient g, UnitPoint center, double f0, double f1) {
  Paint p = radial(std::move(g), center, f0, f1);
  p.kind = Kind::Elliptical;
  return p;
}

void Path::moveTo(Point p) {
  elements_.push_back({Verb::Move, {p}});
}
void Path::lineTo(Point p) {
  elements_.push_back({Verb::Line, {p}});
}
void Path::quadTo(Point c, Point to) {
  elements_.push_back({Verb::Quad, {c, to}});
}
void Path::cubicTo(Point c1, Point c2, Point to) {
  elements_.push_back({Verb::Cubic, {c1, c2, to}});
}
void Path::close() {
  elements_.push_back({Verb::Close, {}});
}

void Path::addRect(Rect r) {
  moveTo({r.minX(), r.minY()});
  lineTo({r.maxX(), r.minY()});
  lineTo({r.maxX(), r.maxY()});
  lineTo({r.minX(), r.maxY()});
  close();
}

void Path::addEllipse(Rect r) {
  constexpr double k = 0.5522847498;
  double cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
  moveTo({cx + rx, cy});
  cubicTo({cx + rx, cy + k * ry}, {cx + k * rx, cy + ry}, {cx, cy + ry});
  cubicTo({cx - k * rx, cy + ry}, {cx - rx, cy + k * ry}, {cx - rx, cy});
  cubicTo({cx - rx, cy - k * ry}, {cx - k * rx, cy - ry}, {cx, cy - ry});
  cubicTo({cx + k * rx, cy - ry}, {cx + rx, cy - k * ry}, {cx + rx, cy});
  close();
}

void Path::addRoundedRect(Rect r, double radius, CornerStyle style) {
  double limit = std::min(r.width(), r.height()) / 2;
  radius = std::clamp(radius, 0.0, limit);
  if (radius <= 0) {
    addRect(r);
    return;
  }
  // A continuous corner starts its bend earlier (up to 1.28 r from the corner) and eases into
  // the straight edge; a circular one is a quarter circle.
  double d = style == CornerStyle::Continuous ? std::min(radius * 1.28, limit) : radius;
  double h = style == CornerStyle::Continuous ? d * 0.36 : radius * (1 - 0.5522847498);
  double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  moveTo({x0 + d, y0});
  lineTo({x1 - d, y0});
  cubicTo({x1 - h, y0}, {x1, y0 + h}, {x1, y0 + d});
  lineTo({x1, y1 - d});
  cubicTo({x1, y1 - h}, {x1 - h, y1}, {x1 - d, y1});
  lineTo({x0 + d, y1});
  cubicTo({x0 + h, y1}, {x0, y1 - h}, {x0, y1 - d});
  lineTo({x0, y0 + d});
  cubicTo({x0, y0 + h}, {x0 + h, y0}, {x0 + d, y0});
  close();
}

void Path::addPath(const Path& o) {
  elements_.insert(elements_.end(), o.elements_.begin(), o.elements_.end());
}

Rect Path::controlBounds() const {
  bool any = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (const auto& e : elements_) {
    int n = e.verb == Verb::Close ? 0 : e.verb == Verb::Quad ? 2 : e.verb == Verb::Cubic ? 3 : 1;
    for (int i = 0; i < n; ++i) {
      if (!any) {
        x0 = x1 = e.p[i].x;
        y0 = y1 = e.p[i].y;
        any = true;
      }
      x0 = std::min(x0, e.p[i].x);
      y0 = std::min(y0, e.p[i].y);
      x1 = std::max(x1, e.p[i].x);
      y1 = std::max(y1, e.p[i].y);
    }
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<std::vector<Point>> Path::flattened(double tolerance) const {
  std::vector<std::vector<Point>> out;
  Point current{}, start{};
  auto ensure = [&] {
    if (out.empty()) out.push_back({current});
  };
  auto segments = [tolerance](double extent) {
    return std::clamp(static_cast<int>(std::ceil(std::sqrt(extent / std::max(tolerance, 1e-3)))), 2,
                      64);
  };
  for (const auto& e : elements_) {
    switch (e.verb) {
      case Verb::Move:
        current = start = e.p[0];
        out.push_back({current});
        break;
      case Verb::Line:
        ensure();
        current = e.p[0];
        out.back().push_back(current);
        break;
      case Verb::Quad: {
        ensure();
        Point a = current, c = e.p[0], b = e.p[1];
        int n = segments(std::hypot(c.x - a.x, c.y - a.y) + std::hypot(b.x - c.x, b.y - c.y));
        for (int i = 1; i <= n; ++i) {
          double t = double(i) / n, u = 1 - t;
          out.back().push_back({u * u * a.x + 2 * u * t * c.x + t * t * b.x,
                                u * u * a.y + 2 * u * t * c.y + t * t * b.y});
        }
        current = b;
        break;
      }
      case Verb::Cubic: {
        ensure();
        Point a = current, c1 = e.p[0], c2 = e.p[1], b = e.p[2];
        int n = segments(std::hypot(c1.x - a.x, c1.y - a.y) + std::hypot(c2.x - c1.x, c2.y - c1.y) +
                         std::hypot(b.x - c2.x, b.y - c2.y));
        for (int i = 1; i <= n; ++i) {
          double t = double(i) / n, u = 1 - t;
          double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
          out.back().push_back({w0 * a.x + w1 * c1.x + w2 * c2.x + w3 * b.x,
                                w0 * a.y + w1 * c1.y + w2 * c2.y + w3 * b.y});
        }
        current = b;
        break;
      }
      case Verb::Close:
        if (!out.empty() && !(out.back().back() == start)) out.back().push_back(start);
        current = start;
        break;
    }
  }
  return out;
}

double Path::length() const {
  double total = 0;
  for (const auto& poly : flattened())
    for (size_t i = 1; i < poly.size(); ++i)
      total += std::hypot(poly[i].x - poly[i - 1].x, poly[i].y - poly[i - 1].y);
  return total;
}

Path Path::trimmed(double from, double to) const {
  from = std::clamp(from, 0.0, 1.0);
  to = std::clamp(to, 0.0, 1.0);
  Path out;
  if (to <= from) return out;
  if (from == 0 && to == 1) return *this;
  double total = length(), a = from * total, b = to * total, walked = 0;
  for (const auto& poly : flattened()) {
    bool drawing = false;
    for (size_t i = 1; i < poly.size(); ++i) {
      Point p = poly[i - 1], q = poly[i];
      double len = std::hypot(q.x - p.x, q.y - p.y);
      double s0 = walked, s1 = walked + len;
      walked = s1;
      if (s1 < a || s0 > b || len == 0) continue;
      auto at = [&](double s) {
        double t = std::clamp((s - s0) / len, 0.0, 1.0);
        return Point{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
      };
      if (!drawing) {
        out.moveTo(at(std::max(a, s0)));
        drawing = true;
      }
      out.lineTo(at(std::min(b, s1)));
    }
  }
  return out;
}

bool Path::contains(Point p, FillRule rule) const {
  int winding = 0, crossings = 0;
  for (auto poly : flattened()) {
    if (poly.size() < 2) continue;
    if (!(poly.front() == poly.back())) poly.push_back(poly.front());  // fills close implicitly
    for (size_t i = 1; i < poly.size(); ++i) {
      Point a = poly[i - 1], b = poly[i];
      if ((a.y <= p.y) != (b.y <= p.y)) {
        double x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
        if (x > p.x) {
          ++crossings;
          winding += b.y > a.y ? 1 : -1;
        }
      }
    }
  }
  return rule == FillRule::NonZero ? winding != 0 : (crossings % 2) == 1;
}

Path Path::transformed(double sx, double sy, double dx, double dy) const {
  Path out = *this;
  for (auto& e : out.elements_)
    for (auto& pt : e.p) pt = {pt.x * sx + dx, pt.y * sy + dy};
  return out;
}

Path Shape::path(Rect r) const {
  return path(r, animatableData);
}

Path Shape::path(Rect r, const std::vector<double>& data) const {
  if (inset > 0) r = r.insetBy(inset, inset);
  Path p = function ? function(r, data) : Path{};
  if (trimFrom > 0 || trimTo < 1) p = p.trimmed(trimFrom, trimTo);
  return p;
}

Shape Shape::custom(std::string name, std::vector<double> data, PathFunction f) {
  Shape s;
  s.name = std::move(name);
  s.animatableData = std::move(data);
  s.function = std::move(f);
  return s;
}

Shape Shape::rectangle() {
  return custom("Rectangle", {}, [](Rect r, const std::vector<double>&) {
    Path p;
    p.addRect(r);
    return p;
  });
}

Shape Shape::roundedRectangle(double radius, CornerStyle style) {
  return custom("RoundedRectangle", {radius}, [style](Rect r, const std::vector<double>& d) {
    Path p;
    p.addRoundedRect(r, d.empty() ? 0 : d[0], style);
    return p;
  });
}

Shape Shape::capsule(CornerStyle style) {
  return custom("Capsule", {}, [style](Rect r, const std::vector<double>&) {
    Path p;
    p.addRoundedRect(r, std::min(r.width(), r.height()) / 2,
                     style == CornerStyle::Continuous ? CornerStyle::Circular : style);
    return p;
  });
}

Shape Shape::circle() {
  return custom("Circle", {}, [](Rect r, const std::vector<double>&) {
    double d = std::min(r.width(), r.height());
    Path p;
    p.addEllipse({r.midX() - d / 2, r.midY() - d / 2, d, d});
    return p;
  });
}

Shape Shape::ellipse() {
  return custom("Ellipse", {}, [](Rect r, const std::vector<double>&) {
    Path p;
    p.addEllipse(r);
    return p;
  });
}

Shape Shape::fromPath(std::string name, Path path) {
  return custom(std::move(name), {}, [path](Rect r, const std::vector<double>&) {
    return path.transformed(1, 1, r.minX(), r.minY());
  });
}

}  // namespace kestro::ui
