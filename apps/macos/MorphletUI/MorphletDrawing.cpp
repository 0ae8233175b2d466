#include "MorphletUI/MorphletDrawing.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "MorphletUI/MorphletPaletteTransition.h"
#include "Platform/UI/Canvas.h"

namespace morphlet {

using kestro::ui::Color;
using kestro::ui::GraphicsContext;
using kestro::ui::Path;
using kestro::ui::Point;

namespace {

constexpr double kDegrees = M_PI / 180;

void concatenate(GraphicsContext& g, const MorphletAffineTransform& t) {
  g.concatenate(t.a, t.b, t.c, t.d, t.tx, t.ty);
}

}  // namespace

MorphletAffineTransform MorphletAffineTransform::rotation(double radians) {
  const double c = std::cos(radians), s = std::sin(radians);
  return {c, s, -s, c, 0, 0};
}

MorphletAffineTransform MorphletAffineTransform::then(const MorphletAffineTransform& n) const {
  return {a * n.a + b * n.c,         a * n.b + b * n.d,         c * n.a + d * n.c,
          c * n.b + d * n.d,         tx * n.a + ty * n.c + n.tx, tx * n.b + ty * n.d + n.ty};
}

MorphletAffineTransform MorphletAffineTransform::thenAbout(const MorphletAffineTransform& x,
                                                           MorphletPoint p) const {
  return then(translation(-p.x, -p.y)).then(x).then(translation(p.x, p.y));
}

MorphletFrameTransforms motionTransforms(const MorphletMotionState& state,
                                         const MorphletLayout& layout) {
  using T = MorphletAffineTransform;
  const auto& b = state.body;
  const MorphletPoint centre{50, 50};
  MorphletFrameTransforms out;
  out.body = T::translation(0, b.bobOffsetY + b.expressionOffsetY)
                 .thenAbout(T::scale(b.breatheScaleX, b.breatheScaleY), centre)
                 .thenAbout(T::scale(b.hoverScale, b.hoverScale), centre)
                 .then(T::translation(0, b.hoverOffsetY))
                 .then(T::translation(b.shakeOffset.x, b.shakeOffset.y));
  const MorphletPoint g = state.combinedEyeGroupOffset();
  for (std::size_t i = 0; i < layout.eyes.size(); ++i) {
    const MorphletEye& eye = layout.eyes[i];
    if (i >= state.eyes.size()) {
      out.eyes.push_back(T::translation(g.x, g.y));
      continue;
    }
    const MorphletEyeMotionState& m = state.eyes[i];
    const MorphletPoint c{eye.cx, eye.cy};
    const double lean = eye.rotation * kDegrees;
    // Blink and pose scale act along the eye's own leaning axes.
    auto alongLean = [&](const T& t, double sx, double sy) {
      return t.thenAbout(T::rotation(-lean), c)
          .thenAbout(T::scale(sx, sy), c)
          .thenAbout(T::rotation(lean), c);
    };
    T e = alongLean(T{}, 1, m.blinkScaleY);
    e = e.thenAbout(T::scale(m.wrapScaleX, m.wrapScaleY), c);
    e = e.thenAbout(T::rotation(m.wrapRotationDegrees * kDegrees), c);
    e = alongLean(e, m.poseScaleX, m.poseScaleY);
    e = e.thenAbout(T::rotation(m.poseRotationDegrees * kDegrees), c);
    e = e.then(T::translation(g.x + m.poseOffset.x, g.y + m.poseOffset.y));
    out.eyes.push_back(e);
  }
  return out;
}

Path platformPath(const MorphletPath& path) {
  using C = MorphletPathCommand;
  Path p;
  Point current, subpathStart;
  for (const auto& command : path.commands) {
    std::visit(Overloaded{[&](const C::Move& m) {
                            current = subpathStart = {m.to.x, m.to.y};
                            p.moveTo(current);
                          },
                          [&](const C::Line& l) {
                            current = {l.to.x, l.to.y};
                            p.lineTo(current);
                          },
                          [&](const C::Horizontal& h) {
                            current = {h.to, current.y};
                            p.lineTo(current);
                          },
                          [&](const C::Vertical& v) {
                            current = {current.x, v.to};
                            p.lineTo(current);
                          },
                          [&](const C::Cubic& c) {
                            current = {c.end.x, c.end.y};
                            p.cubicTo({c.control1.x, c.control1.y}, {c.control2.x, c.control2.y}, current);
                          },
                          [&](const C::Quadratic& q) {
                            current = {q.end.x, q.end.y};
                            p.quadTo({q.control.x, q.control.y}, current);
                          },
                          [&](const C::Close&) {
                            p.close();
                            current = subpathStart;
                          }},
               command.value());
  }
  return p;
}

void drawAvatar(GraphicsContext& g, kestro::ui::Size size, const MorphletLayout& layout,
                const MorphletAffineTransform& bodyTransform,
                const std::vector<MorphletAffineTransform>& eyeTransforms,
                const MorphletPalette& palette, const std::optional<MorphletBackdrop>& backdrop) {
  const double w = size.width, h = size.height;
  if (!(w > 0 && h > 0)) return;
  g.withCopy([&](GraphicsContext& c) {
    const double s = std::min(w, h);
    c.translate((w - s) * 0.5, (h - s) * 0.5);
    c.scale(s / 100, s / 100);
    if (backdrop) c.fill(platformPath(backdrop->path), colorFromHex(backdrop->fill));
    concatenate(c, bodyTransform);
    const Color head = colorFromHex(palette.head), eye = colorFromHex(palette.eye);
    for (const auto& petal : layout.petals) {
      Path circle;
      circle.addEllipse({petal.cx - petal.radius, petal.cy - petal.radius, 2 * petal.radius,
                         2 * petal.radius});
      c.fill(circle, head);
    }
    for (const auto& extra : layout.extra) c.fill(platformPath(extra), head);
    c.fill(platformPath(layout.bodyPath), head);
    const auto eyePaths = layout.eyePaths();
    for (std::size_t i = 0; i < eyePaths.size(); ++i) {
      c.withCopy([&](GraphicsContext& e) {
        if (i < eyeTransforms.size()) concatenate(e, eyeTransforms[i]);
        e.fill(platformPath(eyePaths[i]), eye);
      });
    }
  });
}

}  // namespace morphlet
