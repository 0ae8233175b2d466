#include "Tensor/backend/cpu/Parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <cblas.h>

namespace tensor::cpu {

namespace {

// Set on pool workers, and on a caller while it runs its share of a loop: loops nested in a
// chunk then run inline.
thread_local bool t_in_worker = false;

// One loop being run: the caller and every worker that joins take chunks from `next` until none
// is left. More chunks than threads, so a thread the system holds back delays only its own
// share.
struct Job {
  detail::ChunkFn fn;
  void* ctx;
  int64_t n, per, chunks;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  int users = 0;  // workers inside run(); guarded by the pool's mutex
  std::mutex error_mutex;
  std::exception_ptr error;

  void run() {
    while (true) {
      const int64_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      const int64_t b = c * per, e = std::min(n, b + per);
      try {
        if (b < e) fn(ctx, b, e);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
      }
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  }
};

class Pool {
 public:
  explicit Pool(int n) {
    // Products run on this pool too, one single-threaded BLAS call per chunk, so BLAS must not
    // start threads of its own.
    openblas_set_num_threads(1);
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
  }
  int size() const { return static_cast<int>(workers_.size()); }

  // False when another thread is using the pool; the caller then runs the loop itself.
  bool run(Job& job) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    {
      std::lock_guard lock(mutex_);
      current_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    t_in_worker = true;
    job.run();
    t_in_worker = false;
    std::unique_lock lock(mutex_);
    current_ = nullptr;  // late wakers see no job
    finished_.wait(lock, [&] { return job.users == 0; });
    return true;
  }

 private:
  void work() {
    t_in_worker = true;
    uint64_t seen = 0;
    while (true) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || (current_ && generation_ != seen); });
        if (stop_) return;
        seen = generation_;
        job = current_;
        ++job->users;
      }
      job->run();
      std::lock_guard lock(mutex_);
      if (--job->users == 0) finished_.notify_all();
    }
  }

  std::mutex busy_;  // one loop at a time
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  Job* current_ = nullptr;  // guarded by mutex_
  uint64_t generation_ = 0;  // guarded by mutex_
  bool stop_ = false;        // guarded by mutex_
  std::vector<std::thread> workers_;
};

// TENSOR_NUM_THREADS caps the team, so that a benchmark can be compared with peers held to the
// same count.
int team_size() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  if (const char* env = std::getenv("TENSOR_NUM_THREADS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) n = static_cast<int>(std::min<long>(v, n));
  }
  return std::clamp(n, 1, 8);
}

Pool& pool() {
  static Pool p(team_size() - 1);
  return p;
}

}  // namespace

int thread_count() { return t_in_worker ? 1 : pool().size() + 1; }

namespace detail {

void run_chunks(int64_t n, int64_t grain, ChunkFn fn, void* ctx) {
  const int threads = thread_count();
  const int64_t chunks = std::max<int64_t>(1, std::min<int64_t>(4 * threads, n / grain));
  Job job;
  job.fn = fn;
  job.ctx = ctx;
  job.n = n;
  job.per = (n + chunks - 1) / chunks;
  job.chunks = (n + job.per - 1) / job.per;
  if (threads <= 1 || !pool().run(job)) job.run();
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail

}  // namespace tensor::cpu
