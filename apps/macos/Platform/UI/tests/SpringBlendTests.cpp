// Springs retargeted in flight, against a numerical solution of the damped-spring equation.

#include <cmath>

#include "TestSupport.h"

namespace kestro::ui::testing {
namespace {

// Displacement of x'' = -w^2 x - 2 zeta w x' released at x = 1 at rest, by small RK4 steps.
double springReference(double response, double zeta, double t) {
  double w = 2 * M_PI / response, x = 1, v = 0;
  const int steps = 4000;
  double h = t / steps;
  auto acc = [&](double xx, double vv) { return -w * w * xx - 2 * zeta * w * vv; };
  for (int i = 0; i < steps; ++i) {
    double k1x = v, k1v = acc(x, v);
    double k2x = v + h / 2 * k1v, k2v = acc(x + h / 2 * k1x, v + h / 2 * k1v);
    double k3x = v + h / 2 * k2v, k3v = acc(x + h / 2 * k2x, v + h / 2 * k2v);
    double k4x = v + h * k3v, k4v = acc(x + h * k3x, v + h * k3v);
    x += h / 6 * (k1x + 2 * k2x + 2 * k3x + k4x);
    v += h / 6 * (k1v + 2 * k2v + 2 * k3v + k4v);
  }
  return x;
}

class SpringBlend : public UITest {
 protected:
  double target = 0;
  ViewHost host{[this] { return box(10, 10, "dot").offset(target, 0).frame(400, 10, Alignment::leading()); },
                options()};
  double x() { return host.findByIdentifier("dot")->frame.x(); }
  void moveTo(double v, Animation a) {
    withAnimation(a, [&] {
      target = v;
      host.invalidate();
    });
    host.update();
  }
  double at(double t) {
    clock.t = t;
    host.update();
    return x();
  }
};

constexpr double kResponse = 0.5, kZeta = 0.5;

TEST_F(SpringBlend, RetargetMixesFromTheOldMotionOverTheBlendDuration) {
  host.setSize({400, 10});
  host.update();
  const double t0 = clock.t;
  moveTo(100, Animation::spring(kResponse, kZeta));
  auto first = [&](double t) { return 100 * (1 - springReference(kResponse, kZeta, t)); };
  EXPECT_NEAR(at(t0 + 0.1), first(0.1), 0.01);

  const double blend = 0.2;
  moveTo(-50, Animation::spring(kResponse, kZeta, blend));
  const double y0 = first(0.1);
  for (double tau : {0.05, 0.1, 0.15, 0.2, 0.3, 0.6}) {
    double fresh = y0 + (-50 - y0) * (1 - springReference(kResponse, kZeta, tau));
    double s = std::min(1.0, tau / blend);
    double expected = (1 - s) * first(0.1 + tau) + s * fresh;
    EXPECT_NEAR(at(t0 + 0.1 + tau), expected, 0.01) << tau;
  }
  EXPECT_NEAR(at(t0 + 10), -50, 1e-9);
  EXPECT_FALSE(host.isAnimating());
}

TEST_F(SpringBlend, VelocityCarriesOverOnlyWithABlend) {
  // Speed just after a retarget, compared with the speed of the first motion at that moment.
  for (double blend : {0.0, 0.25}) {
    clock.t = 1000;
    target = 0;
    host.setSize({400, 10});
    host.invalidate();
    host.update();
    const double t0 = clock.t;
    moveTo(100, Animation::spring(kResponse, kZeta));
    double early = at(t0 + 0.099);
    double before = (at(t0 + 0.1) - early) / 0.001;
    moveTo(200, Animation::spring(kResponse, kZeta, blend));
    double start = x();
    double after = (at(t0 + 0.101) - start) / 0.001;
    ASSERT_GT(before, 300) << "the first motion is fast at the switch";
    if (blend > 0)
      EXPECT_NEAR(after, before, 0.05 * before);
    else
      EXPECT_LT(after, 0.1 * before) << "without a blend the new spring starts at rest";
    clock.t += 10;
    host.update();
  }
}

}  // namespace
}  // namespace kestro::ui::testing
