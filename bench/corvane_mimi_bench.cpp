// The Mimi codec at its published size with 8 codebooks and random float16 weights, on two
// threads: 10 s of audio encoded and decoded whole, and one code frame of a stream decoded, each
// with its real-time factor (seconds of audio per second of compute).
//
// Limits: a streamed frame reads the decoder transformer and SEANet decoder, 40 M weights or
// 80 MB, 4 ms at 20 GB/s, for 80 ms of audio; 10 s encoded or decoded whole is about 55 GFLOP,
// 0.31 s at the 2-core peak of 176 GFLOPS. Goal: a streamed frame within 40 ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "CorvaneCodecs/Mimi/Mimi.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

std::shared_ptr<corvane::Mimi> randomMimi() {
  static std::shared_ptr<corvane::Mimi> mimi = [] {
    auto m = std::make_shared<corvane::Mimi>(corvane::MimiConfig::mimi_20240712(8));
    std::map<std::string, Array> weights;
    auto key = tensor::random::key(7);
    for (const auto& [name, value] : m->parameters()) {
      auto [next, sub] = tensor::random::split(key);
      key = next;
      const bool usage = name.find("cluster_usage") != std::string::npos;
      Array w =
          usage ? tensor::ones(value.shape())
                : tensor::random::normal(value.shape(), tensor::Dtype::Float32, 0.0f, 0.02f, sub);
      weights.emplace(name, tensor::astype(w, tensor::Dtype::Float16));
    }
    m->update(weights, tensor::nn::Verify::All);
    corvane::updateCodebooks(*m);
    m->train(false);
    return m;
  }();
  return mimi;
}

void realTime(benchmark::State& state, double audioSeconds) {
  state.counters["real_time_factor"] =
      benchmark::Counter(audioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void MimiEncode10s(benchmark::State& state) {
  auto mimi = randomMimi();
  Array wave = tensor::random::normal({1, 1, 240000}, tensor::Dtype::Float32, 0.0f, 0.1f,
                                      tensor::random::key(1));
  for (auto _ : state) benchmark::DoNotOptimize(mimi->encode(wave));
  realTime(state, 10.0);
}

void MimiDecode10s(benchmark::State& state) {
  auto mimi = randomMimi();
  Array codes = tensor::random::randint(Array(0), Array(2048), {1, 8, 125}, tensor::Dtype::Int32,
                                        tensor::random::key(2));
  for (auto _ : state) benchmark::DoNotOptimize(mimi->decode(codes));
  realTime(state, 10.0);
}

void MimiDecodeStep(benchmark::State& state) {
  auto mimi = randomMimi();
  Array frame = tensor::random::randint(Array(0), Array(2048), {1, 8, 1}, tensor::Dtype::Int32,
                                        tensor::random::key(3));
  mimi->resetState();
  int frames = 0;
  for (auto _ : state) {
    // Keep the stream within the attention window so every step costs the same.
    if (++frames % 200 == 0) mimi->resetState();
    benchmark::DoNotOptimize(mimi->decodeStep(frame));
  }
  realTime(state, 0.08);
}

BENCHMARK(MimiEncode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(MimiDecode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(MimiDecodeStep)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Two threads, the budget the limits above are stated for.
  setenv("TENSOR_NUM_THREADS", "2", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
