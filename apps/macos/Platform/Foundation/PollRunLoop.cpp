#include "Platform/Foundation/PollRunLoop.h"

#include "Platform/Foundation/LoopParts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro {

struct PollRunLoop::Impl {
  std::mutex mutex;
  std::deque<Task> ready;     // guarded by mutex
  detail::TimerHeap delayed;  // guarded by mutex
  detail::ReadSourceList sources;
  bool stopped = false;
  std::thread::id owner = std::this_thread::get_id();
  int wakeRead = -1;
  int wakeWrite = -1;

  void wake() {
    char c = 1;
    ssize_t n = ::write(wakeWrite, &c, 1);
    (void)n;  // a full pipe already wakes the loop
  }
};

PollRunLoop::PollRunLoop() : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error("PollRunLoop: pipe2 failed");
  impl_->wakeRead = fds[0];
  impl_->wakeWrite = fds[1];
}

PollRunLoop::~PollRunLoop() {
  ::close(impl_->wakeRead);
  ::close(impl_->wakeWrite);
}

void PollRunLoop::async(Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ready.push_back(std::move(task));
  }
  impl_->wake();
}

TimePoint PollRunLoop::now() const {
  return std::chrono::steady_clock::now();
}

void PollRunLoop::asyncAfter(Duration delay, Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->delayed.push(now() + delay, std::move(task));
  }
  impl_->wake();
}

ReadSource PollRunLoop::addReadSource(int fd, std::function<void()> handler) {
  return impl_->sources.add(fd, std::move(handler));
}

bool PollRunLoop::isCurrent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->owner == std::this_thread::get_id();
}

bool PollRunLoop::runOnce(Duration timeout) {
  Impl& d = *impl_;
  TimePoint start = now();
  Duration wait = timeout;
  {
    std::lock_guard lock(d.mutex);
    d.owner = std::this_thread::get_id();
    if (!d.ready.empty())
      wait = Duration::zero();
    else if (!d.delayed.empty())
      wait = std::min(wait, std::max(Duration::zero(), d.delayed.nextDue() - start));
  }

  std::vector<pollfd> fds;
  auto polled = d.sources.snapshot();
  fds.push_back(pollfd{d.wakeRead, POLLIN, 0});
  for (auto& s : polled) fds.push_back(pollfd{s->fd, POLLIN, 0});
  // Round up so that a task due in 0.3 ms does not spin through zero-timeout polls.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 1 << 30)));
  bool didWork = false;
  if (rc > 0) {
    if (fds[0].revents & POLLIN) {
      char buf[256];
      while (::read(d.wakeRead, buf, sizeof buf) > 0) {
      }
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR) && polled[i]->active) {
        auto handler = polled[i]->handler;  // the handler may cancel its own source
        handler();
        didWork = true;
      }
    }
  }

  std::deque<Task> batch;
  {
    std::lock_guard lock(d.mutex);
    TimePoint t = now();
    batch = std::move(d.ready);
    d.ready.clear();
    while (!d.delayed.empty() && d.delayed.nextDue() <= t) batch.push_back(d.delayed.pop());
  }
  while (!batch.empty()) {
    Task task = std::move(batch.front());
    batch.pop_front();
    task();
    didWork = true;
  }
  return didWork;
}

void PollRunLoop::run() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = false;
  }
  for (;;) {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->stopped) return;
    }
    runOnce(std::chrono::hours(1));
  }
}

void PollRunLoop::runUntil(TimePoint deadline) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = false;
  }
  for (;;) {
    TimePoint t = now();
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->stopped || t >= deadline) return;
    }
    runOnce(deadline - t);
  }
}

void PollRunLoop::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  impl_->wake();
}

}  // namespace kestro
