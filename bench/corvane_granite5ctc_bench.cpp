// Granite Speech 5 CTC transcription at the configuration's default sizes with random float32
// weights: 16 conformer blocks 1024 wide with 8 heads of 128 in blocks of 128 rows, inner width
// 4096, kernel 7, the first two blocks halving the frame rate, 16 384 pieces. Run with
// TENSOR_NUM_THREADS=2. Counters: the real-time factor (compute seconds per second of audio) and
// peak memory.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS). 470 M weights (1.88 GB, 94 ms) against
// 145 GFLOP for 10 s (0.82 s): compute-bound, limit 0.083 at 10 s and at 60 s (the block-local
// attention grows linearly with the length). Goal: each factor within 2.5 times its limit.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCModel.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::GraniteSpeech5CTCModel;
using tensor::Array;

// Draws the deferred random weights now, outside the timed runs.
void drawWeights(const tensor::nn::Module& module) {
  std::vector<Array> weights;
  for (const auto& [name, array] : module.parameters()) weights.push_back(array);
  tensor::eval(weights);
}

GraniteSpeech5CTCModel& granite() {
  static std::shared_ptr<GraniteSpeech5CTCModel> model = [] {
    const auto config = corvane::GraniteSpeech5CTCConfig::decode(nlohmann::json::object());
    config.validate();
    auto m = tensor::nn::make<GraniteSpeech5CTCModel>(config);
    m->train(false);
    drawWeights(*m);
    // The first pass after the weights are drawn pays one-off costs.
    m->frameIds(tensor::zeros({16000}));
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

// The recognition road without the tokenizer (random weights have none): features, encoder,
// scores, best path.
void transcribe(benchmark::State& state, double seconds) {
  GraniteSpeech5CTCModel& model = granite();
  const Array audio = noise(seconds);
  tensor::reset_peak_memory();
  double compute = 0;
  size_t frames = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ids = model.frameIds(audio);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    frames = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  if (frames != static_cast<size_t>(seconds * 12.5)) state.SkipWithError("unexpected frame count");
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void GraniteSpeech5CTCTranscribe10s(benchmark::State& state) {
  transcribe(state, 10);
}
void GraniteSpeech5CTCTranscribe60s(benchmark::State& state) {
  transcribe(state, 60);
}

}  // namespace

BENCHMARK(GraniteSpeech5CTCTranscribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(GraniteSpeech5CTCTranscribe60s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
