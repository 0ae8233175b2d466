// One-row products x[1, in] · W[out, in]ᵀ + bias, as a decoder step runs them through nn::Linear,
// reported as the rate at which the weights are read. NumPy's x @ W.T on the same shapes is the
// peer (bench/peers.py times DecoderStep as a whole).

#include <benchmark/benchmark.h>

#include <vector>

#include "Tensor/NN/Linear.h"
#include "Tensor/Tensor.h"

namespace {

using namespace tensor;

void OneRow(benchmark::State& state) {
  const int in = static_cast<int>(state.range(0)), out = static_cast<int>(state.range(1));
  random::seed(7);
  nn::Linear layer(in, out);
  Array x = random::uniform(Array(-1.0f), Array(1.0f), {1, in});
  for (auto _ : state) benchmark::DoNotOptimize(layer(x));
  state.counters["weight_GBps"] = benchmark::Counter(
      static_cast<double>(layer.weight.nbytes()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(OneRow)
    ->Args({1024, 1024})
    ->Args({1024, 4096})
    ->Args({4096, 1024})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The six products of one decoder layer in a row (48 MB of weights), so that successive calls do
// not find their weights in the cache the way a repeated single product does.
void OneRowLayers(benchmark::State& state) {
  random::seed(8);
  struct Layer {
    nn::Linear q{1024, 1024}, k{1024, 1024}, v{1024, 1024}, o{1024, 1024};
    nn::Linear fc1{1024, 4096}, fc2{4096, 1024};
  };
  std::vector<Layer> layers(8);
  Array x = random::uniform(Array(-1.0f), Array(1.0f), {1, 1024});
  auto pass = [&] {
    for (auto& l : layers) {
      benchmark::DoNotOptimize(l.q(x));
      benchmark::DoNotOptimize(l.k(x));
      benchmark::DoNotOptimize(l.v(x));
      benchmark::DoNotOptimize(l.o(x));
      benchmark::DoNotOptimize(l.fc2(l.fc1(x)));
    }
  };
  // The weights are drawn when first read: once before timing.
  pass();
  for (auto _ : state) pass();
  state.counters["weight_GBps"] = benchmark::Counter(
      8.0 * 12 * 1024 * 1024 * 4, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(OneRowLayers)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
