#include "Platform/Foundation/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace kestro {

namespace {

thread_local const std::string* tlsLabel = nullptr;

constexpr auto later = [](const auto& a, const auto& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
};

}  // namespace

struct ThreadExecutor::Impl {
  struct Delayed {
    TimePoint due;
    unsigned long long seq;
    Task task;
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;        // guarded by mutex
  std::vector<Delayed> delayed;  // guarded by mutex, a min-heap on (due, seq)
  unsigned long long seq = 0;    // guarded by mutex
  bool stopping = false;         // guarded by mutex
  std::once_flag joined;
  std::thread::id threadId;      // guarded by mutex
  pthread_t thread{};

  static void* entry(void* self);
  void loop(const ThreadOptions& options);
  ThreadExecutor* owner = nullptr;
};

const std::string& currentQueueLabel() {
  static const std::string empty;
  return tlsLabel ? *tlsLabel : empty;
}

ThreadExecutor::ThreadExecutor(ThreadOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options_.stackSize > 0) {
    std::size_t size = std::max<std::size_t>(options_.stackSize, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, size);
  }
  int rc = pthread_create(&impl_->thread, &attr, &Impl::entry, impl_.get());
  pthread_attr_destroy(&attr);
  if (rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_create " + options_.name);
}

ThreadExecutor::~ThreadExecutor() { shutdown(); }

void ThreadExecutor::shutdown() {
  if (isCurrent()) {
    // A thread cannot join itself: it stops after this task and its owner joins it.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    return;
  }
  // A second caller waits for the first one's join, so every caller returns with it done.
  std::call_once(impl_->joined, [&] {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->stopping = true;
    }
    impl_->wake.notify_all();
    pthread_join(impl_->thread, nullptr);
  });
}

void* ThreadExecutor::Impl::entry(void* raw) {
  auto* impl = static_cast<Impl*>(raw);
  const ThreadOptions& options = impl->owner->options_;
  const std::string& name = options.name;
  // The kernel keeps 15 bytes; the tail of a reverse-DNS label is the telling part.
  std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
  pthread_setname_np(pthread_self(), shortName.c_str());
  int nice = 0;
  switch (options.priority) {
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
  tlsLabel = &name;
  impl->loop(options);
  tlsLabel = nullptr;
  return nullptr;
}

void ThreadExecutor::Impl::loop(const ThreadOptions&) {
  std::unique_lock lock(mutex);
  threadId = std::this_thread::get_id();
  for (;;) {
    if (stopping) break;
    TimePoint now = std::chrono::steady_clock::now();
    while (!delayed.empty() && delayed.front().due <= now) {
      std::pop_heap(delayed.begin(), delayed.end(), later);
      ready.push_back(std::move(delayed.back().task));
      delayed.pop_back();
    }
    if (!ready.empty()) {
      Task task = std::move(ready.front());
      ready.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (delayed.empty())
      wake.wait(lock);
    else
      wake.wait_until(lock, delayed.front().due);
  }
  // Dropped work is destroyed outside the lock: its captures may post to this queue.
  std::deque<Task> dropReady = std::move(ready);
  std::vector<Delayed> dropDelayed = std::move(delayed);
  ready.clear();
  delayed.clear();
  lock.unlock();
}

void ThreadExecutor::async(Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->ready.push_back(std::move(task));
  }
  impl_->wake.notify_one();
}

TimePoint ThreadExecutor::now() const {
  return std::chrono::steady_clock::now();
}

void ThreadExecutor::asyncAfter(Duration delay, Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->delayed.push_back(Impl::Delayed{now() + delay, impl_->seq++, std::move(task)});
    std::push_heap(impl_->delayed.begin(), impl_->delayed.end(), later);
  }
  impl_->wake.notify_one();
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
  std::lock_guard lock(impl_->mutex);
  return impl_->threadId == std::this_thread::get_id();
}

struct ConcurrentQueue::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;  // guarded by mutex
  bool stopping = false;   // guarded by mutex
  std::vector<std::thread> threads;

  void work(const std::string* label) {
    tlsLabel = label;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !ready.empty(); });
      if (stopping) break;
      Task task = std::move(ready.front());
      ready.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    tlsLabel = nullptr;
  }
};

ConcurrentQueue::ConcurrentQueue(std::string label, unsigned threads)
    : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this, i] {
      std::string name = label_.size() > 12 ? label_.substr(label_.size() - 12) : label_;
      name += "." + std::to_string(i % 100);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      impl_->work(&label_);
    });
  }
}

ConcurrentQueue::~ConcurrentQueue() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (auto& t : impl_->threads) t.join();
  dropped.swap(impl_->ready);
}

void ConcurrentQueue::async(Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->ready.push_back(std::move(task));
  }
  impl_->wake.notify_one();
}

unsigned ConcurrentQueue::threadCount() const {
  return static_cast<unsigned>(impl_->threads.size());
}

ConcurrentQueue& ConcurrentQueue::global() {
  static ConcurrentQueue* queue = new ConcurrentQueue("com.kestro.mac.global");
  return *queue;
}

}  // namespace kestro
