#include "Platform/Foundation/PollRunLoop.h"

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

namespace {

struct Delayed {
  TimePoint due;
  unsigned long long seq;
  Task task;
};

bool later(const Delayed& a, const Delayed& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

struct Source {
  int fd;
  std::function<void()> handler;
  bool active = true;
};

}  // namespace

struct PollRunLoop::Impl {
  std::mutex mutex;
  std::deque<Task> ready;        // guarded by mutex
  std::vector<Delayed> delayed;  // guarded by mutex, min-heap
  // Shared so that a ReadSource outliving the loop can still cancel safely. touched on the loop
  // thread only.
  std::shared_ptr<std::vector<std::shared_ptr<Source>>> sources =
      std::make_shared<std::vector<std::shared_ptr<Source>>>();
  unsigned long long seq = 0;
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
    impl_->delayed.push_back(Delayed{now() + delay, impl_->seq++, std::move(task)});
    std::push_heap(impl_->delayed.begin(), impl_->delayed.end(), later);
  }
  impl_->wake();
}

ReadSource PollRunLoop::addReadSource(int fd, std::function<void()> handler) {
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
      wait = std::min(wait, std::max(Duration::zero(), d.delayed.front().due - start));
  }

  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Source>> polled = *d.sources;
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
    while (!d.delayed.empty() && d.delayed.front().due <= t) {
      std::pop_heap(d.delayed.begin(), d.delayed.end(), later);
      batch.push_back(std::move(d.delayed.back().task));
      d.delayed.pop_back();
    }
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
