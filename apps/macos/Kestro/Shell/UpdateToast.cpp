#include "Kestro/Shell/UpdateToast.h"

#include <algorithm>
#include <chrono>

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Shell/Palette.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/Workspace.h"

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
  return button(hstack({text(title).lineLimit(1).fixedSize(),
                        ui::symbol(symbol)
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

namespace {

double queueSeconds() {
  return std::chrono::duration<double>(mainQueue().now().time_since_epoch()).count();
}

}  // namespace

double UpdateToastView::duration(const UpdateNotice& notice) {
  return notice.kind == UpdateNotice::Kind::ready ? 20 : 8;
}

std::string UpdateToastView::title(const UpdateNotice& notice) {
  return notice.kind == UpdateNotice::Kind::ready ? localized("Update ready")
                                                  : localized("Kestro updated");
}

std::string UpdateToastView::subtitle(const UpdateNotice& notice) {
  return notice.kind == UpdateNotice::Kind::ready
             ? localized("Kestro v%@ is downloaded", {notice.version})
             : localized("You\u2019re on v%@", {notice.version});
}

View UpdateToastView::body() const {
  UpdateToastView toast = *this;
  return component("UpdateToastView", [toast](Scope& scope) {
    double total = duration(toast.notice);
    auto countdown =
        scope.state<UpdateToastCountdown>(std::function<UpdateToastCountdown()>([&scope, total] {
          return UpdateToastCountdown{total, std::nullopt, scope.now()};
        }));
    // The pointer handlers run outside evaluation: they read the host's time through the main
    // queue's clock, which runs in step with it.
    auto offset = scope.state<double>(
        std::function<double()>([&scope] { return scope.now() - queueSeconds(); }));
    double clockOffset = *offset;
    UpdateToastCountdown now = *countdown;
    auto onDismiss = toast.onDismiss;

    View close = timeline(
        [now, total, onDismiss](double t) {
          return View(TimerCloseButton{now.remaining(t) / total, onDismiss});
        },
        !now.resumedAt);

    bool ready = toast.notice.kind == UpdateNotice::Kind::ready;
    ToastButton action =
        ready ? ToastButton{localized("Restart"), "arrow.clockwise", toast.onRestart}
              : ToastButton{localized("See what\u2019s new"), "arrow.up.right", [onDismiss] {
                              openURL(changelogURL().text);
                              if (onDismiss) onDismiss();
                            }};

    View texts = vstack({text(title(toast.notice))
                             .font(Font::system(11, FontWeight::Medium))
                             .foregroundStyle(Palette::mutedWhite)
                             .lineLimit(1),
                         text(subtitle(toast.notice))
                             .font(Font::system(13, FontWeight::Semibold))
                             .foregroundStyle(Color::white())
                             .lineLimit(1)},
                        HAlign::Leading, 1)
                     .layoutPriority(1);

    return hstack({close, appIcon().frame(30, 30), texts, spacer(8), View(action)}, VAlign::Center,
                  10)
        .paddingHorizontal(14)
        .frame(std::nullopt, 58)
        .onHover([countdown, clockOffset](bool inside) {
          double t = queueSeconds() + clockOffset;
          UpdateToastCountdown c = *countdown;
          if (inside)
            c.pause(t);
          else
            c.resume(t);
          countdown.set(c);
        })
        .task<std::optional<double>>(
            now.resumedAt, [now, onDismiss](std::shared_ptr<bool> cancelled) {
              if (!now.resumedAt) return;
              mainQueue().asyncAfter(seconds(now.paused.value_or(now.duration)),
                                     [cancelled, onDismiss] {
                                       if (!*cancelled && onDismiss) onDismiss();
                                     });
            });
  });
}

}  // namespace kestro
