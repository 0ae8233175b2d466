#include "Platform/Foundation/VirtualScheduler.h"

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro {

namespace {

struct Entry {
  TimePoint due;
  unsigned long long seq;
  Task task;
};

bool later(const Entry& a, const Entry& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

struct Source {
  int fd;
  std::function<void()> handler;
  bool active = true;
};

}  // namespace

struct VirtualScheduler::Impl {
  mutable std::mutex mutex;
  TimePoint now{};             // guarded by mutex
  std::vector<Entry> queue;    // guarded by mutex, min-heap on (due, seq)
  unsigned long long seq = 0;  // guarded by mutex
  // Shared so that a ReadSource outliving the loop can still cancel safely. test thread only.
  std::shared_ptr<std::vector<std::shared_ptr<Source>>> sources =
      std::make_shared<std::vector<std::shared_ptr<Source>>>();
  std::thread::id owner = std::this_thread::get_id();

  void push(TimePoint due, Task task) {
    std::lock_guard lock(mutex);
    queue.push_back(Entry{due, seq++, std::move(task)});
    std::push_heap(queue.begin(), queue.end(), later);
  }

  // Pops the earliest task if it is due by the current time.
  bool popDue(Task& out) {
    std::lock_guard lock(mutex);
    if (queue.empty() || queue.front().due > now) return false;
    std::pop_heap(queue.begin(), queue.end(), later);
    out = std::move(queue.back().task);
    queue.pop_back();
    return true;
  }

  bool pollSources() {
    if (sources->empty()) return false;
    std::vector<std::shared_ptr<Source>> polled = *sources;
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
  auto source = std::make_shared<Source>(Source{fd, std::move(handler)});
  impl_->sources->push_back(source);
  std::weak_ptr<std::vector<std::shared_ptr<Source>>> list = impl_->sources;
  return ReadSource([list, weak = std::weak_ptr<Source>(source)] {
    auto s = weak.lock();
    auto v = list.lock();
    if (!s || !v) return;
    s->active = false;
    v->erase(std::remove(v->begin(), v->end(), s), v->end());
  });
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
    impl_->now = std::max(impl_->now, impl_->queue.front().due);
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
      if (impl_->queue.empty() || impl_->queue.front().due > target) {
        impl_->now = target;
        break;
      }
      impl_->now = std::max(impl_->now, impl_->queue.front().due);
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
