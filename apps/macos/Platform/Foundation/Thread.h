#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Scheduler.h"

namespace kestro {

// A hint only: Linux lets an unprivileged process lower a thread's priority, not raise it, so
// userInitiated and normal both keep the process's own niceness.
enum class ThreadPriority { background, utility, normal, userInitiated };

struct ThreadOptions {
  // Reverse-DNS label, e.g. "com.kestro.mac.model". The OS thread name is its last 15 bytes.
  std::string name = "com.kestro.mac.thread";
  // Stack size in bytes; 0 keeps the system default. The model thread asks for 16 MiB.
  std::size_t stackSize = 0;
  ThreadPriority priority = ThreadPriority::normal;
};

// One dedicated thread that runs a job queue guarded by a condition variable: jobs run one at a
// time in the order given, delayed jobs when due. Destruction finishes the job that is running,
// drops the ones still queued and joins the thread. A job may destroy nothing that owns its own
// executor.
class ThreadExecutor : public Scheduler {
 public:
  explicit ThreadExecutor(ThreadOptions options);
  ~ThreadExecutor() override;
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  void async(Task task) override;
  using Scheduler::async;
  using Scheduler::asyncAfter;
  TimePoint now() const override;
  void asyncAfter(Duration delay, Task task) override;

  // Runs `task` on the thread and waits for it. Calling it from the thread itself runs the task
  // inline instead of deadlocking.
  void sync(const Task& task);

  bool isCurrent() const;
  const std::string& name() const { return options_.name; }
  std::size_t stackSize() const { return options_.stackSize; }

 private:
  struct Delayed {
    TimePoint due;
    unsigned long long seq;
    Task task;
  };
  static void* entry(void* self);
  void loop();

  ThreadOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;          // guarded by mutex_
  std::vector<Delayed> delayed_;    // guarded by mutex_, a min-heap on (due, seq)
  unsigned long long seq_ = 0;      // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  unsigned long thread_ = 0;        // pthread_t
  std::thread::id threadId_;
};

// The label of the ThreadExecutor or SerialQueue running the calling thread, or empty.
const std::string& currentQueueLabel();

}  // namespace kestro
