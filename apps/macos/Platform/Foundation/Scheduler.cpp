#include "Platform/Foundation/Scheduler.h"

namespace kestro {

void Scheduler::async(const WorkItemRef& item) {
  async([item] { item->perform(); });
}

void Scheduler::asyncAfter(Duration delay, const WorkItemRef& item) {
  asyncAfter(delay, [item] { item->perform(); });
}

namespace {

struct TimerState {
  Scheduler* scheduler;
  Duration interval;
  std::function<void()> handler;
  std::shared_ptr<std::atomic<bool>> alive;
  TimePoint planned;
};

void armTimer(const std::shared_ptr<TimerState>& state) {
  TimePoint now = state->scheduler->now();
  TimePoint next = state->planned + state->interval;
  if (next <= now) {
    // Late: skip the ticks that were missed rather than firing them in a burst.
    auto missed = (now - state->planned) / state->interval;
    next = state->planned + state->interval * (missed + 1);
  }
  state->planned = next;
  state->scheduler->asyncAfter(next - now, [state] {
    if (!state->alive->load()) return;
    state->handler();
    if (state->alive->load()) armTimer(state);
  });
}

}  // namespace

Timer Scheduler::scheduleTimer(Duration interval, std::function<void()> handler) {
  // A zero interval would spin a virtual clock forever.
  constexpr Duration kMinimum = std::chrono::microseconds(100);
  auto state = std::make_shared<TimerState>();
  state->scheduler = this;
  state->interval = interval < kMinimum ? kMinimum : interval;
  state->handler = std::move(handler);
  state->alive = std::make_shared<std::atomic<bool>>(true);
  state->planned = now();
  armTimer(state);
  return Timer(state->alive);
}

}  // namespace kestro
