// The machine's limits that bound the Tensor workloads: the float32 FMA peak of the threads,
// OpenBLAS's sgemm on a large square product, and the read bandwidth of every core together over buffers of a few sizes (one that
// fits the caches as the 4- and 8-bit 4096x4096 matrices do, and one far larger than them).

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Tensor/backend/cpu/Parallel.h"

namespace {

void SgemmPeak(benchmark::State& state) {
  const int n = 4096;
  std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), b(a), c(a.size());
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * n * n * n,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(SgemmPeak)->UseRealTime()->Unit(benchmark::kMillisecond);

// Twelve independent FMA chains per thread cover the latency of both FMA pipes, so this is
// the vector units' float32 peak with the pool's threads, the ceiling of any product.
__attribute__((target("avx512f"))) float fma_chains_avx512(int64_t steps) {
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(0.001f * static_cast<float>(i));
  const __m512 m = _mm512_set1_ps(0.9999f), c = _mm512_set1_ps(0.0001f);
  for (int64_t s = 0; s < steps; ++s) {
#pragma GCC unroll 12
    for (auto& v : a) v = _mm512_fmadd_ps(v, m, c);
  }
  for (int i = 1; i < 12; ++i) a[0] = _mm512_add_ps(a[0], a[i]);
  return _mm512_reduce_add_ps(a[0]);
}

__attribute__((target("avx2,fma"))) float fma_chains_avx2(int64_t steps) {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
  const __m256 m = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(0.0001f);
  for (int64_t s = 0; s < steps; ++s) {
#pragma GCC unroll 12
    for (auto& v : a) v = _mm256_fmadd_ps(v, m, c);
  }
  for (int i = 1; i < 12; ++i) a[0] = _mm256_add_ps(a[0], a[i]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, a[0]);
  return lanes[0];
}

void FmaPeak(benchmark::State& state) {
  const int threads = tensor::cpu::thread_count();
  const bool wide = __builtin_cpu_supports("avx512f");
  constexpr int64_t kSteps = 4 << 20;
  std::vector<float> sink(static_cast<size_t>(threads) * 16);
  for (auto _ : state) {
    tensor::cpu::parallel_for(
        threads,
        [&](int64_t t0, int64_t t1) {
          for (int64_t t = t0; t < t1; ++t) {
            sink[static_cast<size_t>(t) * 16] = wide ? fma_chains_avx512(kSteps) : fma_chains_avx2(kSteps);
          }
        },
        1);
    benchmark::DoNotOptimize(sink.data());
  }
  const double flops = 2.0 * 12 * (wide ? 16 : 8) * static_cast<double>(kSteps) * threads;
  state.counters["FMA_GFLOPS"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(FmaPeak)->UseRealTime()->Unit(benchmark::kMillisecond);

// Sums a 64-byte aligned run (a multiple of 64 floats) with independent accumulators, so that
// the loads, not the adds, bound the loop.
__attribute__((target("avx512f"))) float sum_run_avx512(const float* p, int64_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (int64_t i = 0; i < n; i += 64) {
    a0 = _mm512_add_ps(a0, _mm512_load_ps(p + i));
    a1 = _mm512_add_ps(a1, _mm512_load_ps(p + i + 16));
    a2 = _mm512_add_ps(a2, _mm512_load_ps(p + i + 32));
    a3 = _mm512_add_ps(a3, _mm512_load_ps(p + i + 48));
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
  float s = 0.0f;
  for (float v : lanes) s += v;
  return s;
}

__attribute__((target("avx2"))) float sum_run_avx2(const float* p, int64_t n) {
  __m256 a[8];
  for (auto& v : a) v = _mm256_setzero_ps();
  for (int64_t i = 0; i < n; i += 64) {
    for (int k = 0; k < 8; ++k) a[k] = _mm256_add_ps(a[k], _mm256_load_ps(p + i + 8 * k));
  }
  for (int k = 1; k < 8; ++k) a[0] = _mm256_add_ps(a[0], a[k]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, a[0]);
  float s = 0.0f;
  for (float v : lanes) s += v;
  return s;
}

// Every thread of the pool reads its own slice of a warm buffer: the buffer is written (and so
// paged in) by the same slices before timing, and small buffers are read several times a
// dispatch so that the pool's start-up does not count as reading time.
void ReadBandwidth(benchmark::State& state) {
  const int64_t bytes = state.range(0) << 20, n = bytes / 4;
  const int threads = tensor::cpu::thread_count();
  const int64_t passes = std::max<int64_t>(1, (int64_t{64} << 20) / bytes);
  // Slices of whole 64-float blocks.
  const int64_t blocks = n / 64;
  auto slice = [&](int64_t t, int64_t& b, int64_t& e) {
    b = blocks * t / threads * 64;
    e = blocks * (t + 1) / threads * 64;
  };
  auto* data = static_cast<float*>(std::aligned_alloc(64, static_cast<size_t>(bytes)));
  const bool wide = __builtin_cpu_supports("avx512f");
  std::vector<float> partial(static_cast<size_t>(threads) * 16);  // a cache line each
  auto run = [&](bool fill) {
    tensor::cpu::parallel_for(
        threads,
        [&](int64_t t0, int64_t t1) {
          for (int64_t t = t0; t < t1; ++t) {
            int64_t b, e;
            slice(t, b, e);
            if (fill) {
              std::fill(data + b, data + e, 1.0f);
              continue;
            }
            float s = 0.0f;
            for (int64_t p = 0; p < passes; ++p) {
              benchmark::ClobberMemory();  // every pass reads the buffer again
              s += wide ? sum_run_avx512(data + b, e - b) : sum_run_avx2(data + b, e - b);
            }
            partial[static_cast<size_t>(t) * 16] = s;
          }
        },
        1);
  };
  run(true);
  run(false);
  for (auto _ : state) {
    run(false);
    benchmark::DoNotOptimize(partial.data());
  }
  state.counters["GBps"] = benchmark::Counter(static_cast<double>(blocks * 64 * 4 * passes),
                                              benchmark::Counter::kIsIterationInvariantRate);
  std::free(data);
}
BENCHMARK(ReadBandwidth)->Arg(10)->Arg(18)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
