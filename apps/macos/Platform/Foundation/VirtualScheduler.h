#pragma once

#include <memory>

#include "Platform/Foundation/Scheduler.h"

namespace kestro {

// A test scheduler whose clock moves only when told: a 45 s timeout runs in microseconds and
// always in the same order. Nothing runs until the test calls runUntilIdle() or advance().
// Read sources are polled (without waiting) on each step, so socket tests work too.
// Posting from other threads is allowed; running happens on the test's thread.
class VirtualScheduler : public RunLoop {
 public:
  VirtualScheduler();
  ~VirtualScheduler() override;

  void async(Task task) override;
  using Scheduler::async;
  using Scheduler::asyncAfter;
  TimePoint now() const override;
  void asyncAfter(Duration delay, Task task) override;
  ReadSource addReadSource(int fd, std::function<void()> handler) override;
  // True on the thread that created the scheduler.
  bool isCurrent() const override;

  // Runs everything due now, including work that running work schedules for now. Returns the
  // number of tasks run.
  std::size_t runUntilIdle();
  // Moves the clock forward by `by`, running each delayed task at its own due time (the clock
  // reads that time while it runs), then runs what is due at the end.
  void advance(Duration by);
  // Advances to the next due delayed task and runs it (and anything due with it); false if none.
  bool runNext();
  // Tasks waiting, immediate and delayed.
  std::size_t pendingCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro
