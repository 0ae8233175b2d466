#pragma once

#include <memory>

#include "Platform/Foundation/Scheduler.h"

namespace kestro {

// A Qt-free run loop built on poll(2), for processes without Qt (the native-messaging host) and
// for tests. The thread that calls run() (or first runOnce()) becomes its thread; other threads
// may post work and wake it through a pipe.
class PollRunLoop : public RunLoop {
 public:
  PollRunLoop();
  ~PollRunLoop() override;
  PollRunLoop(const PollRunLoop&) = delete;
  PollRunLoop& operator=(const PollRunLoop&) = delete;

  void async(Task task) override;
  using Scheduler::async;
  using Scheduler::asyncAfter;
  TimePoint now() const override;
  void asyncAfter(Duration delay, Task task) override;
  ReadSource addReadSource(int fd, std::function<void()> handler) override;
  bool isCurrent() const override;

  // Runs until stop() is called (from any thread or from a task).
  void run();
  // One turn: waits up to `timeout` for something to do, then does what is due. Returns true if
  // any work ran.
  bool runOnce(Duration timeout);
  // Runs until `deadline` on the steady clock or until stop().
  void runUntil(TimePoint deadline);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro
