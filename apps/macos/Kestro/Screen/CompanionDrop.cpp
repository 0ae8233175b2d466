#include "Kestro/Screen/CompanionDrop.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/UI/Animation.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Scope.h"

namespace kestro {

void CompanionModel::apply(double vx, double vy) {
  double l = std::min(std::max(vx * 0.025, -18.0), 18.0);
  if (std::abs(l - lean.get()) > 0.2) lean = l;
  double s = 1 + std::min(std::hypot(vx, vy) / 9000, 0.12);
  if (std::abs(s - stretch.get()) > 0.004) stretch = s;
}

void CompanionModel::squish() {
  ui::withAnimation(ui::Animation::easeOut(0.08), [&] { squished = true; });
  std::weak_ptr<CompanionModel> weak = weak_from_this();
  mainQueue().asyncAfter(seconds(0.09), [weak] {
    if (auto self = weak.lock())
      ui::withAnimation(ui::Animation::spring(0.3, 0.45), [&] { self->squished = false; });
  });
}

ui::Path Teardrop::path(ui::Rect r) {
  auto p = [&](double x, double y) {
    return ui::Point{r.minX() + (x - kMinX) / kWidth * r.width(), r.minY() + (y - kMinY) / kHeight * r.height()};
  };
  ui::Path path;
  path.moveTo(p(32.03, 19.16));
  path.cubicTo(p(28.62, 15.32), p(22.32, 11.56), p(18.42, 9.46));
  path.cubicTo(p(16.53, 8.48), p(15.18, 8.43), p(14.46, 9.31));
  path.cubicTo(p(13.78, 9.99), p(13.45, 11.76), p(13.21, 13.42));
  path.cubicTo(p(12.72, 16.95), p(12.66, 21.28), p(12.77, 25.27));
  path.cubicTo(p(12.84, 27.47), p(13.04, 29.39), p(13.49, 30.85));
  path.cubicTo(p(15.23, 36.62), p(19.88, 39.29), p(24.17, 39.29));
  path.cubicTo(p(30.39, 39.29), p(35.2, 34.14), p(35.2, 27.64));
  path.cubicTo(p(35.2, 24.49), p(33.95, 21.36), p(32.03, 19.16));
  path.close();
  return path;
}

ui::View CompanionDropView(std::shared_ptr<CompanionModel> model) {
  return ui::component("CompanionDropView", [model](ui::Scope& scope) {
    scope.observe(model);
    double sx = model->squished.get() ? 1.12 : 1;
    double sy = model->squished.get() ? 0.82 : model->stretch.get();
    return ui::fill(ui::Shape::fromPath("Teardrop", Teardrop::path({0, 0, 11.75, 16})), kCompanionColor)
        .frame(11.75, 16)
        .rotationEffect(model->lean.get())
        .scaleEffect(sx, sy, ui::UnitPoint::center())
        .shadow(ui::Color::black(0.28), 2, 0, 1.5)
        .shadow(kCompanionColor.opacity(0.75), 3)
        .shadow(kCompanionColor.opacity(0.45), 7)
        .opacity(model->isHidden.get() ? 0 : 1)
        .maxFrame();
  });
}

void MorphingDrop::draw(ui::GraphicsContext& gc, ui::Size size, double width, double height,
                        double morph, double dropX, bool isOnLeft) {
  const double sw = size.width, sh = size.height;
  ui::LayerFilters goo;
  goo.blurRadius = 3;
  goo.alphaThreshold = ui::AlphaThreshold{0.5, 1, kCompanionColor};
  gc.drawLayer({0, 0, sw, sh}, goo, [&](ui::GraphicsContext& layer) {
    // The liquid drop shrinks as the pill grows.
    double s = 1 - morph * morph;
    if (s > 0.02)
      layer.fill(Teardrop::path({dropX - 11.75 * s / 2, sh / 2 - 16 * s / 2, 11.75 * s, 16 * s}),
                 ui::Color::black());
    if (width > 0.5) {
      double bh = (0.6 + 0.4 * morph) * height;
      double t = std::min(width / 2, 12.0);
      double x0 = isOnLeft ? dropX + t - width : dropX - t;
      ui::Path pill;
      pill.addRoundedRect({x0, (sh - bh) / 2, width, bh}, std::min({width, bh, 23.4}) / 2);
      layer.fill(pill, ui::Color::black());
    }
  });
  // The sharp drop over the goo, gone by morph 0.2.
  double o = std::max(0.0, 1 - 5 * morph);
  if (o > 0)
    gc.withCopy([&](ui::GraphicsContext& sharp) {
      sharp.setOpacity(sharp.opacity() * o);
      sharp.fill(Teardrop::path({dropX - 5.875, sh / 2 - 8, 11.75, 16}), kCompanionColor);
    });
}

ui::View MorphingDrop::body() const {
  double dx = dropX;
  bool left = isOnLeft;
  std::vector<double> fallback{width, height, morph};
  return ui::canvas(fallback, [dx, left, fallback](ui::GraphicsContext& gc, ui::Size size) {
    const std::vector<double>& v = gc.animatableData() ? *gc.animatableData() : fallback;
    draw(gc, size, v[0], v[1], v[2], dx, left);
  });
}

}  // namespace kestro
