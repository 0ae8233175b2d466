#pragma once

// Splits large loops across a small pool of worker threads. Each chunk gets [begin, end) and
// runs on its own thread; an exception on a worker is rethrown on the caller.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace tensor::cpu {

/// Loops shorter than this run on the calling thread.
inline constexpr int64_t kParallelGrain = 1 << 16;

int thread_count();

namespace detail {
using ChunkFn = void (*)(void* ctx, int64_t begin, int64_t end);
void run_chunks(int64_t n, int64_t grain, ChunkFn fn, void* ctx);
}  // namespace detail

/// Calls f(begin, end) over chunks covering [0, n), in parallel when n is large.
template <typename F>
void parallel_for(int64_t n, F&& f, int64_t grain = kParallelGrain) {
  if (n < 2 * grain || thread_count() <= 1) {
    if (n > 0) f(int64_t{0}, n);
    return;
  }
  detail::run_chunks(
      n, grain,
      [](void* ctx, int64_t b, int64_t e) { (*static_cast<std::remove_reference_t<F>*>(ctx))(b, e); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

/// Calls f(begin, end) over runs covering [0, n) that every thread takes from a shared cursor,
/// each run a share of what is left, rounded up to a multiple of `align` and at least `least`:
/// long runs first, so that a thread walks long contiguous pieces, and short ones at the end,
/// so that the threads finish together. For loops of equal work the fixed chunks of
/// parallel_for would leave one thread waiting out the other's last chunk.
template <typename F>
void parallel_runs(int64_t n, int64_t least, F&& f, int64_t align = 1) {
  const int64_t threads = thread_count();
  if (n <= least || threads <= 1) {
    if (n > 0) f(int64_t{0}, n);
    return;
  }
  std::atomic<int64_t> next{0};
  parallel_for(
      threads,
      [&](int64_t, int64_t) {
        int64_t b = next.load(std::memory_order_relaxed), e;
        while (true) {
          do {
            if (b >= n) return;
            const int64_t share = ((n - b) / (2 * threads) + align - 1) / align * align;
            e = std::min(n, b + std::max(least, share));
          } while (!next.compare_exchange_weak(b, e, std::memory_order_relaxed));
          f(b, e);
          b = next.load(std::memory_order_relaxed);
        }
      },
      1);
}

}  // namespace tensor::cpu
