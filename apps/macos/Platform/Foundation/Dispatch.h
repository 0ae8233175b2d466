#pragma once

#include <string>

#include "Platform/Foundation/Scheduler.h"
#include "Platform/Foundation/Thread.h"

namespace kestro {

// The main queue: the run loop of the main thread, where views and stores live. The application
// installs its Qt loop at start-up; until something is installed a process-wide poll loop serves
// (run it with PollRunLoop's run()). Tests install a VirtualScheduler with ScopedMainQueue.
RunLoop& mainQueue();
void setMainQueue(RunLoop* loop);  // nullptr restores the default poll loop

// True on the thread that runs the main queue.
bool isMainThread();

// Installs a main queue for the lifetime of the object and restores the previous one after.
class ScopedMainQueue {
 public:
  explicit ScopedMainQueue(RunLoop& loop);
  ~ScopedMainQueue();
  ScopedMainQueue(const ScopedMainQueue&) = delete;
  ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;

 private:
  RunLoop* previous_;
};

// A serial background queue on its own named thread, e.g. SerialQueue{"com.kestro.mac.audio"}.
class SerialQueue : public ThreadExecutor {
 public:
  explicit SerialQueue(std::string label, ThreadPriority priority = ThreadPriority::normal)
      : ThreadExecutor(ThreadOptions{std::move(label), 0, priority}) {}
  const std::string& label() const { return name(); }
};

}  // namespace kestro
