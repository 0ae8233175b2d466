// Wav2Vec2 transcription at the configuration's default sizes with random float32 weights: seven
// convolutions of 512 channels, a 768-wide post-norm transformer of 12 layers with 12 heads and
// a 128-wide positional convolution in 16 groups, 32 classes. Run with TENSOR_NUM_THREADS=2.
// Counters: the real-time factor (compute seconds per second of audio) and peak memory.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS): 94 M weights (0.38 GB, 19 ms) and 148 GFLOP
// for 10 s, 49 of them in the convolution stack: 0.084; 1.17 TFLOP for 60 s: 0.11. All
// compute-bound. Goal: each factor within 2.5 times its limit. Measured on the shared machine:
// 0.107 to 0.137 at 10 s (1.3 to 1.6 times the limit, peak 0.65 GB) and 0.136 to 0.188 at 60 s
// (1.2 to 1.7 times, 2.0 GB); bench/corvane_wav2vec2_peer.py, the plain-torch reference on 2
// threads, 0.29 and 1.19.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Model.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::Wav2Vec2CTCModel;
using tensor::Array;

Wav2Vec2CTCModel& model() {
  static std::shared_ptr<Wav2Vec2CTCModel> m = [] {
    const auto config = corvane::Wav2Vec2STTConfig::decode(nlohmann::json::object());
    auto w = tensor::nn::make<Wav2Vec2CTCModel>(config, corvane::Wav2Vec2Vocabulary{},
                                                corvane::Wav2Vec2Vocabularies{});
    w->train(false);
    std::vector<Array> weights;
    for (const auto& [name, array] : w->parameters()) weights.push_back(array);
    tensor::eval(weights);
    // The first pass pays one-off costs that would land on whichever run comes first.
    w->generate(tensor::zeros({16000}), w->defaultGenerationParameters());
    return w;
  }();
  return *m;
}

void transcribe(benchmark::State& state, double seconds) {
  Wav2Vec2CTCModel& m = model();
  tensor::random::seed(1);
  const Array audio = tensor::random::normal({static_cast<int>(seconds * 16000)}) * Array(0.1f);
  tensor::eval({audio});
  const auto p = m.defaultGenerationParameters();
  tensor::reset_peak_memory();
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = m.generate(audio, p);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out);
  }
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void Wav2Vec2Transcribe10s(benchmark::State& state) {
  transcribe(state, 10);
}
void Wav2Vec2Transcribe60s(benchmark::State& state) {
  transcribe(state, 60);
}

}  // namespace

BENCHMARK(Wav2Vec2Transcribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(Wav2Vec2Transcribe60s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
