// LASR transcription at the configuration's default sizes with random float32 weights: 128
// log-mel bins, a subsampling of 256 channels (kernel 5, stride 2 twice), 17 blocks 512 wide
// with 8 heads, feed-forward 2048 and convolution kernel 32, and a 512-piece CTC head.
// Run with TENSOR_NUM_THREADS=2. Counters: the real-time factor (compute seconds per second of
// audio) and peak memory.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS): 105 M weights, 0.42 GB, read in 21 ms; the
// work is compute-bound, 55 GFLOP for 10 s (247 encoder frames per 1000 feature frames) and 397
// GFLOP for 60 s, so the limits are 0.031 and 0.038. Goal: each factor within 2.5 times its
// limit.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "CorvaneSTT/Lasr/LasrCTCModel.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::LasrCTCModel;
using tensor::Array;

// Draws the deferred random weights now, outside the timed runs.
void drawWeights(const tensor::nn::Module& module) {
  std::vector<Array> weights;
  for (const auto& [name, array] : module.parameters()) weights.push_back(array);
  tensor::eval(weights);
}

LasrCTCModel& lasr() {
  static std::shared_ptr<LasrCTCModel> model = [] {
    const auto config = corvane::LasrCTCConfig::decode(nlohmann::json::object());
    auto m = tensor::nn::make<LasrCTCModel>(config, std::nullopt);
    m->train(false);
    drawWeights(*m);
    // The first pass after the weights are drawn pays one-off costs, which would land on
    // whichever run comes first.
    m->generate(tensor::zeros({16000}), m->defaultGenerationParameters());
    return m;
  }();
  return *model;
}

Array noise(double seconds) {
  tensor::random::seed(1);
  const Array audio = tensor::random::normal({static_cast<int>(seconds * 16000)}) * Array(0.1f);
  tensor::eval({audio});
  return audio;
}

void transcribe(benchmark::State& state, double seconds) {
  LasrCTCModel& model = lasr();
  const Array audio = noise(seconds);
  const auto p = model.defaultGenerationParameters();
  tensor::reset_peak_memory();
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = model.generate(audio, p);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out);
  }
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void LasrTranscribe10s(benchmark::State& state) {
  transcribe(state, 10);
}
void LasrTranscribe60s(benchmark::State& state) {
  transcribe(state, 60);
}

}  // namespace

BENCHMARK(LasrTranscribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(LasrTranscribe60s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
