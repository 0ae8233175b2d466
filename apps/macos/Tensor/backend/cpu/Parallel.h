#pragma once

// Splits large loops across a small pool of worker threads. Each chunk gets [begin, end) and
// runs on its own thread; an exception on a worker is rethrown on the caller.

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

}  // namespace tensor::cpu
