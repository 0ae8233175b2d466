#pragma once

// The one thread on which every on-device model runs: loading the recogniser and the voice, each
// transcription and each synthesis. Jobs run one at a time, oldest first, so a recognition and a
// synthesis never overlap.

#include "Platform/Foundation/Thread.h"

namespace kestro {

class MLXThread {
 public:
  static constexpr const char* label = "com.kestro.mac.mlx";
  static constexpr std::size_t stackSize = 16u << 20;

  // Created on first use and never destroyed, so work that ends elsewhere after the application
  // has quit (a download on the shared pool) still finds it; its thread is joined by shutdown(),
  // at the latest when the process exits.
  static MLXThread& shared();
  // A separate model thread, for tests.
  explicit MLXThread(const std::string& name);

  // Queues a job; callable from any thread, the model thread included (the job then runs after
  // the current one). Dropped after shutdown().
  void enqueue(Task job) { thread_.async(std::move(job)); }
  // The executor model tasks run on and resume on after every suspension.
  ThreadExecutor& executor() { return thread_; }
  bool isCurrent() const { return thread_.isCurrent(); }

  // Lets the running job finish and joins the thread; queued and later jobs are dropped, which
  // destroys the model tasks waiting to resume here, so none runs after its owners are gone.
  void shutdown() { thread_.shutdown(); }

 private:
  MLXThread();
  ThreadExecutor thread_;
};

}  // namespace kestro
