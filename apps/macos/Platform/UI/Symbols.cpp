// The system symbols the views name, drawn from our own outlines in a unit square. Outlines are
// either filled or stroked with round caps; both take the foreground colour (templates).

#include <cmath>
#include <map>

#include "Platform/UI/LiveTree.h"

namespace kestro::ui {
namespace {

struct Symbol {
  Path path;
  bool stroked = false;
  double width = 0.11;
  double aspect = 1;  // width / height
};

Path poly(std::initializer_list<Point> pts, bool closed = false) {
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

Path polygon(std::initializer_list<Point> pts, bool closed = true) {
  return poly(pts, closed);
}

Path arrow(Point from, Point to, double head = 0.32) {
  Path p = poly({from, to});
  double a = std::atan2(to.y - from.y, to.x - from.x);
  for (double s : {-1.0, 1.0}) {
    double b = a + M_PI + s * M_PI / 4;
    p.moveTo(to);
    p.lineTo({to.x + head * std::cos(b), to.y + head * std::sin(b)});
  }
  return p;
}

Path circle(double cx, double cy, double r) {
  Path p;
  p.addEllipse({cx - r, cy - r, 2 * r, 2 * r});
  return p;
}

Path rrect(double x, double y, double w, double h, double r) {
  Path p;
  p.addRoundedRect({x, y, w, h}, r, CornerStyle::Circular);
  return p;
}

Path bubble(double x, double y, double w, double h, bool tailLeft) {
  Path p = rrect(x, y, w, h, h * 0.45);
  double tx = tailLeft ? x + w * 0.2 : x + w * 0.8;
  p.addPath(poly({{tx - 0.08, y + h - 0.05},
                  {tailLeft ? tx - 0.14 : tx + 0.14, y + h + 0.14},
                  {tx + 0.1, y + h - 0.05}},
                 true));
  return p;
}

// A polygon approximating a circle; `clockwise` false runs the other way, so that with the
// non-zero rule one inside the other cuts a hole.
Path ring(double cx, double cy, double r, bool clockwise, double squash = 1) {
  Path p;
  const int n = 48;
  for (int i = 0; i <= n; ++i) {
    double a = (clockwise ? 1 : -1) * 2 * M_PI * i / n;
    Point pt{cx + r * std::cos(a), cy + squash * r * std::sin(a)};
    if (i == 0)
      p.moveTo(pt);
    else
      p.lineTo(pt);
  }
  p.close();
  return p;
}

const std::map<std::string, Symbol>& table() {
  static const std::map<std::string, Symbol> t = [] {
    std::map<std::string, Symbol> m;
    auto stroked = [&](const char* name, Path p, double w = 0.11) {
      m[name] = {std::move(p), true, w};
    };
    auto filled = [&](const char* name, Path p, double aspect = 1) {
      m[name] = {std::move(p), false, 0, aspect};
    };

    stroked("xmark", [] {
      Path p = poly({{0.2, 0.2}, {0.8, 0.8}});
      p.addPath(poly({{0.8, 0.2}, {0.2, 0.8}}));
      return p;
    }());
    stroked("checkmark", poly({{0.15, 0.55}, {0.4, 0.8}, {0.87, 0.22}}));
    // Home cards and the course sheet.
    stroked("doc.text", [] {
      Path p = poly({{0.62, 0.06}, {0.2, 0.06}, {0.2, 0.94}, {0.8, 0.94}, {0.8, 0.24}, {0.62, 0.06}});
      p.addPath(poly({{0.62, 0.06}, {0.62, 0.24}, {0.8, 0.24}}));
      for (double y : {0.48, 0.62, 0.76}) p.addPath(poly({{0.34, y}, {0.66, y}}));
      return p;
    }(), 0.08);
    stroked("doc.on.doc", [] {
      Path p = rrect(0.3, 0.06, 0.56, 0.66, 0.08);
      p.addPath(poly({{0.14, 0.28}, {0.14, 0.94}, {0.64, 0.94}}));
      return p;
    }(), 0.08);
    stroked("books.vertical", [] {
      Path p = rrect(0.08, 0.1, 0.2, 0.8, 0.03);
      p.addPath(rrect(0.36, 0.1, 0.2, 0.8, 0.03));
      p.addPath(poly({{0.62, 0.22}, {0.8, 0.16}, {0.94, 0.86}, {0.76, 0.92}}, true));
      return p;
    }(), 0.08);
    filled("sparkles", [] {
      auto star = [](double cx, double cy, double r) {
        double k = r * 0.28;
        return poly({{cx, cy - r}, {cx + k, cy - k}, {cx + r, cy}, {cx + k, cy + k},
                     {cx, cy + r}, {cx - k, cy + k}, {cx - r, cy}, {cx - k, cy - k}}, true);
      };
      Path p = star(0.42, 0.56, 0.38);
      p.addPath(star(0.8, 0.2, 0.18));
      p.addPath(star(0.82, 0.82, 0.12));
      return p;
    }());
    stroked("arrow.triangle.2.circlepath", [] {
      Path p;
      for (int half = 0; half < 2; ++half) {
        constexpr int n = 16;
        double from = half ? M_PI + 0.35 : 0.35;
        for (int i = 0; i <= n; ++i) {
          double a = from + (M_PI - 0.7) * i / n;
          Point q{0.5 + 0.36 * std::cos(a), 0.5 + 0.36 * std::sin(a)};
          if (i == 0)
            p.moveTo(q);
          else
            p.lineTo(q);
        }
      }
      // Arrowheads at the end of each arc.
      p.addPath(poly({{0.02, 0.5}, {0.16, 0.66}, {0.3, 0.5}}));
      p.addPath(poly({{0.98, 0.5}, {0.84, 0.34}, {0.7, 0.5}}));
      return p;
    }(), 0.09);
    stroked("pencil.and.scribble", [] {
      Path p = poly({{0.5, 0.62}, {0.86, 0.12}, {0.96, 0.2}, {0.6, 0.7}, {0.48, 0.74}}, true);
      p.addPath(poly({{0.04, 0.86}, {0.18, 0.7}, {0.28, 0.9}, {0.42, 0.74}, {0.54, 0.9}, {0.7, 0.86}}));
      return p;
    }(), 0.08);
    stroked("exclamationmark.triangle", [] {
      Path p = poly({{0.5, 0.08}, {0.95, 0.9}, {0.05, 0.9}}, true);
      p.addPath(poly({{0.5, 0.38}, {0.5, 0.62}}));
      p.addPath(poly({{0.5, 0.76}, {0.5, 0.77}}));
      return p;
    }(), 0.09);
    // Sign-in.
    filled("ellipsis", [] {
      Path p = circle(0.18, 0.5, 0.09);
      p.addPath(circle(0.5, 0.5, 0.09));
      p.addPath(circle(0.82, 0.5, 0.09));
      return p;
    }());
    filled("apple.logo", [] {
      Path p = ring(0.5, 0.62, 0.36, true, 1.02);
      p.moveTo({0.5, 0.3});
      p.cubicTo({0.5, 0.16}, {0.6, 0.06}, {0.7, 0.05});
      p.cubicTo({0.7, 0.18}, {0.62, 0.28}, {0.5, 0.3});
      p.close();
      return p;
    }(), 0.85);
    filled("person.crop.circle.fill", [] {
      Path p = ring(0.5, 0.5, 0.5, true);
      p.addPath(ring(0.5, 0.38, 0.17, false));
      // Shoulders: the lower part of an ellipse, cut by the disc's edge.
      Path shoulders;
      const int n = 24;
      for (int i = 0; i <= n; ++i) {
        double a = M_PI - M_PI * i / n;  // right to left along the top of the shoulders
        Point pt{0.5 + 0.3 * std::cos(a), 0.86 - 0.24 * std::sin(a)};
        if (i == 0)
          shoulders.moveTo(pt);
        else
          shoulders.lineTo(pt);
      }
      shoulders.close();
      p.addPath(shoulders);
      return p;
    }());
    // Solve cards.
    stroked("function", [] {
      Path p;
      p.moveTo({0.66, 0.12});
      p.cubicTo({0.5, 0.04}, {0.44, 0.2}, {0.42, 0.34});
      p.lineTo({0.34, 0.8});
      p.cubicTo({0.32, 0.94}, {0.22, 0.96}, {0.14, 0.88});
      p.addPath(poly({{0.26, 0.42}, {0.62, 0.42}}));
      p.addPath(poly({{0.58, 0.56}, {0.86, 0.86}}));
      p.addPath(poly({{0.86, 0.56}, {0.58, 0.86}}));
      return p;
    }());
    stroked("questionmark", [] {
      Path p;
      p.moveTo({0.3, 0.32});
      p.cubicTo({0.3, 0.1}, {0.72, 0.08}, {0.72, 0.32});
      p.cubicTo({0.72, 0.5}, {0.5, 0.5}, {0.5, 0.66});
      p.addPath(poly({{0.5, 0.86}, {0.5, 0.88}}));
      return p;
    }());
    stroked("lightbulb", [] {
      Path p;
      p.moveTo({0.38, 0.7});
      p.cubicTo({0.38, 0.56}, {0.2, 0.5}, {0.2, 0.34});
      p.cubicTo({0.2, 0.1}, {0.8, 0.1}, {0.8, 0.34});
      p.cubicTo({0.8, 0.5}, {0.62, 0.56}, {0.62, 0.7});
      p.close();
      p.addPath(poly({{0.4, 0.82}, {0.6, 0.82}}));
      p.addPath(poly({{0.44, 0.93}, {0.56, 0.93}}));
      return p;
    }());
    stroked("eye", [] {
      Path p;
      p.moveTo({0.04, 0.5});
      p.cubicTo({0.3, 0.12}, {0.7, 0.12}, {0.96, 0.5});
      p.cubicTo({0.7, 0.88}, {0.3, 0.88}, {0.04, 0.5});
      p.close();
      p.addPath(circle(0.5, 0.5, 0.13));
      return p;
    }());
    stroked("arrow.uturn.backward", [] {
      Path p;
      p.moveTo({0.2, 0.36});
      p.lineTo({0.62, 0.36});
      p.cubicTo({0.96, 0.36}, {0.96, 0.84}, {0.62, 0.84});
      p.lineTo({0.4, 0.84});
      p.addPath(poly({{0.38, 0.18}, {0.2, 0.36}, {0.38, 0.54}}));
      return p;
    }());
    stroked("arrow.up", arrow({0.5, 0.88}, {0.5, 0.12}));
    stroked("arrow.down", arrow({0.5, 0.12}, {0.5, 0.88}));
    stroked("arrow.left", arrow({0.88, 0.5}, {0.12, 0.5}));
    stroked("arrow.up.right", arrow({0.18, 0.82}, {0.82, 0.18}, 0.36));
    stroked("arrow.up.left.and.arrow.down.right", [] {
      Path p = arrow({0.45, 0.45}, {0.12, 0.12}, 0.26);
      p.addPath(arrow({0.55, 0.55}, {0.88, 0.88}, 0.26));
      return p;
    }());
    stroked("arrow.down.right.and.arrow.up.left", [] {
      Path p = arrow({0.1, 0.1}, {0.43, 0.43}, 0.26);
      p.addPath(arrow({0.9, 0.9}, {0.57, 0.57}, 0.26));
      return p;
    }());
    stroked("arrow.clockwise", [] {
      Path p;
      constexpr int n = 24;
      for (int i = 0; i <= n; ++i) {
        double a = -M_PI / 2 + 0.35 + (2 * M_PI - 0.9) * i / n;
        Point q{0.5 + 0.36 * std::cos(a), 0.5 + 0.36 * std::sin(a)};
        if (i == 0)
          p.moveTo(q);
        else
          p.lineTo(q);
      }
      p.addPath(poly({{0.34, 0.02}, {0.5, 0.14}, {0.36, 0.3}}));
      return p;
    }());
    stroked(
        "sidebar.left",
        [] {
          Path p = rrect(0.06, 0.16, 0.88, 0.68, 0.12);
          p.addPath(poly({{0.38, 0.16}, {0.38, 0.84}}));
          return p;
        }(),
        0.08);
    stroked(
        "viewfinder",
        [] {
          Path p = poly({{0.1, 0.32}, {0.1, 0.1}, {0.32, 0.1}});
          p.addPath(poly({{0.68, 0.1}, {0.9, 0.1}, {0.9, 0.32}}));
          p.addPath(poly({{0.9, 0.68}, {0.9, 0.9}, {0.68, 0.9}}));
          p.addPath(poly({{0.32, 0.9}, {0.1, 0.9}, {0.1, 0.68}}));
          return p;
        }(),
        0.09);
    stroked(
        "gearshape",
        [] {
          Path p = circle(0.5, 0.5, 0.16);
          for (int i = 0; i < 8; ++i) {
            double a = i * M_PI / 4;
            p.addPath(poly({{0.5 + 0.27 * std::cos(a), 0.5 + 0.27 * std::sin(a)},
                            {0.5 + 0.42 * std::cos(a), 0.5 + 0.42 * std::sin(a)}}));
          }
          p.addPath(circle(0.5, 0.5, 0.3));
          return p;
        }(),
        0.1);

    filled(
        "mic.fill",
        [] {
          Path p = rrect(0.34, 0.04, 0.32, 0.56, 0.16);
          // The stand: a U under the capsule and a foot.
          Path u;
          u.moveTo({0.2, 0.42});
          u.cubicTo({0.2, 0.82}, {0.8, 0.82}, {0.8, 0.42});
          u.lineTo({0.72, 0.42});
          u.cubicTo({0.72, 0.72}, {0.28, 0.72}, {0.28, 0.42});
          u.close();
          p.addPath(u);
          p.addPath(rrect(0.46, 0.72, 0.08, 0.18, 0.02));
          p.addPath(rrect(0.3, 0.88, 0.4, 0.08, 0.04));
          return p;
        }(),
        0.7);
    filled("stop.fill", rrect(0.16, 0.16, 0.68, 0.68, 0.1));
    filled("lightbulb.fill", [] {
      Path p;
      p.moveTo({0.38, 0.72});
      p.cubicTo({0.38, 0.56}, {0.18, 0.5}, {0.18, 0.34});
      p.cubicTo({0.18, 0.06}, {0.82, 0.06}, {0.82, 0.34});
      p.cubicTo({0.82, 0.5}, {0.62, 0.56}, {0.62, 0.72});
      p.close();
      p.addPath(rrect(0.38, 0.78, 0.24, 0.08, 0.03));
      p.addPath(rrect(0.42, 0.9, 0.16, 0.07, 0.03));
      return p;
    }());
    filled("checkmark.seal.fill", [] {
      // A scalloped seal with the check cut out.
      Path p;
      const int n = 24;
      for (int i = 0; i <= n; ++i) {
        double a = -M_PI / 2 + 2 * M_PI * i / n;
        double r = i % 2 ? 0.4 : 0.47;
        Point q{0.5 + r * std::cos(a), 0.5 + r * std::sin(a)};
        if (i == 0)
          p.moveTo(q);
        else
          p.lineTo(q);
      }
      p.close();
      p.addPath(poly({{0.3, 0.5}, {0.36, 0.44}, {0.45, 0.53}, {0.64, 0.34}, {0.7, 0.4}, {0.45, 0.65}}, true));
      return p;
    }());
    filled("gift.fill", [] {
      Path p = rrect(0.1, 0.3, 0.8, 0.2, 0.04);
      p.addPath(rrect(0.16, 0.52, 0.3, 0.4, 0.03));
      p.addPath(rrect(0.54, 0.52, 0.3, 0.4, 0.03));
      p.addPath(circle(0.38, 0.2, 0.1));
      p.addPath(circle(0.62, 0.2, 0.1));
      return p;
    }());
    filled("exclamationmark.triangle.fill", [] {
      Path p;
      p.moveTo({0.5, 0.06});
      p.lineTo({0.96, 0.9});
      p.lineTo({0.04, 0.9});
      p.close();
      // The mark is cut out (even-odd through a reversed inner outline).
      p.addPath(poly({{0.455, 0.34}, {0.455, 0.62}, {0.545, 0.62}, {0.545, 0.34}}, true));
      p.addPath(poly({{0.455, 0.7}, {0.455, 0.79}, {0.545, 0.79}, {0.545, 0.7}}, true));
      return p;
    }());
    filled("speaker.wave.2.fill", [] {
      Path p =
          poly({{0.06, 0.36}, {0.22, 0.36}, {0.44, 0.16}, {0.44, 0.84}, {0.22, 0.64}, {0.06, 0.64}},
               true);
      p.addPath(rrect(0.54, 0.38, 0.08, 0.24, 0.04));
      p.addPath(rrect(0.7, 0.28, 0.08, 0.44, 0.04));
      return p;
    }());
    filled("speaker.slash.fill", [] {
      Path p =
          poly({{0.06, 0.36}, {0.22, 0.36}, {0.44, 0.16}, {0.44, 0.84}, {0.22, 0.64}, {0.06, 0.64}},
               true);
      p.addPath(poly({{0.1, 0.06}, {0.94, 0.9}, {0.88, 0.96}, {0.04, 0.12}}, true));
      return p;
    }());
    filled(
        "bubble.left.and.bubble.right.fill",
        [] {
          Path p = bubble(0.02, 0.08, 0.6, 0.42, true);
          p.addPath(bubble(0.38, 0.4, 0.6, 0.42, false));
          return p;
        }(),
        1.15);
    filled("arrow.up.circle.fill", [] {
      Path p = circle(0.5, 0.5, 0.46);
      p.addPath(poly({{0.5, 0.2},
                      {0.76, 0.48},
                      {0.57, 0.48},
                      {0.57, 0.78},
                      {0.43, 0.78},
                      {0.43, 0.48},
                      {0.24, 0.48}},
                     true));
      return p;
    }());
    filled(
        "graduationcap.fill",
        [] {
          Path p = poly({{0.5, 0.14}, {0.98, 0.38}, {0.5, 0.62}, {0.02, 0.38}}, true);
          p.addPath(
              poly({{0.22, 0.5}, {0.5, 0.64}, {0.78, 0.5}, {0.78, 0.74}, {0.5, 0.88}, {0.22, 0.74}},
                   true));
          p.addPath(rrect(0.86, 0.42, 0.05, 0.34, 0.02));
          return p;
        }(),
        1.2);
    // The settings screens and the voice catalogue.
    stroked("circle", circle(0.5, 0.5, 0.44), 0.08);
    filled("circle.fill", circle(0.5, 0.5, 0.48));
    // The check is cut out of the disc (its outline runs the other way).
    filled("checkmark.circle.fill", [] {
      Path p = circle(0.5, 0.5, 0.48);
      p.addPath(polygon({{0.26, 0.52}, {0.33, 0.45}, {0.44, 0.56}, {0.68, 0.32}, {0.75, 0.39},
                         {0.44, 0.7}}));
      return p;
    }());
    filled("waveform", [] {
      Path p;
      const double heights[] = {0.2, 0.45, 0.75, 0.5, 0.9, 0.6, 0.3};
      for (int i = 0; i < 7; ++i)
        p.addPath(rrect(0.05 + i * 0.13, 0.5 - heights[i] / 2, 0.08, heights[i], 0.04));
      return p;
    }());
    stroked("command", [] {
      Path p = polygon({{0.36, 0.36}, {0.64, 0.36}, {0.64, 0.64}, {0.36, 0.64}});
      for (auto [cx, cy] : {std::pair{0.24, 0.24}, {0.76, 0.24}, {0.76, 0.76}, {0.24, 0.76}})
        p.addEllipse({cx - 0.12, cy - 0.12, 0.24, 0.24});
      return p;
    }(), 0.08);
    filled("puzzlepiece.extension.fill", [] {
      Path p = rrect(0.1, 0.3, 0.62, 0.62, 0.06);
      p.addPath(circle(0.41, 0.2, 0.12));
      p.addPath(circle(0.8, 0.61, 0.12));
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
      Path p = circle(0.5, 0.5, 0.46);
      p.addPath(polygon({{0.33, 0.3}, {0.33, 0.42}, {0.4, 0.42}, {0.4, 0.3}}));
      p.addPath(polygon({{0.6, 0.3}, {0.6, 0.42}, {0.67, 0.42}, {0.67, 0.3}}));
      p.addPath(polygon({{0.28, 0.58}, {0.5, 0.76}, {0.72, 0.58}, {0.5, 0.68}}));
      return p;
    }());
    filled("cup.and.saucer.fill", [] {
      Path p = rrect(0.16, 0.22, 0.52, 0.46, 0.1);
      p.addPath(circle(0.78, 0.42, 0.1));
      p.addPath(rrect(0.06, 0.76, 0.78, 0.08, 0.04));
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

Path symbolPath(const std::string& name, bool* stroked, double* strokeWidth) {
  auto it = table().find(name);
  if (it == table().end()) return {};
  if (stroked) *stroked = it->second.stroked;
  if (strokeWidth) *strokeWidth = it->second.width;
  return it->second.path;
}

Size symbolSize(const std::string& name, const Font& f) {
  auto it = table().find(name);
  double aspect = it != table().end() ? it->second.aspect : 1;
  double h = std::round(f.size * 1.15);
  return {std::round(h * aspect), h};
}

}  // namespace kestro::ui
