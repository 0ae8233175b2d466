#include "MorphletUI/MorphletView.h"

#include <cmath>

#include "Platform/UI/Canvas.h"
#include "Platform/UI/Scope.h"

namespace morphlet {

using namespace kestro::ui;

std::uint64_t MorphletView::seedHash(const std::string& seed) {
  // FNV-1a, then a final mix so that near seeds spread over every bit.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : seed) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

MorphletView::Traits MorphletView::traits() const {
  std::uint64_t h = seedHash(seed);
  auto unit = [&h](int shift) { return double((h >> shift) & 0xffff) / 65535.0; };
  Traits t;
  t.hue = hue ? std::fmod(std::fmod(*hue, 360) + 360, 360) : unit(0) * 360;
  t.squash = 0.78 + 0.2 * unit(16);
  t.eyeSpacing = 0.3 + 0.14 * unit(32);
  t.eyeSize = 0.16 + 0.08 * unit(48);
  t.antennae = int(h % 3);
  return t;
}

namespace {

Color hsl(double hue, double s, double l, double alpha = 1) {
  double c = (1 - std::abs(2 * l - 1)) * s;
  double hp = hue / 60;
  double x = c * (1 - std::abs(std::fmod(hp, 2) - 1));
  double r = 0, g = 0, b = 0;
  if (hp < 1)
    r = c, g = x;
  else if (hp < 2)
    r = x, g = c;
  else if (hp < 3)
    g = c, b = x;
  else if (hp < 4)
    g = x, b = c;
  else if (hp < 5)
    r = x, b = c;
  else
    r = c, b = x;
  double m = l - c / 2;
  return {r + m, g + m, b + m, alpha};
}

// How the mouth curves: positive smiles, negative frowns, zero is a straight line.
double mouthCurve(std::optional<MorphletExpression> e) {
  if (!e) return 0.5;
  switch (*e) {
    case MorphletExpression::happy:
    case MorphletExpression::love:
    case MorphletExpression::smug:
    case MorphletExpression::wink:
      return 1;
    case MorphletExpression::sad:
    case MorphletExpression::mad:
    case MorphletExpression::scared:
    case MorphletExpression::sick:
      return -1;
    case MorphletExpression::unsure:
    case MorphletExpression::thinking:
    case MorphletExpression::sleepy:
      return 0;
    default:
      return 0.5;
  }
}

// The avatar at time t (seconds) with the motion switched on or off.
View drawing(const MorphletView& v, double t, bool moving) {
  MorphletView::Traits tr = v.traits();
  double side = v.size;
  Color bodyColor = hsl(tr.hue, 0.7, 0.66);
  Color shade = hsl(tr.hue, 0.6, 0.5);
  Color ink = hsl(tr.hue, 0.5, 0.16);
  double bob = moving ? std::sin(t * 2.2) * side * 0.03 : 0;
  // A blink of 0.15 s every 4 s.
  bool blinking = moving && std::fmod(t, 4.0) < 0.15;
  double curve = mouthCurve(v.expression);
  bool winking = v.expression == MorphletExpression::wink;

  auto draw = [=](GraphicsContext& g, Size s) {
    double w = s.width * 0.74, h = w * tr.squash;
    double cx = s.width / 2, cy = s.height * 0.56 + bob;
    Rect bodyRect{cx - w / 2, cy - h / 2, w, h};
    Path antennae;
    for (int i = 0; i < tr.antennae; ++i) {
      double ax = tr.antennae == 1 ? cx : cx + (i == 0 ? -0.18 : 0.18) * w;
      antennae.moveTo({ax, bodyRect.minY() + h * 0.1});
      antennae.lineTo({ax + (ax - cx) * 0.3, bodyRect.minY() - h * 0.16});
      g.fill(
          [&] {
            Path tip;
            double r = w * 0.06;
            tip.addEllipse(
                {ax + (ax - cx) * 0.3 - r, bodyRect.minY() - h * 0.16 - r, 2 * r, 2 * r});
            return tip;
          }(),
          shade);
    }
    if (!antennae.isEmpty()) g.stroke(antennae, shade, {std::max(0.8, w * 0.05), LineCap::Round});
    Path body;
    body.addRoundedRect(bodyRect, std::min(w, h) * 0.46);
    g.fill(body, bodyColor);
    double ey = cy - h * 0.08, er = w * tr.eyeSize / 2;
    for (int i = 0; i < 2; ++i) {
      double ex = cx + (i == 0 ? -1 : 1) * tr.eyeSpacing * w / 2;
      Path eye;
      if (blinking || (winking && i == 1)) {
        eye.addRect({ex - er, ey - er * 0.15, 2 * er, er * 0.3});
        g.fill(eye, ink);
        continue;
      }
      eye.addEllipse({ex - er, ey - er, 2 * er, 2 * er});
      g.fill(eye, Color::white());
      Path pupil;
      double pr = er * 0.55;
      pupil.addEllipse({ex - pr, ey - pr + er * 0.15, 2 * pr, 2 * pr});
      g.fill(pupil, ink);
    }
    Path mouth;
    double mw = w * 0.22, my = cy + h * 0.2;
    mouth.moveTo({cx - mw / 2, my});
    mouth.quadTo({cx, my + curve * h * 0.12}, {cx + mw / 2, my});
    g.stroke(mouth, ink, {std::max(0.6, w * 0.045), LineCap::Round});
  };

  View art = canvas(draw).frame(side, side);
  if (v.background) {
    art = art.background(
        fill(Shape::roundedRectangle(side * 0.3), hsl(tr.hue, 0.5, 0.9)).frame(side, side));
  }
  if (v.accessibilityLabel) art = art.accessibilityLabel(*v.accessibilityLabel);
  return art;
}

}  // namespace

View MorphletView::body() const {
  MorphletView v = *this;
  switch (animation) {
    case MorphletAnimation::none:
      return drawing(v, 0, false);
    case MorphletAnimation::always:
      return timeline([v](double t) { return drawing(v, t, true); });
    case MorphletAnimation::hover:
      return component("MorphletView", [v](Scope& scope) {
        auto hovering = scope.state<bool>(false);
        View moving = timeline([v](double t) { return drawing(v, t, true); }, !*hovering);
        return moving.onHover([hovering](bool inside) { hovering.set(inside); });
      });
  }
  return empty();
}

}  // namespace morphlet
