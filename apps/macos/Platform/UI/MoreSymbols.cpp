// The symbols of the settings screens and the voice catalogue, in the same unit-square outlines
// as the main table. Looked up when the main table has no outline of that name.

#include <cmath>
#include <map>

#include "Platform/UI/LiveTree.h"

namespace kestro::ui {
namespace {

struct Outline {
  Path path;
  bool stroked = false;
  double width = 0.11;
  double aspect = 1;
};

Path polygon(std::initializer_list<Point> pts, bool closed = true) {
  Path p;
  bool first = true;
  for (Point q : pts) {
    if (first)
      p.moveTo(q);
    else
      p.lineTo(q);
    first = false;
  }
  if (closed) p.close();
  return p;
}

Path disc(double cx, double cy, double r) {
  Path p;
  p.addEllipse({cx - r, cy - r, 2 * r, 2 * r});
  return p;
}

Path rounded(double x, double y, double w, double h, double r) {
  Path p;
  p.addRoundedRect({x, y, w, h}, r, CornerStyle::Circular);
  return p;
}

const std::map<std::string, Outline>& outlines() {
  static const std::map<std::string, Outline> t = [] {
    std::map<std::string, Outline> m;
    auto stroked = [&](const char* name, Path p, double w = 0.11) {
      m[name] = {std::move(p), true, w};
    };
    auto filled = [&](const char* name, Path p, double aspect = 1) {
      m[name] = {std::move(p), false, 0, aspect};
    };
    stroked("circle", disc(0.5, 0.5, 0.44), 0.08);
    filled("circle.fill", disc(0.5, 0.5, 0.48));
    // The check is cut out of the disc (its outline runs the other way).
    filled("checkmark.circle.fill", [] {
      Path p = disc(0.5, 0.5, 0.48);
      p.addPath(polygon({{0.26, 0.52}, {0.33, 0.45}, {0.44, 0.56}, {0.68, 0.32}, {0.75, 0.39},
                         {0.44, 0.7}}));
      return p;
    }());
    filled("waveform", [] {
      Path p;
      const double heights[] = {0.2, 0.45, 0.75, 0.5, 0.9, 0.6, 0.3};
      for (int i = 0; i < 7; ++i)
        p.addPath(rounded(0.05 + i * 0.13, 0.5 - heights[i] / 2, 0.08, heights[i], 0.04));
      return p;
    }());
    stroked("command", [] {
      Path p = polygon({{0.36, 0.36}, {0.64, 0.36}, {0.64, 0.64}, {0.36, 0.64}});
      for (auto [cx, cy] : {std::pair{0.24, 0.24}, {0.76, 0.24}, {0.76, 0.76}, {0.24, 0.76}})
        p.addEllipse({cx - 0.12, cy - 0.12, 0.24, 0.24});
      return p;
    }(), 0.08);
    filled("puzzlepiece.extension.fill", [] {
      Path p = rounded(0.1, 0.3, 0.62, 0.62, 0.06);
      p.addPath(disc(0.41, 0.2, 0.12));
      p.addPath(disc(0.8, 0.61, 0.12));
      return p;
    }());
    filled("hammer.fill", [] {
      Path p = polygon({{0.18, 0.16}, {0.66, 0.16}, {0.82, 0.3}, {0.66, 0.42}, {0.18, 0.42}});
      p.addPath(polygon({{0.42, 0.42}, {0.56, 0.42}, {0.56, 0.92}, {0.42, 0.92}}));
      return p;
    }());
    stroked("square.and.arrow.up", [] {
      Path p = polygon({{0.34, 0.4}, {0.2, 0.4}, {0.2, 0.92}, {0.8, 0.92}, {0.8, 0.4}, {0.66, 0.4}},
                       false);
      p.addPath(polygon({{0.5, 0.62}, {0.5, 0.06}}, false));
      p.addPath(polygon({{0.32, 0.22}, {0.5, 0.06}, {0.68, 0.22}}, false));
      return p;
    }(), 0.08);
    stroked("chevron.up.chevron.down", [] {
      Path p = polygon({{0.3, 0.36}, {0.5, 0.16}, {0.7, 0.36}}, false);
      p.addPath(polygon({{0.3, 0.64}, {0.5, 0.84}, {0.7, 0.64}}, false));
      return p;
    }(), 0.12);
    // The voice catalogue.
    filled("heart.fill", [] {
      Path p;
      p.moveTo({0.5, 0.9});
      p.cubicTo({0.1, 0.62}, {0.02, 0.4}, {0.1, 0.24});
      p.cubicTo({0.2, 0.06}, {0.44, 0.08}, {0.5, 0.28});
      p.cubicTo({0.56, 0.08}, {0.8, 0.06}, {0.9, 0.24});
      p.cubicTo({0.98, 0.4}, {0.9, 0.62}, {0.5, 0.9});
      p.close();
      return p;
    }());
    filled("sparkles", [] {
      auto star = [](double cx, double cy, double r) {
        return polygon({{cx, cy - r}, {cx + r * 0.25, cy - r * 0.25}, {cx + r, cy},
                        {cx + r * 0.25, cy + r * 0.25}, {cx, cy + r}, {cx - r * 0.25, cy + r * 0.25},
                        {cx - r, cy}, {cx - r * 0.25, cy - r * 0.25}});
      };
      Path p = star(0.42, 0.56, 0.36);
      p.addPath(star(0.8, 0.2, 0.16));
      p.addPath(star(0.82, 0.82, 0.12));
      return p;
    }());
    filled("leaf.fill", [] {
      Path p;
      p.moveTo({0.12, 0.9});
      p.cubicTo({0.1, 0.4}, {0.4, 0.1}, {0.92, 0.08});
      p.cubicTo({0.9, 0.6}, {0.6, 0.9}, {0.12, 0.9});
      p.close();
      return p;
    }());
    stroked("wind", [] {
      Path p;
      p.moveTo({0.08, 0.36});
      p.lineTo({0.66, 0.36});
      p.cubicTo({0.86, 0.36}, {0.86, 0.1}, {0.68, 0.12});
      p.moveTo({0.08, 0.6});
      p.lineTo({0.78, 0.6});
      p.cubicTo({0.98, 0.6}, {0.98, 0.88}, {0.78, 0.88});
      return p;
    }(), 0.09);
    filled("crown.fill", polygon({{0.08, 0.3}, {0.3, 0.52}, {0.5, 0.2}, {0.7, 0.52}, {0.92, 0.3},
                                  {0.82, 0.8}, {0.18, 0.8}}));
    filled("mountain.2.fill",
           polygon({{0.02, 0.86}, {0.36, 0.26}, {0.55, 0.6}, {0.7, 0.42}, {0.98, 0.86}}), 1.2);
    filled("bolt.fill", polygon({{0.6, 0.04}, {0.2, 0.56}, {0.46, 0.56}, {0.38, 0.96}, {0.8, 0.42},
                                 {0.54, 0.42}}), 0.8);
    filled("face.smiling", [] {
      Path p = disc(0.5, 0.5, 0.46);
      p.addPath(polygon({{0.33, 0.3}, {0.33, 0.42}, {0.4, 0.42}, {0.4, 0.3}}));
      p.addPath(polygon({{0.6, 0.3}, {0.6, 0.42}, {0.67, 0.42}, {0.67, 0.3}}));
      p.addPath(polygon({{0.28, 0.58}, {0.5, 0.76}, {0.72, 0.58}, {0.5, 0.68}}));
      return p;
    }());
    filled("cup.and.saucer.fill", [] {
      Path p = rounded(0.16, 0.22, 0.52, 0.46, 0.1);
      p.addPath(disc(0.78, 0.42, 0.1));
      p.addPath(rounded(0.06, 0.76, 0.78, 0.08, 0.04));
      return p;
    }(), 1.1);
    filled("book.fill", [] {
      Path p = polygon({{0.04, 0.18}, {0.46, 0.24}, {0.46, 0.9}, {0.04, 0.84}});
      p.addPath(polygon({{0.54, 0.24}, {0.96, 0.18}, {0.96, 0.84}, {0.54, 0.9}}));
      return p;
    }(), 1.15);
    return m;
  }();
  return t;
}

}  // namespace

bool moreSymbol(const std::string& name, Path* path, bool* stroked, double* strokeWidth,
                double* aspect) {
  auto it = outlines().find(name);
  if (it == outlines().end()) return false;
  if (path) *path = it->second.path;
  if (stroked) *stroked = it->second.stroked;
  if (strokeWidth) *strokeWidth = it->second.width;
  if (aspect) *aspect = it->second.aspect;
  return true;
}

}  // namespace kestro::ui
