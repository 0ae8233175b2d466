#pragma once

#include <memory>

#include "Platform/Foundation/Scheduler.h"

class QObject;

namespace kestro {

// The main queue on the Qt event loop: work is posted as queued calls to an object of the main
// thread (so it runs in posting order between Qt's own events), delayed work and timers use
// precise single-shot QTimers, read sources are QSocketNotifiers. Create it on the thread that
// runs QCoreApplication::exec(), after the application object; install it with setMainQueue()
// (install() does both). Work still pending when it is destroyed is dropped.
class QtMainLoop : public RunLoop {
 public:
  QtMainLoop();
  ~QtMainLoop() override;
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  // Makes this loop the process's main queue until it is destroyed.
  void install();

  void async(Task task) override;
  using Scheduler::async;
  using Scheduler::asyncAfter;
  TimePoint now() const override;
  void asyncAfter(Duration delay, Task task) override;
  ReadSource addReadSource(int fd, std::function<void()> handler) override;
  bool isCurrent() const override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  bool installed_ = false;
};

}  // namespace kestro
