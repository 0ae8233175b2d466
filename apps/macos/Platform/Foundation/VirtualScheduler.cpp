#include "Platform/Foundation/VirtualScheduler.h"

#include "Platform/Foundation/LoopParts.h"

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro {

struct VirtualScheduler::Impl {
  mutable std::mutex mutex;
  TimePoint now{};                 // guarded by mutex
  detail::TimerHeap queue;         // guarded by mutex
  detail::ReadSourceList sources;  // test thread only
  std::thread::id owner = std::this_thread::get_id();

  void push(TimePoint due, Task task) {
    std::lock_guard lock(mutex);
    queue.push(due, std::move(task));
  }

  // Pops the earliest task if it is due by the current time.
  bool popDue(Task& out) {
    std::lock_guard lock(mutex);
    if (queue.empty() || queue.nextDue() > now) return false;
    out = queue.pop();
    return true;
  }

  bool pollSources() {
    if (sources.empty()) return false;
    auto polled = sources.snapshot();
    std::vector<pollfd> fds;
    for (auto& s : polled) fds.push_back(pollfd{s->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 0) <= 0) return false;
    bool ran = false;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && polled[i]->active) {
        auto handler = polled[i]->handler;
        handler();
        ran = true;
      }
    }
    return ran;
  }
};

VirtualScheduler::VirtualScheduler() : impl_(std::make_unique<Impl>()) {}
VirtualScheduler::~VirtualScheduler() = default;

void VirtualScheduler::async(Task task) {
  TimePoint t = now();
  impl_->push(t, std::move(task));
}

TimePoint VirtualScheduler::now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->now;
}

void VirtualScheduler::asyncAfter(Duration delay, Task task) {
  TimePoint t = now();
  impl_->push(t + std::max(delay, Duration::zero()), std::move(task));
}

ReadSource VirtualScheduler::addReadSource(int fd, std::function<void()> handler) {
  return impl_->sources.add(fd, std::move(handler));
}

bool VirtualScheduler::isCurrent() const {
  return impl_->owner == std::this_thread::get_id();
}

std::size_t VirtualScheduler::runUntilIdle() {
  std::size_t count = 0;
  for (;;) {
    Task task;
    if (impl_->popDue(task)) {
      task();
      ++count;
      continue;
    }
    if (impl_->pollSources()) {
      ++count;
      continue;
    }
    return count;
  }
}

bool VirtualScheduler::runNext() {
  runUntilIdle();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->queue.empty()) return false;
    impl_->now = std::max(impl_->now, impl_->queue.nextDue());
  }
  runUntilIdle();
  return true;
}

void VirtualScheduler::advance(Duration by) {
  TimePoint target = now() + std::max(by, Duration::zero());
  runUntilIdle();
  for (;;) {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->queue.empty() || impl_->queue.nextDue() > target) {
        impl_->now = target;
        break;
      }
      impl_->now = std::max(impl_->now, impl_->queue.nextDue());
    }
    runUntilIdle();
  }
  runUntilIdle();
}

std::size_t VirtualScheduler::pendingCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue.size();
}

}  // namespace kestro
