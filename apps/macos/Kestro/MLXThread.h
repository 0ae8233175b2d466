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

  // Created on first use, joined when the process exits.
  static MLXThread& shared();

  // Queues a job; callable from any thread, the model thread included (the job then runs after
  // the current one).
  void enqueue(Task job) { thread_.async(std::move(job)); }
  // The executor model tasks run on and resume on after every suspension.
  ThreadExecutor& executor() { return thread_; }
  bool isCurrent() const { return thread_.isCurrent(); }

 private:
  MLXThread();
  ThreadExecutor thread_;
};

}  // namespace kestro
