#include "Kestro/Shell/ModifierShortcuts.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/UI/Input.h"

namespace kestro {

ModifierShortcuts::ModifierShortcuts(Scheduler* scheduler, FlagsSource flags)
    : scheduler_(scheduler ? *scheduler : mainQueue()),
      flags_(flags ? std::move(flags) : FlagsSource(systemFlags)) {}

std::uint32_t ModifierShortcuts::systemFlags() {
  using ui::Modifiers;
  Modifiers held = ui::input::currentModifiers();
  std::uint32_t flags = 0;
  if (has(held, Modifiers::Control)) flags |= ModifierKey(ModifierKey::control).flag();
  if (has(held, Modifiers::Option)) flags |= ModifierKey(ModifierKey::option).flag();
  if (has(held, Modifiers::Shift)) flags |= ModifierKey(ModifierKey::shift).flag();
  if (has(held, Modifiers::Command)) flags |= ModifierKey(ModifierKey::command).flag();
  if (has(held, Modifiers::Function)) flags |= ModifierKey(ModifierKey::function).flag();
  return flags;
}

void ModifierShortcuts::start() {
  if (timer_) return;
  // The timer dies with this object, so the handler never outlives it.
  timer_ = scheduler_.scheduleTimer(pollInterval, [this] { poll(); });
}

void ModifierShortcuts::reset() {
  chordSince_.reset();
  tapDownAt_.reset();
  lastTapAt_.reset();
  if (isHolding_) {
    isHolding_ = false;
    if (onHoldEnd) onHoldEnd();
  }
}

void ModifierShortcuts::poll() {
  if (isPaused) return;
  std::uint32_t flags = flags_() & ModifierKey::mask;
  updateHold(flags);
  updateDoubleTap(flags);
}

void ModifierShortcuts::updateHold(std::uint32_t flags) {
  bool matches = isHoldEnabled && !holdChord.keys.empty() && flags == holdChord.flags();
  if (matches) {
    TimePoint now = scheduler_.now();
    if (!chordSince_) chordSince_ = now;
    if (isHolding_) return;
    if (now - *chordSince_ >= holdDelay) {
      isHolding_ = true;
      if (onHoldStart) onHoldStart();
    }
    return;
  }
  chordSince_.reset();
  if (isHolding_) {
    isHolding_ = false;
    if (onHoldEnd) onHoldEnd();
  }
}

void ModifierShortcuts::updateDoubleTap(std::uint32_t flags) {
  if (flags == doubleTapKey.flag()) {
    if (!tapDownAt_) tapDownAt_ = scheduler_.now();
    return;
  }
  if (flags != 0) {
    tapDownAt_.reset();
    lastTapAt_.reset();
    return;
  }
  if (!tapDownAt_) return;
  TimePoint now = scheduler_.now();
  TimePoint down = *tapDownAt_;
  tapDownAt_.reset();
  if (now - down > longestTap) {
    lastTapAt_.reset();
  } else if (lastTapAt_ && down - *lastTapAt_ <= longestTapGap) {
    lastTapAt_.reset();
    if (onDoubleTap) onDoubleTap();
  } else {
    lastTapAt_ = now;
  }
}

}  // namespace kestro
