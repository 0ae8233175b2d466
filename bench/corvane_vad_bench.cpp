// The voice-activity, turn and diarization models at their published shapes with random
// weights: the real-time factor (compute seconds per second of audio) of each, run with
// TENSOR_NUM_THREADS=1 and =2 (2 by default).
//
// Memory-bound limits at 20 GB/s: Silero reads 1.24 MB of weights per 32 ms chunk, about
// 0.06 ms (goal: a real-time factor of at most 0.05 on 2 threads); FSMN reads 1.7 MB once per
// batched pass; Smart Turn 32 MB per decision, about 1.6 ms; Sortformer 494 MB per forward in
// float32 (247 MB in bfloat16), and about 25 ms per 2 s streaming chunk.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "CorvaneVAD/FSMN/FSMNVAD.h"
#include "CorvaneVAD/Silero/SileroVAD.h"
#include "CorvaneVAD/Silero/SpeechSegmentation.h"
#include "CorvaneVAD/SmartTurn/SmartTurnModel.h"
#include "CorvaneVAD/Sortformer/SortformerModel.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

template <class Model>
void randomise(Model& model, tensor::Dtype dtype = tensor::Dtype::Float32, float scale = 0.05f) {
  std::map<std::string, Array> weights;
  auto key = tensor::random::key(11);
  for (const auto& [name, value] : model.parameters()) {
    auto [next, sub] = tensor::random::split(key);
    key = next;
    const bool variance = name.find("running_var") != std::string::npos;
    Array w = variance ? tensor::ones(value.shape())
                       : tensor::random::normal(value.shape(), tensor::Dtype::Float32, 0.0f, scale, sub);
    weights.emplace(name, tensor::astype(w, dtype));
  }
  model.update(weights, tensor::nn::Verify::All);
  model.train(false);
}

Array speechLike(int samples, std::uint64_t seed) {
  return tensor::random::normal({samples}, tensor::Dtype::Float32, 0.0f, 0.1f, tensor::random::key(seed));
}

// Runs `call` once per iteration; counters: rtf, wall seconds per second of audio, and cpu_rtf,
// the process's CPU seconds (every thread) per second of audio.
template <class F>
void timed(benchmark::State& state, double audioSeconds, F&& call) {
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    call();
    cpu += static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rtf"] = wall / n / audioSeconds;
  state.counters["cpu_rtf"] = cpu / n / audioSeconds;
  state.counters["threads"] = tensor::cpu_thread_count();
}

corvane::SileroVAD& silero() {
  static auto* model = [] {
    auto* m = new corvane::SileroVAD();
    randomise(*m);
    return m;
  }();
  return *model;
}

void SileroPredictProba60s(benchmark::State& state) {
  const Array audio = speechLike(60 * 16000, 1);
  timed(state, 60.0, [&] { benchmark::DoNotOptimize(silero().predictProba(audio, 16000)); });
}

void SileroFeed(benchmark::State& state) {
  const Array chunk = speechLike(512, 2);
  auto step = silero().feed(chunk, std::nullopt, 16000);
  timed(state, 0.032, [&] {
    step = silero().feed(chunk, step.second, 16000);
    benchmark::DoNotOptimize(step.first);
  });
}

void SegmentSpeech10min(benchmark::State& state) {
  const Array audio = speechLike(600 * 16000, 3);
  const corvane::SpeechSegmentConfig config{0.5f, 250, 100, 30, 0.5f, 30.0f};
  timed(state, 600.0, [&] { benchmark::DoNotOptimize(corvane::segmentSpeech(audio, 16000, silero(), config)); });
}

void FSMNDetect60s(benchmark::State& state) {
  static auto* model = [] {
    auto* m = new corvane::FSMNVAD();
    randomise(*m);
    return m;
  }();
  const Array audio = speechLike(60 * 16000, 4);
  timed(state, 60.0, [&] { benchmark::DoNotOptimize(model->detect(audio, 16000)); });
}

void SmartTurnPredict(benchmark::State& state) {
  static auto* model = [] {
    auto* m = new corvane::SmartTurnModel();
    randomise(*m);
    return m;
  }();
  const Array audio = speechLike(8 * 16000, 5);
  timed(state, 8.0, [&] { benchmark::DoNotOptimize(model->predictEndpoint(audio)); });
}

corvane::SortformerModel& sortformer(tensor::Dtype dtype) {
  static std::map<tensor::Dtype, std::shared_ptr<corvane::SortformerModel>> models;
  auto& slot = models[dtype];
  if (!slot) {
    slot = std::make_shared<corvane::SortformerModel>();
    randomise(*slot, dtype, 0.02f);
  }
  return *slot;
}

void SortformerOffline60s(benchmark::State& state, tensor::Dtype dtype) {
  auto& model = sortformer(dtype);
  const Array audio = speechLike(60 * 16000, 6);
  timed(state, 60.0, [&] { benchmark::DoNotOptimize(model.diarize(audio, 16000, 0.5f, 0.0f, 0.0f, false)); });
}

void SortformerStream120s(benchmark::State& state) {
  auto& model = sortformer(tensor::Dtype::Float32);
  const Array audio = speechLike(120 * 16000, 7);
  timed(state, 120.0, [&] {
    auto stream = model.generateStream(audio, 16000, 2.0f, 0.5f, 0.0f, 0.0f, 188, 188);
    while (auto next = stream.next().get()) benchmark::DoNotOptimize(next);
  });
}

BENCHMARK(SileroPredictProba60s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SileroFeed)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(SegmentSpeech10min)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FSMNDetect60s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SmartTurnPredict)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(SortformerOffline60s, float32, tensor::Dtype::Float32)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(SortformerOffline60s, bfloat16, tensor::Dtype::BFloat16)
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(SortformerStream120s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  setenv("TENSOR_NUM_THREADS", "2", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
