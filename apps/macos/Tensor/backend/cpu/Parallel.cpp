#include "Tensor/backend/cpu/Parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <cblas.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tensor::cpu {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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
    }
  }
};

// A decoding step runs hundreds of short loops back to back, so waking workers through the
// kernel for each one costs more than the loops. Workers therefore spin on `generation_` for a
// while after each loop and only then sleep on it; the caller runs chunks too and waits for the
// workers that joined by spinning on `active_`.
class Pool {
 public:
  explicit Pool(int n) {
    // Products run on this pool too, one single-threaded BLAS call per chunk, so BLAS must not
    // start threads of its own.
    openblas_set_num_threads(1);
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    stop_.store(true, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    generation_.notify_all();
    for (auto& w : workers_) w.join();
  }
  int size() const { return static_cast<int>(workers_.size()); }

  // False when another thread is using the pool; the caller then runs the loop itself.
  bool run(Job& job) {
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    current_.store(&job, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) generation_.notify_all();
    t_in_worker = true;
    job.run();
    t_in_worker = false;
    // Every chunk is taken. Retract the job, then wait for the workers that hold it: a worker
    // counts itself in `active_` before it reads `current_` (both sequentially consistent), so
    // either it sees the null or this loop sees its count.
    current_.store(nullptr, std::memory_order_seq_cst);
    while (active_.load(std::memory_order_seq_cst) != 0) cpu_relax();
    busy_.store(false, std::memory_order_release);
    return true;
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(300);

  void work() {
    t_in_worker = true;
    // From 0, the generation the pool was built with: a worker that starts only after the first
    // loop or the destructor's bump must still see that change, or it would wait for the next.
    uint32_t seen = 0;
    while (true) {
      const uint32_t g = wait_for_change(seen);
      if (stop_.load(std::memory_order_acquire)) return;
      seen = g;
      active_.fetch_add(1, std::memory_order_seq_cst);
      if (Job* job = current_.load(std::memory_order_seq_cst)) job->run();
      active_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  // Spins, then sleeps, until the generation differs from `seen`; returns the new one.
  uint32_t wait_for_change(uint32_t seen) {
    auto deadline = std::chrono::steady_clock::now() + kSpin;
    for (int i = 1;; ++i) {
      const uint32_t g = generation_.load(std::memory_order_acquire);
      if (g != seen) return g;
      cpu_relax();
      if ((i & 255) == 0) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::yield();  // let a descheduled caller run on a busy machine
      }
    }
    while (true) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      generation_.wait(seen, std::memory_order_seq_cst);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      const uint32_t g = generation_.load(std::memory_order_acquire);
      if (g != seen) return g;
    }
  }

  std::atomic<bool> busy_{false};  // one loop at a time
  std::atomic<Job*> current_{nullptr};
  std::atomic<uint32_t> generation_{0};  // 32 bits: waited on directly as a futex
  std::atomic<int> active_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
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
