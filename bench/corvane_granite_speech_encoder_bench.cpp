// Granite Speech's audio side at its default sizes with random float32 weights: the conformer
// encoder (1024 wide, 10 layers, 8 heads of 128, blocks of 200 frames) and the Q-Former projector
// (1024 wide, 2 layers) over 10 s (500 stacked frames), one conformer block under both values of
// the non-autoregressive flag, and one attention module over 20 minutes (60 000 frames).
// Run with TENSOR_NUM_THREADS=2. Counters: the real-time factor and peak memory.
//
// Limits (176 GFLOPS for 2 cores): the encoder and projector cost about 291 GFLOP for 10 s
// (1.65 s, a factor of 0.165); one block about 28 GFLOP (0.16 s). Without the flag the position
// scores are a broadcast product and sum rather than a matrix product, formed in cache-sized
// pieces so that neither the time nor the memory of the [heads, c, c, d] product dominates.

#include <benchmark/benchmark.h>

#include <chrono>

#include "CorvaneSTT/GraniteSpeech/GraniteSpeechEncoder.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechProjector.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::GraniteSpeechModelConfig;
using corvane::NonAutoregressive;
using tensor::Array;

constexpr double kFramesPerSecond = 50;  // stacked frames

const GraniteSpeechModelConfig& defaults() {
  static const GraniteSpeechModelConfig c;
  return c;
}

// Draws a module's deferred random weights outside the timed runs.
template <class M>
std::shared_ptr<M> drawn(std::shared_ptr<M> m) {
  m->train(false);
  std::vector<Array> weights;
  for (const auto& [name, array] : m->parameters()) weights.push_back(array);
  tensor::eval(weights);
  return m;
}

Array frames(int count, int width) {
  tensor::random::seed(1);
  return tensor::random::normal({1, count, width});
}

void report(benchmark::State& state, double compute, double seconds) {
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void GraniteSpeechEncoderProjector10s(benchmark::State& state) {
  static auto encoder =
      drawn(std::make_shared<corvane::GraniteSpeechCTCEncoder>(defaults().encoderConfig));
  static auto projector =
      drawn(std::make_shared<corvane::GraniteSpeechEncoderProjector>(defaults()));
  const Array features = frames(static_cast<int>(10 * kFramesPerSecond), 160);
  const auto run = [&] {
    tensor::eval({state.range(0) ? (*projector)((*encoder)(features)) : (*encoder)(features)});
  };
  // The first run also takes the process's first memory from the system.
  run();
  tensor::reset_peak_memory();
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run();
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, compute, 10);
}

void GraniteSpeechConformerBlock10s(benchmark::State& state) {
  const auto flag = state.range(0) ? NonAutoregressive::Yes : NonAutoregressive::No;
  auto block =
      drawn(std::make_shared<corvane::GraniteSpeechConformerBlock>(defaults().encoderConfig, flag));
  const Array dists = corvane::graniteSpeechAttentionDistances(200, 512);
  const Array x = frames(static_cast<int>(10 * kFramesPerSecond), 1024);
  tensor::eval({(*block)(x, dists)});
  tensor::reset_peak_memory();
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tensor::eval({(*block)(x, dists)});
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, compute, 10);
}

void GraniteSpeechAttention1200s(benchmark::State& state) {
  const auto flag = state.range(0) ? NonAutoregressive::Yes : NonAutoregressive::No;
  auto attention = drawn(
      std::make_shared<corvane::GraniteSpeechConformerAttention>(defaults().encoderConfig, flag));
  const Array dists = corvane::graniteSpeechAttentionDistances(200, 512);
  const Array x = frames(static_cast<int>(1200 * kFramesPerSecond), 1024);
  tensor::eval({x});
  tensor::reset_peak_memory();
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tensor::eval({(*attention)(x, dists)});
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, compute, 1200);
}

}  // namespace

// The encoder alone (arg 0), or the encoder and the projector (arg 1).
BENCHMARK(GraniteSpeechEncoderProjector10s)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"projector"})
    ->Unit(benchmark::kSecond)
    ->Iterations(2);
BENCHMARK(GraniteSpeechConformerBlock10s)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"flag"})
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
BENCHMARK(GraniteSpeechAttention1200s)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"flag"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK_MAIN();
