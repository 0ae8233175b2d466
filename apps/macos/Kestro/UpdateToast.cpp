#include "Kestro/UpdateToast.h"

#include <algorithm>

#include "Kestro/Palette.h"
#include "Platform/UI/Localization.h"

namespace kestro {

using namespace ui;

double UpdateToastCountdown::remaining(double at) const {
  double left = paused.value_or(duration);
  if (!resumedAt) return left;
  return std::max(0.0, left - (at - *resumedAt));
}

void UpdateToastCountdown::pause(double now) {
  if (!resumedAt) return;
  paused = remaining(now);
  resumedAt.reset();
}

void UpdateToastCountdown::resume(double now) {
  if (resumedAt) return;
  resumedAt = now;
}

View ToastButton::body() const {
  Shape capsule = Shape::capsule(CornerStyle::Continuous);
  return button(hstack({text(title), ui::symbol(symbol)
                                         .font(Font::system(10, FontWeight::Bold))
                                         .id("toastButton.symbol")},
                       VAlign::Center, 4)
                    .font(Font::system(12, FontWeight::Semibold))
                    .foregroundStyle(Color::black())
                    .paddingHorizontal(12)
                    .frame(std::nullopt, 28)
                    .background(fill(capsule, Palette::periwinkle))
                    .contentShape(capsule),
                action)
      .buttonStyle(plainButtonStyleLabel)
      .fixedSize();
}

View TimerCloseButton::body() const {
  double p = std::clamp(progress, 0.0, 1.0);
  View ring = zstack({stroke(Shape::circle(), Color::white(1, 0.15), {2}),
                      stroke(Shape::circle().trim(0, p), Color::white(1, 0.85), {2, LineCap::Round})
                          .rotationEffect(-90)
                          .id("toast.ring"),
                      symbol("xmark")
                          .font(Font::system(8, FontWeight::Bold))
                          .foregroundStyle(Color::white(1, 0.85))})
                  .frame(20, 20)
                  .contentShape(Shape::circle());
  return button(ring, action).buttonStyle(plainButtonStyleLabel).help(localized("Dismiss"));
}

}  // namespace kestro
