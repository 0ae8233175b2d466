#pragma once

// The one-line toast in the notch for an update that is ready to install or was just installed.
// It closes by itself after a countdown shown by a ring around its close button; the countdown
// pauses while the pointer is over the toast.

#include <functional>
#include <optional>
#include <string>

#include "Kestro/Shell/Updater.h"
#include "Platform/UI/View.h"

namespace kestro {

// The countdown's arithmetic, in seconds on the host clock.
struct UpdateToastCountdown {
  double duration = 8;
  std::optional<double> paused;     // time left, frozen while the pointer is over the toast
  std::optional<double> resumedAt;  // when it last (re)started; none while paused

  // Seconds left at `at`.
  double remaining(double at) const;
  // Pointer entered: freezes the time left (only while running).
  void pause(double now);
  // Pointer left: runs again from `now` with the time left (only while paused).
  void resume(double now);
  bool operator==(const UpdateToastCountdown&) const = default;
};

// A periwinkle capsule with a title and a trailing symbol.
struct ToastButton {
  std::string title;  // already localized
  std::string symbol;
  std::function<void()> action;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

// The close button with the countdown ring: `progress` is the fraction of the time left.
struct TimerCloseButton {
  double progress = 1;
  std::function<void()> action;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

// The toast itself. `onRestart` installs the waiting update; `onDismiss` closes the toast (the
// root view clears the updater's notice).
struct UpdateToastView {
  UpdateNotice notice;
  std::function<void()> onRestart;
  std::function<void()> onDismiss;

  // 8 s for an installed notice, 20 s for a ready one.
  static double duration(const UpdateNotice& notice);
  static std::string title(const UpdateNotice& notice);     // localized
  static std::string subtitle(const UpdateNotice& notice);  // localized

  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a view value
};

}  // namespace kestro
