#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "Platform/Foundation/Executor.h"

namespace kestro {

// The clock every scheduler speaks. A virtual scheduler counts from its own epoch, so only
// differences between time points mean anything.
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Seconds as a Duration, for the many delays written in seconds (0.15, 0.6, 45).
constexpr Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
constexpr Duration milliseconds(long long ms) {
  return std::chrono::milliseconds(ms);
}

// A cancellable unit of work. Once cancelled it stays cancelled and never runs; cancelling an
// item that already started does not stop it. Safe to cancel from any thread.
class WorkItem {
 public:
  explicit WorkItem(Task task) : task_(std::move(task)) {}
  static std::shared_ptr<WorkItem> make(Task task) {
    return std::make_shared<WorkItem>(std::move(task));
  }

  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }
  // Runs the task unless cancelled. The task is kept, so performing twice runs it twice.
  void perform() {
    if (!isCancelled() && task_) task_();
  }

 private:
  Task task_;
  std::atomic<bool> cancelled_{false};
};
using WorkItemRef = std::shared_ptr<WorkItem>;

// A repeating timer. Move-only; destroying or invalidating it stops further ticks (a tick that
// is already running finishes).
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      invalidate();
      alive_ = std::move(other.alive_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { invalidate(); }

  void invalidate() {
    if (alive_) alive_->store(false);
    alive_.reset();
  }
  bool isValid() const { return alive_ && alive_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
};

// An executor with a clock. Delayed work runs no earlier than `now() + delay`; work due at the
// same time runs in the order it was scheduled. All members are safe to call from any thread.
class Scheduler : public Executor {
 public:
  virtual TimePoint now() const = 0;
  virtual void asyncAfter(Duration delay, Task task) = 0;

  // Work items: a cancelled item is skipped when its turn comes.
  void async(const WorkItemRef& item);
  void asyncAfter(Duration delay, const WorkItemRef& item);
  using Executor::async;

  // A timer that calls `handler` every `interval`, first after one interval. Ticks follow the
  // planned fire times (no drift); when a tick is late, the missed ticks are skipped, not
  // replayed. The handler runs on this scheduler.
  [[nodiscard]] Timer scheduleTimer(Duration interval, std::function<void()> handler);
};

// A registration of a file descriptor with a run loop: the handler runs on the loop each time
// the descriptor is readable (level-triggered: it must read, or it is called again). Move-only;
// destroying or cancelling it removes the registration. It does not own the descriptor.
class ReadSource {
 public:
  ReadSource() = default;
  explicit ReadSource(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ReadSource(ReadSource&& other) noexcept : cancel_(std::move(other.cancel_)) {
    other.cancel_ = nullptr;
  }
  ReadSource& operator=(ReadSource&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::move(other.cancel_);
      other.cancel_ = nullptr;
    }
    return *this;
  }
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;
  ~ReadSource() { cancel(); }

  void cancel() {
    if (auto c = std::move(cancel_)) {
      cancel_ = nullptr;
      c();
    }
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

// A run loop: a scheduler bound to one thread that can also watch file descriptors. The main
// queue is one (the Qt event loop in the application, a poll loop or a virtual scheduler
// elsewhere).
class RunLoop : public Scheduler {
 public:
  // Must be called on the loop's thread; the handler runs there.
  [[nodiscard]] virtual ReadSource addReadSource(int fd, std::function<void()> handler) = 0;
  // True when called on the thread that runs this loop.
  virtual bool isCurrent() const = 0;
};

}  // namespace kestro
