#include "Tensor/backend/cpu/Parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tensor::cpu {

namespace {

thread_local bool t_in_worker = false;

class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) {
      workers_.emplace_back([this] {
        t_in_worker = true;
        while (true) {
          std::function<void()> job;
          {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (stop_ && jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop();
          }
          job();
        }
      });
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push(std::move(job));
    }
    cv_.notify_one();
  }
  int size() const { return static_cast<int>(workers_.size()); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::queue<std::function<void()>> jobs_;  // guarded by mutex_
  bool stop_ = false;                       // guarded by mutex_
  std::vector<std::thread> workers_;
};

Pool& pool() {
  static Pool p(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8) - 1);
  return p;
}

}  // namespace

int thread_count() { return t_in_worker ? 1 : pool().size() + 1; }

namespace detail {

void run_chunks(int64_t n, int64_t grain, ChunkFn fn, void* ctx) {
  int threads = thread_count();
  int64_t chunks = std::min<int64_t>(threads, n / grain);
  int64_t per = (n + chunks - 1) / chunks;
  std::mutex m;
  std::condition_variable cv;
  int64_t pending = chunks - 1;
  std::exception_ptr error;
  for (int64_t c = 1; c < chunks; ++c) {
    int64_t b = c * per, e = std::min(n, b + per);
    pool().submit([&, b, e] {
      std::exception_ptr err;
      try {
        if (b < e) fn(ctx, b, e);
      } catch (...) {
        err = std::current_exception();
      }
      std::lock_guard lock(m);
      if (err && !error) error = err;
      if (--pending == 0) cv.notify_one();
    });
  }
  std::exception_ptr mine;
  try {
    fn(ctx, 0, std::min(n, per));
  } catch (...) {
    mine = std::current_exception();
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return pending == 0; });
  if (mine) std::rethrow_exception(mine);
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

}  // namespace tensor::cpu
