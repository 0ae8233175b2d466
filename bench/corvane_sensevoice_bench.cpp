// SenseVoice transcription at the configuration's default sizes with random float32 weights:
// 560-value stacked frames, a SANM encoder of 1 + 49 + 20 layers 512 wide with 4 heads, 2048
// feed-forward units and an 11-tap FSMN kernel, a 25 055-class CTC head. One pass over the whole
// recording: 10 s give 167 stacked frames (plus the four queries), 60 s 1000.
// Run with TENSOR_NUM_THREADS=2. Counters: the real-time factor (compute seconds per second of
// audio) and peak memory.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS): 233 M weights, 0.93 GB read in 47 ms; the
// work is compute-bound, 84 GFLOP for 10 s and 613 GFLOP for 60 s (attention over all frames
// grows with their square): limits 0.048 and 0.058. Goal: each factor within 2.5 times its
// limit.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "CorvaneSTT/SenseVoice/SenseVoiceModel.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::SenseVoiceModel;
using tensor::Array;

// Draws the deferred random weights now, outside the timed runs.
void drawWeights(const tensor::nn::Module& module) {
  std::vector<Array> weights;
  for (const auto& [name, array] : module.parameters()) weights.push_back(array);
  tensor::eval(weights);
}

SenseVoiceModel& senseVoice() {
  static std::shared_ptr<SenseVoiceModel> model = [] {
    const auto config = corvane::SenseVoiceConfig::decode(nlohmann::json::object());
    auto m = tensor::nn::make<SenseVoiceModel>(config);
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
  SenseVoiceModel& model = senseVoice();
  const Array audio = noise(seconds);
  const auto p = model.defaultGenerationParameters();
  tensor::reset_peak_memory();
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = model.generate(audio, p);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed pass returns no segments.
    if (!out.segments) state.SkipWithError("recognition failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void SenseVoiceTranscribe10s(benchmark::State& state) {
  transcribe(state, 10);
}
void SenseVoiceTranscribe60s(benchmark::State& state) {
  transcribe(state, 60);
}

}  // namespace

BENCHMARK(SenseVoiceTranscribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(SenseVoiceTranscribe60s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
