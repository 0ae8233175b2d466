// The machine's limits that bound the Tensor workloads: OpenBLAS's sgemm on a large square
// product, and the read bandwidth of every core together over buffers of a few sizes (one that
// fits the caches as the 4- and 8-bit 4096x4096 matrices do, and one far larger than them).

#include <benchmark/benchmark.h>
#include <cblas.h>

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

__attribute__((target("avx2"))) float sum_run(const float* p, int64_t n) {
  // Eight independent sums keep the loads, not the adds, the bottleneck.
  float acc[32] = {};
  for (int64_t i = 0; i + 32 <= n; i += 32) {
    for (int k = 0; k < 32; ++k) acc[k] += p[i + k];
  }
  float s = 0.0f;
  for (float v : acc) s += v;
  return s;
}

void ReadBandwidth(benchmark::State& state) {
  const int64_t bytes = state.range(0) << 20, n = bytes / 4;
  float* data = static_cast<float*>(std::aligned_alloc(64, static_cast<size_t>(bytes)));
  for (int64_t i = 0; i < n; ++i) data[i] = 1.0f;
  const int threads = tensor::cpu::thread_count();
  std::vector<float> partial(static_cast<size_t>(threads) * 16);
  for (auto _ : state) {
    tensor::cpu::parallel_for(
        threads,
        [&](int64_t t0, int64_t t1) {
          for (int64_t t = t0; t < t1; ++t) {
            const int64_t b = n / threads * t, e = t + 1 == threads ? n : n / threads * (t + 1);
            partial[static_cast<size_t>(t) * 16] = sum_run(data + b, e - b);
          }
        },
        1);
    benchmark::DoNotOptimize(partial.data());
  }
  state.counters["GBps"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate);
  std::free(data);
}
BENCHMARK(ReadBandwidth)->Arg(10)->Arg(18)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
