#include "Platform/UI/Animation.h"

#include <algorithm>
#include <cmath>

namespace kestro::ui {
namespace {

// Cubic Bezier timing function through (0,0), (x1,y1), (x2,y2), (1,1), solved for x by Newton
// steps with a bisection fallback.
double bezier(double x1, double y1, double x2, double y2, double x) {
  auto coord = [](double a, double b, double t) {
    double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
  };
  auto slope = [](double a, double b, double t) {
    double u = 1 - t;
    return 3 * u * u * a + 6 * u * t * (b - a) + 3 * t * t * (1 - b);
  };
  double t = x;
  for (int i = 0; i < 8; ++i) {
    double err = coord(x1, x2, t) - x;
    double d = slope(x1, x2, t);
    if (std::abs(err) < 1e-7) return coord(y1, y2, t);
    if (std::abs(d) < 1e-6) break;
    t = std::clamp(t - err / d, 0.0, 1.0);
  }
  double lo = 0, hi = 1;
  t = x;
  for (int i = 0; i < 40; ++i) {
    double v = coord(x1, x2, t);
    if (std::abs(v - x) < 1e-7) break;
    (v < x ? lo : hi) = t;
    t = (lo + hi) / 2;
  }
  return coord(y1, y2, t);
}

// Displacement from rest of a unit-mass spring released at 1 with no velocity.
double springDisplacement(double response, double zeta, double t, double* velocity) {
  double w = 2 * M_PI / std::max(response, 1e-3);
  if (zeta < 1) {
    double wd = w * std::sqrt(1 - zeta * zeta);
    double e = std::exp(-zeta * w * t);
    double x = e * (std::cos(wd * t) + (zeta * w / wd) * std::sin(wd * t));
    if (velocity) *velocity = -e * (w * w / wd) * std::sin(wd * t);
    return x;
  }
  double e = std::exp(-w * t);
  if (velocity) *velocity = -w * w * t * e;
  return (1 + w * t) * e;
}

thread_local std::vector<std::optional<Animation>> transactionStack;

}  // namespace

double Animation::progress(double elapsed) const {
  double t = elapsed - delay;
  if (t <= 0) return 0;
  if (kind == Kind::Spring) {
    if (isFinished(elapsed)) return 1;
    return 1 - springDisplacement(response, dampingFraction, t, nullptr);
  }
  if (duration <= 0 || t >= duration) return 1;
  double x = t / duration;
  switch (kind) {
    case Kind::Linear:
      return x;
    case Kind::EaseIn:
      return bezier(0.42, 0, 1, 1, x);
    case Kind::EaseOut:
      return bezier(0, 0, 0.58, 1, x);
    case Kind::EaseInOut:
      return bezier(0.42, 0, 0.58, 1, x);
    case Kind::Spring:
      break;
  }
  return 1;
}

bool Animation::isFinished(double elapsed) const {
  double t = elapsed - delay;
  if (t <= 0) return false;
  if (kind != Kind::Spring) return t >= duration;
  double v = 0;
  double x = springDisplacement(response, dampingFraction, t, &v);
  double w = 2 * M_PI / std::max(response, 1e-3);
  return std::abs(x) < 1e-3 && std::abs(v) / w < 1e-3;
}

void withAnimation(std::optional<Animation> animation, const std::function<void()>& body) {
  transactionStack.push_back(animation);
  struct Pop {
    ~Pop() { transactionStack.pop_back(); }
  } pop;
  body();
}

std::optional<Animation> currentTransactionAnimation() {
  return transactionStack.empty() ? std::nullopt : transactionStack.back();
}

}  // namespace kestro::ui
