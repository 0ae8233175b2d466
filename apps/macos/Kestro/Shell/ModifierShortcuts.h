#pragma once

// The two global gestures made only of modifier keys: holding the push-to-talk chord and
// double-tapping the text-mode key. Detected by polling the system-wide modifier state every
// 0.03 s on the main queue; this object only calls the callbacks it is given.

#include <cstdint>
#include <functional>
#include <optional>

#include "Kestro/Shell/ModifierKey.h"
#include "Platform/Foundation/Scheduler.h"

namespace kestro {

class ModifierShortcuts final {
 public:
  // Returns the platform's modifier flags held right now.
  using FlagsSource = std::function<std::uint32_t()>;

  static constexpr Duration pollInterval = std::chrono::milliseconds(30);
  static constexpr Duration holdDelay = std::chrono::milliseconds(250);
  static constexpr Duration longestTap = std::chrono::milliseconds(300);
  static constexpr Duration longestTapGap = std::chrono::milliseconds(350);

  // Polls `scheduler` (the main queue when null) and reads `flags` (the system-wide state when
  // empty). Starts nothing.
  explicit ModifierShortcuts(Scheduler* scheduler = nullptr, FlagsSource flags = {});
  ModifierShortcuts(const ModifierShortcuts&) = delete;
  ModifierShortcuts& operator=(const ModifierShortcuts&) = delete;

  ModifierChord holdChord{ModifierKey::control, ModifierKey::option};
  ModifierKey doubleTapKey = ModifierKey::control;
  bool isHoldEnabled = true;
  // While true, polling ignores the keyboard entirely (the shortcut recorder is listening).
  bool isPaused = false;
  std::function<void()> onHoldStart;
  std::function<void()> onHoldEnd;
  std::function<void()> onDoubleTap;

  // Starts polling; a second call does nothing. Polling lasts as long as the object.
  void start();
  // Forgets all gesture state, ending a running hold (onHoldEnd).
  void reset();
  // One tick: reads the flags and runs both gesture steps.
  void poll();

  void updateHold(std::uint32_t flags);
  void updateDoubleTap(std::uint32_t flags);

  bool isHolding() const { return isHolding_; }

  // The platform flag bits of the modifiers the input layer reports held.
  static std::uint32_t systemFlags();

 private:
  Scheduler& scheduler_;
  FlagsSource flags_;
  std::optional<Timer> timer_;
  std::optional<TimePoint> chordSince_;
  bool isHolding_ = false;
  std::optional<TimePoint> tapDownAt_;
  std::optional<TimePoint> lastTapAt_;
};

}  // namespace kestro
