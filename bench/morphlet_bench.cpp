// The avatar's costs: generating one model from a seed, and one animated frame of the 20-point
// mascot in the notch header (motion sample, transforms, drawing into an image), which runs up
// to 60 times a second.

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include "MorphletCore/MorphletGenerator.h"
#include "MorphletUI/MorphletDrawing.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Host.h"

namespace {

using namespace morphlet;

MorphletConfiguration mascot() {
  return MorphletConfiguration("tutor", 232, std::nullopt, 20, false, MorphletAnimation::always,
                               std::nullopt, {}, true, true, std::nullopt, std::nullopt);
}

void generateOne(benchmark::State& state) {
  MorphletConfiguration c = mascot();
  c.hue.reset();
  int i = 0;
  for (auto _ : state) {
    c.seed = "user-" + std::to_string(i++ % 1000);
    benchmark::DoNotOptimize(MorphletGenerator::generate(c));
  }
}
BENCHMARK(generateOne);

void generateTinted(benchmark::State& state) {
  MorphletConfiguration c = mascot();
  c.expression = MorphletExpression::mad;
  for (auto _ : state) benchmark::DoNotOptimize(MorphletGenerator::generate(c));
}
BENCHMARK(generateTinted);

void mascotFrame(benchmark::State& state) {
  kestro::ui::ensureApplication();
  const MorphletModel m = MorphletGenerator::generate(mascot());
  MorphletMotionInput in;
  in.animation = MorphletAnimation::always;
  in.supportsHover = true;
  for (const auto& e : m.layout.eyes) in.eyeLeans.push_back(e.rotation);
  // The header draws at 20 points on a display of two pixels per point.
  QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
  double t = 800000000;
  for (auto _ : state) {
    t += 1.0 / 60;
    const MorphletMotionState s = MorphletMotion::sample(t, m.motion, in);
    const MorphletFrameTransforms f = motionTransforms(s, m.layout);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(2, 2);
    kestro::ui::GraphicsContext g(p);
    drawAvatar(g, {20, 20}, m.layout, f.body, f.eyes, m.palette, m.backdrop);
  }
  benchmark::DoNotOptimize(image.bits());
}
BENCHMARK(mascotFrame);

void motionSampleOnly(benchmark::State& state) {
  const MorphletModel m = MorphletGenerator::generate(mascot());
  double t = 800000000;
  for (auto _ : state) {
    t += 1.0 / 60;
    benchmark::DoNotOptimize(MorphletMotion::sample(t, m, false, true, false, std::nullopt, 1));
  }
}
BENCHMARK(motionSampleOnly);

}  // namespace

BENCHMARK_MAIN();
