// The convolutions of the Vocoder and Conv1d workloads one at a time, as FLOP rates, and the
// element-wise passes between them: where a vocoder's time goes.

#include <benchmark/benchmark.h>

#include "Tensor/Conv.h"
#include "Tensor/NN/NN.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using namespace tensor;

Array uniform(Shape shape, float scale = 1.0f) {
  return random::uniform(Array(-scale), Array(scale), std::move(shape));
}

void flops(benchmark::State& state, double per_call) {
  state.counters["GFLOPs"] =
      benchmark::Counter(per_call, benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::kIs1000);
}

// Dense 1-D convolution, channels last, "same" padding: args length, channels in, channels out,
// kernel, dilation.
void Conv(benchmark::State& state) {
  const int L = static_cast<int>(state.range(0)), C = static_cast<int>(state.range(1));
  const int O = static_cast<int>(state.range(2)), K = static_cast<int>(state.range(3));
  const int d = static_cast<int>(state.range(4));
  random::seed(1);
  Array x = uniform({1, L, C});
  Array w = uniform({O, K, C}, 0.1f);
  const int pad = d * (K - 1) / 2;
  for (auto _ : state) benchmark::DoNotOptimize(conv1d(x, w, 1, pad, d));
  flops(state, 2.0 * L * C * O * K);
}
BENCHMARK(Conv)
    ->Args({16000, 64, 64, 7, 1})
    ->Args({16384, 128, 128, 3, 1})
    ->Args({16384, 128, 128, 3, 3})
    ->Args({16384, 128, 128, 3, 5})
    ->Args({512, 128, 128, 3, 5})
    ->Args({16384, 128, 128, 7, 1})
    // Every tap count of the minimal-filtering path at one size.
    ->Args({16384, 128, 128, 2, 1})
    ->Args({16384, 128, 128, 4, 1})
    ->Args({16384, 128, 128, 5, 1})
    ->Args({16384, 128, 128, 6, 1})
    ->Args({16000, 64, 64, 3, 1})
    ->Args({16000, 256, 256, 3, 1})
    ->Args({64, 80, 128, 7, 1})
    ->Args({16384, 128, 1, 7, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Transposed convolution of an upsampling stage: args input length, channels, stride (kernel
// twice the stride).
void ConvTransposed(benchmark::State& state) {
  const int L = static_cast<int>(state.range(0)), C = static_cast<int>(state.range(1));
  const int s = static_cast<int>(state.range(2));
  random::seed(2);
  Array x = uniform({1, L, C});
  Array w = uniform({C, 2 * s, C}, 0.1f);
  for (auto _ : state) benchmark::DoNotOptimize(conv_transpose1d(x, w, s, s / 2));
  flops(state, 2.0 * L * C * C * 2 * s);
}
BENCHMARK(ConvTransposed)
    ->Args({64, 128, 8})
    ->Args({512, 128, 8})
    ->Args({4096, 128, 2})
    ->Args({8192, 128, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The convolutions whole codecs and encoders spend their time in, channels last; bench/peers.py
// --conv times the same shapes in PyTorch. Depthwise, "same" padding: args length, channels,
// kernel, dilation.
void ConvDepthwise(benchmark::State& state) {
  const int L = static_cast<int>(state.range(0)), C = static_cast<int>(state.range(1));
  const int K = static_cast<int>(state.range(2)), d = static_cast<int>(state.range(3));
  random::seed(5);
  Array x = uniform({1, L, C});
  Array w = uniform({C, K, 1}, 0.3f);
  for (auto _ : state) benchmark::DoNotOptimize(conv1d(x, w, 1, d * (K - 1) / 2, d, C));
  flops(state, 2.0 * L * C * K);
}
BENCHMARK(ConvDepthwise)
    ->Args({16000, 512, 7, 1})
    ->Args({16000, 1024, 7, 1})
    ->Args({16000, 512, 7, 9})
    ->Args({4000, 768, 3, 1})
    ->Args({1000, 1024, 31, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Grouped, as many channels out as in, padding K/2: args length, channels, kernel, groups.
void ConvGrouped(benchmark::State& state) {
  const int L = static_cast<int>(state.range(0)), C = static_cast<int>(state.range(1));
  const int K = static_cast<int>(state.range(2)), G = static_cast<int>(state.range(3));
  random::seed(6);
  Array x = uniform({1, L, C});
  Array w = uniform({C, K, C / G}, 0.05f);
  for (auto _ : state) benchmark::DoNotOptimize(conv1d(x, w, 1, K / 2, 1, G));
  flops(state, 2.0 * L * C * (C / G) * K);
}
BENCHMARK(ConvGrouped)
    ->Args({500, 1024, 128, 16})
    ->Args({500, 768, 128, 16})
    ->Args({4000, 512, 7, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Dense, strided or with long kernels, padding (K − stride) / 2: args length, channels in,
// channels out, kernel, stride.
void ConvStrided(benchmark::State& state) {
  const int L = static_cast<int>(state.range(0)), C = static_cast<int>(state.range(1));
  const int O = static_cast<int>(state.range(2)), K = static_cast<int>(state.range(3));
  const int s = static_cast<int>(state.range(4));
  random::seed(7);
  Array x = uniform({1, L, C});
  Array w = uniform({O, K, C}, 0.05f);
  const int pad = (K - s) / 2;
  const int Lo = (L + 2 * pad - K) / s + 1;
  for (auto _ : state) benchmark::DoNotOptimize(conv1d(x, w, s, pad));
  flops(state, 2.0 * Lo * C * O * K);
}
BENCHMARK(ConvStrided)
    ->Args({160000, 1, 512, 10, 5})
    ->Args({32000, 512, 512, 3, 2})
    ->Args({16000, 64, 128, 4, 2})
    ->Args({4000, 256, 512, 16, 8})
    ->Args({16000, 1, 64, 7, 1})
    ->Args({16000, 64, 1, 7, 1})
    ->Args({2000, 256, 256, 15, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Grouped transposed, kernel twice the stride, no padding: args input length, channels (in and
// out), stride, groups.
void ConvTransposedGrouped(benchmark::State& state) {
  const int L = static_cast<int>(state.range(0)), C = static_cast<int>(state.range(1));
  const int s = static_cast<int>(state.range(2)), G = static_cast<int>(state.range(3));
  random::seed(8);
  Array x = uniform({1, L, C});
  Array w = uniform({C, 2 * s, C / G}, 0.1f);
  for (auto _ : state) benchmark::DoNotOptimize(conv_transpose1d(x, w, s, 0, 1, 0, G));
  flops(state, 2.0 * L * C * (C / G) * 2 * s);
}
BENCHMARK(ConvTransposedGrouped)
    ->Args({4000, 512, 2, 512})
    ->Args({2000, 512, 4, 8})
    ->Args({1000, 1024, 8, 1024})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The element-wise passes around each residual convolution at the last stage's size.
void LeakyRelu(benchmark::State& state) {
  random::seed(3);
  Array x = uniform({1, 16384, 128});
  for (auto _ : state) benchmark::DoNotOptimize(nn::leaky_relu(x, 0.1f));
  state.SetBytesProcessed(state.iterations() * x.nbytes() * 2);
}
BENCHMARK(LeakyRelu)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ResidualAdd(benchmark::State& state) {
  random::seed(4);
  Array x = uniform({1, 16384, 128}), y = uniform({1, 16384, 128});
  for (auto _ : state) benchmark::DoNotOptimize(x + y);
  state.SetBytesProcessed(state.iterations() * x.nbytes() * 3);
}
BENCHMARK(ResidualAdd)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
