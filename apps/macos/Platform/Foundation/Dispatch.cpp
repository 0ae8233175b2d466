#include "Platform/Foundation/Dispatch.h"

#include <atomic>

#include "Platform/Foundation/PollRunLoop.h"

namespace kestro {

namespace {

std::atomic<RunLoop*> installed{nullptr};

RunLoop& defaultLoop() {
  // Never destroyed: work may still be posted to it while statics are torn down.
  static PollRunLoop* loop = new PollRunLoop();
  return *loop;
}

// Made during static initialisation, on the process's main thread, so that isMainThread() is
// right even before anything runs the loop or a background thread first asks for it.
[[maybe_unused]] RunLoop& earlyDefault = defaultLoop();

}  // namespace

RunLoop& mainQueue() {
  RunLoop* loop = installed.load();
  return loop ? *loop : defaultLoop();
}

void setMainQueue(RunLoop* loop) {
  installed.store(loop);
}

bool isMainThread() {
  return mainQueue().isCurrent();
}

ScopedMainQueue::ScopedMainQueue(RunLoop& loop) : previous_(installed.exchange(&loop)) {}

ScopedMainQueue::~ScopedMainQueue() {
  installed.store(previous_);
}

}  // namespace kestro
