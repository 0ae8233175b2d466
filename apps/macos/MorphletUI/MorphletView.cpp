#include "MorphletUI/MorphletView.h"

#include <cmath>
#include <memory>

#include "MorphletCore/MorphletGenerator.h"
#include "MorphletUI/MorphletDrawing.h"
#include "MorphletUI/MorphletViewState.h"
#include "Platform/Foundation/Log.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Scope.h"

namespace morphlet {

using namespace kestro::ui;

namespace {

const kestro::Logger& log() {
  static const kestro::Logger logger("MorphletView");
  return logger;
}

constexpr double kFrameInterval = 1.0 / 60;

}  // namespace

MorphletConfiguration MorphletView::defaults() {
  MorphletConfiguration c;
  c.backdropShape = MorphletBackdropShape::squircle;
  c.normalize = true;
  c.enforceContrast = true;
  return c;
}

MorphletView::MorphletView(std::string seed, std::optional<double> hue, double size,
                           bool background, MorphletAnimation animation,
                           std::optional<MorphletExpression> expression, bool pointerGaze,
                           std::optional<std::string> accessibilityLabel)
    : seed(std::move(seed)),
      hue(hue),
      size(size),
      background(background),
      animation(animation),
      expression(expression),
      pointerGaze(pointerGaze),
      accessibilityLabel(std::move(accessibilityLabel)) {}

MorphletView::MorphletView(std::string seed, std::optional<double> hue, double size,
                           std::optional<MorphletBackdropShape> backdrop,
                           MorphletAnimation animation,
                           std::optional<MorphletExpression> expression, bool pointerGaze,
                           std::optional<std::string> accessibilityLabel)
    : MorphletView(std::move(seed), hue, size, backdrop.has_value(), animation, expression,
                   pointerGaze, std::move(accessibilityLabel)) {
  if (backdrop) rest_.backdropShape = backdrop;
}

MorphletView::MorphletView(MorphletConfiguration c, bool pointerGaze,
                           std::optional<std::string> accessibilityLabel)
    : MorphletView(c.seed, c.hue, c.size, c.backdropShape, c.animation, c.expression, pointerGaze,
                   std::move(accessibilityLabel)) {
  if (!c.backdropShape) c.backdropShape = MorphletBackdropShape::squircle;
  rest_ = std::move(c);
}

MorphletConfiguration MorphletView::configuration() const {
  MorphletConfiguration c = rest_;
  c.seed = seed;
  c.hue = hue;
  c.size = size;
  c.backdropShape = background ? rest_.backdropShape : std::nullopt;
  c.animation = animation;
  c.expression = expression;
  return c;
}

std::string MorphletView::resolvedAccessibilityLabel() const {
  if (accessibilityLabel) return *accessibilityLabel;
  if (rest_.title) return *rest_.title;
  return "Morphlet for " + seed;
}

MorphletModel MorphletView::model() const {
  return MorphletGenerator::generate(configuration());
}

View MorphletView::body() const {
  if (!(size > 0 && std::isfinite(size))) {
    // One caller's bad size must not end the process; the view takes no room and draws nothing.
    static bool logged = false;
    if (!logged) {
      logged = true;
      log().error("An avatar of size {} draws nothing", kestro::Public(size));
    }
    return empty();
  }
  auto model = std::make_shared<const MorphletModel>(this->model());
  const std::string label = resolvedAccessibilityLabel();
  const bool tracks = tracksPointerGaze();
  const double side = size;
  return component("MorphletView", [model, label, tracks, side](Scope& scope) {
    auto slot = scope.state<std::shared_ptr<MorphletViewState>>(
        std::function<std::shared_ptr<MorphletViewState>()>(
            [] { return std::make_shared<MorphletViewState>(); }));
    std::shared_ptr<MorphletViewState> state = slot.get();
    state->changed = scope.invalidator();
    const std::function<double()> clock = scope.clock();
    const MorphletViewState::Context context{
        model.get(), scope.environment<bool>(reduceMotionKey, systemReduceMotion()), tracks};
    const bool paused = state->isPaused(context);
    std::weak_ptr<MorphletViewState> weak = state;

    View frames = timeline(
        [model, context, state, animating = !paused](double t) {
          auto frame = std::make_shared<const MorphletViewState::Frame>(state->frame(context, t, animating));
          return canvas([model, frame](GraphicsContext& g, Size s) {
            drawAvatar(g, s, frame->layout, frame->body, frame->eyes, frame->palette, model->backdrop);
          });
        },
        paused, kFrameInterval);
    const MorphletExpression shown = model->configuration.expression.value_or(MorphletExpression::idle);
    return frames.frame(side, side)
        .contentShape(Shape::rectangle())
        .onContinuousHover([weak, model, context, clock](std::optional<Point> p) {
          auto s = weak.lock();
          if (!s) return;
          std::optional<MorphletPoint> at;
          if (p) at = MorphletPoint{p->x, p->y};
          s->handleHover(context, at, clock());
        })
        .onChange<MorphletExpression>(shown,
                                      [weak, model, context, clock](const MorphletExpression& old,
                                                                    const MorphletExpression& now) {
                                        if (auto s = weak.lock())
                                          s->expressionChanged(context, old, now, clock());
                                      })
        .accessibilityElement(label, AccessibilityTraits::Image);
  });
}

}  // namespace morphlet
