#include "Platform/Foundation/Async.h"

#include "Platform/Foundation/Dispatch.h"

namespace kestro {

namespace {
thread_local std::shared_ptr<TaskContext> tlsCurrent;
}

void TaskContext::cancel() {
  if (cancelled_.exchange(true)) return;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mutex_);
    run.swap(handlers_);
  }
  for (auto& [token, handler] : run) handler();
}

std::uint64_t TaskContext::addCancelHandler(std::function<void()> handler) {
  std::uint64_t token;
  {
    std::lock_guard lock(mutex_);
    token = nextToken_++;
    if (!cancelled_.load()) {
      handlers_.emplace_back(token, std::move(handler));
      return token;
    }
  }
  handler();
  return token;
}

void TaskContext::removeCancelHandler(std::uint64_t token) {
  std::function<void()> doomed;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (it->first == token) {
      doomed = std::move(it->second);
      handlers_.erase(it);
      return;
    }
  }
}

std::shared_ptr<TaskContext> currentTask() {
  return tlsCurrent;
}

bool currentTaskIsCancelled() {
  return tlsCurrent && tlsCurrent->isCancelled();
}

void checkCancellation() {
  if (currentTaskIsCancelled()) throw CancellationError();
}

CurrentTaskScope::CurrentTaskScope(std::shared_ptr<TaskContext> context)
    : previous_(std::move(tlsCurrent)) {
  tlsCurrent = std::move(context);
}

CurrentTaskScope::~CurrentTaskScope() {
  tlsCurrent = std::move(previous_);
}

ResumeOn resumeOnMain() {
  return ResumeOn{&mainQueue()};
}

Future<void> sleepFor(Scheduler& scheduler, Duration delay) {
  Promise<void> promise;
  scheduler.asyncAfter(delay, [promise] { promise.setValue(); });
  return promise.future();
}

}  // namespace kestro
