#include "Platform/Foundation/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace kestro {

namespace {

thread_local const std::string* tlsLabel = nullptr;

constexpr auto later = [](const auto& a, const auto& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
};

}  // namespace

const std::string& currentQueueLabel() {
  static const std::string empty;
  return tlsLabel ? *tlsLabel : empty;
}

ThreadExecutor::ThreadExecutor(ThreadOptions options) : options_(std::move(options)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options_.stackSize > 0) {
    std::size_t size = std::max<std::size_t>(options_.stackSize, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t t;
  int rc = pthread_create(&t, &attr, &ThreadExecutor::entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_create " + options_.name);
  thread_ = static_cast<unsigned long>(t);
}

ThreadExecutor::~ThreadExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  pthread_join(static_cast<pthread_t>(thread_), nullptr);
}

void* ThreadExecutor::entry(void* raw) {
  auto* self = static_cast<ThreadExecutor*>(raw);
  const std::string& name = self->options_.name;
  // The kernel keeps 15 bytes; the tail of a reverse-DNS label is the telling part.
  std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
  pthread_setname_np(pthread_self(), shortName.c_str());
  int nice = 0;
  switch (self->options_.priority) {
    case ThreadPriority::background:
      nice = 10;
      break;
    case ThreadPriority::utility:
      nice = 5;
      break;
    default:
      break;
  }
  if (nice != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
  tlsLabel = &self->options_.name;
  self->loop();
  tlsLabel = nullptr;
  return nullptr;
}

void ThreadExecutor::loop() {
  {
    std::lock_guard lock(mutex_);
    threadId_ = std::this_thread::get_id();
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) break;
    TimePoint now = this->now();
    while (!delayed_.empty() && delayed_.front().due <= now) {
      std::pop_heap(delayed_.begin(), delayed_.end(), later);
      ready_.push_back(std::move(delayed_.back().task));
      delayed_.pop_back();
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (delayed_.empty())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, delayed_.front().due);
  }
  // Dropped work is destroyed here, outside the lock, so that its captures may post nothing.
  std::deque<Task> dropReady = std::move(ready_);
  std::vector<Delayed> dropDelayed = std::move(delayed_);
  lock.unlock();
}

void ThreadExecutor::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

TimePoint ThreadExecutor::now() const {
  return std::chrono::steady_clock::now();
}

void ThreadExecutor::asyncAfter(Duration delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    delayed_.push_back(Delayed{now() + delay, seq_++, std::move(task)});
    std::push_heap(delayed_.begin(), delayed_.end(), later);
  }
  wake_.notify_one();
}

void ThreadExecutor::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  async([&] {
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

bool ThreadExecutor::isCurrent() const {
  std::lock_guard lock(mutex_);
  return threadId_ == std::this_thread::get_id();
}

}  // namespace kestro
