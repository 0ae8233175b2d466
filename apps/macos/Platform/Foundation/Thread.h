#pragma once

#include <cstddef>
#include <memory>
#include <string>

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
  // Finishes the running task, drops the queued ones and joins the thread; later tasks are
  // dropped too (a dropped coroutine resumption destroys the coroutine). The destructor does it.
  void shutdown();
  const std::string& name() const { return options_.name; }
  std::size_t stackSize() const { return options_.stackSize; }

 private:
  struct Impl;
  ThreadOptions options_;
  std::unique_ptr<Impl> impl_;
};

// A pool of threads for work that need not be serial (the shared concurrent executor that
// unstructured tasks run on). Tasks start in the order given, several run at once. Destruction
// finishes running tasks, drops queued ones and joins the threads.
class ConcurrentQueue : public Executor {
 public:
  // `threads` 0 picks the number of processors (at least 2).
  explicit ConcurrentQueue(std::string label, unsigned threads = 0);
  ~ConcurrentQueue() override;
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  void async(Task task) override;
  const std::string& label() const { return label_; }
  unsigned threadCount() const;

  // The process-wide pool "com.kestro.mac.global", created on first use and never destroyed.
  static ConcurrentQueue& global();

 private:
  struct Impl;
  std::string label_;
  std::unique_ptr<Impl> impl_;
};

// The label of the ThreadExecutor, SerialQueue or ConcurrentQueue running the calling thread, or
// empty.
const std::string& currentQueueLabel();

}  // namespace kestro
