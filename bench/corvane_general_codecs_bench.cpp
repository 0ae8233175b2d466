// Encodec, SNAC, Fish S1 DAC and Vocos at release shapes with random float32 weights: 10 s of
// audio encoded and decoded whole, and one SNAC frame. Run once with TENSOR_NUM_THREADS=1 and
// once with 2. Counters: rtf, compute seconds per audio second; memory_bound_rtf, the weights
// read per call at 20 GB/s per audio second (the floor when every weight is read once).

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "CorvaneCodecs/Encodec/Encodec.h"
#include "CorvaneCodecs/FishS1DAC/FishS1DAC.h"
#include "CorvaneCodecs/SNAC/Layers.h"
#include "CorvaneCodecs/Vocos/Vocos.h"
#include "SNACBenchSupport.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

void randomize(tensor::nn::Module& model, uint64_t seed) {
  std::map<std::string, Array> weights;
  auto key = tensor::random::key(seed);
  for (const auto& [name, value] : model.parameters()) {
    auto [next, sub] = tensor::random::split(key);
    key = next;
    weights.emplace(name, tensor::random::normal(value.shape(), tensor::Dtype::Float32, 0.0f, 0.02f, sub));
  }
  model.update(weights, tensor::nn::Verify::All);
  model.train(false);
}

double weightBytes(const std::vector<const tensor::nn::Module*>& parts) {
  double bytes = 0;
  for (const auto* m : parts) {
    for (const auto& [name, a] : m->parameters()) bytes += static_cast<double>(a.nbytes());
  }
  return bytes;
}

template <class F>
void run(benchmark::State& state, double audioSeconds, double bytes, F&& call) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = call();
    tensor::eval(std::vector<Array>{});
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / audioSeconds;
  state.counters["memory_bound_rtf"] = bytes / 20e9 / audioSeconds;
  state.counters["threads"] = tensor::cpu_thread_count();
}

std::shared_ptr<corvane::Encodec> encodec() {
  static auto model = [] {
    auto m = std::make_shared<corvane::Encodec>(corvane::EncodecConfig{});
    randomize(*m, 1);
    return m;
  }();
  return model;
}

void EncodecEncode10s(benchmark::State& state) {
  auto m = encodec();
  const Array audio = tensor::random::normal({1, 240000, 1}, tensor::Dtype::Float32, 0.0f, 0.1f);
  run(state, 10.0, weightBytes({m->encoder.get(), m->quantizer.get()}),
      [&] { return m->encode(audio, std::nullopt, 6.0f).first; });
}

void EncodecDecode10s(benchmark::State& state) {
  auto m = encodec();
  const Array codes = tensor::random::randint(Array(0), Array(1024), {1, 1, 8, 750}, tensor::Dtype::Int32);
  run(state, 10.0, weightBytes({m->decoder.get()}) + 8 * 1024 * 128 * 4.0,
      [&] { return m->decode(codes, {std::nullopt}); });
}

std::shared_ptr<corvane::snac::SNAC> snac() {
  static auto model = [] {
    auto m = std::make_shared<corvane::snac::SNAC>(corvane::bench::snac24kConfig());
    randomize(*m, 2);
    return m;
  }();
  return model;
}

std::vector<Array> snacCodes(int latentFrames) {
  return {tensor::random::randint(Array(0), Array(4096), {1, latentFrames / 4}, tensor::Dtype::Int32),
          tensor::random::randint(Array(0), Array(4096), {1, latentFrames / 2}, tensor::Dtype::Int32),
          tensor::random::randint(Array(0), Array(4096), {1, latentFrames}, tensor::Dtype::Int32)};
}

void SNACEncode10s(benchmark::State& state) {
  auto m = snac();
  const Array audio = tensor::random::normal({1, 1, 240000}, tensor::Dtype::Float32, 0.0f, 0.1f);
  run(state, 10.0, weightBytes({m->encoder.get(), m->quantizer.get()}), [&] { return m->encode(audio).back(); });
}

void SNACDecode10s(benchmark::State& state) {
  auto m = snac();
  const auto codes = snacCodes(472);
  run(state, 472 * 512 / 24000.0, weightBytes({m->quantizer.get(), m->decoder.get()}), [&] { return m->decode(codes); });
}

void SNACDecodeFrame(benchmark::State& state) {
  auto m = snac();
  const auto codes = snacCodes(4);  // 1 + 2 + 4 codes
  run(state, 4 * 512 / 24000.0, weightBytes({m->quantizer.get(), m->decoder.get()}), [&] { return m->decode(codes); });
}

std::shared_ptr<corvane::FishS1DAC> fish() {
  static auto model = [] {
    auto m = corvane::buildFishS1DAC(corvane::FishS1DACBuildConfig{});
    randomize(*m, 3);
    return m;
  }();
  return model;
}

void FishS1Encode10s(benchmark::State& state) {
  auto m = fish();
  const Array audio = tensor::random::normal({1, 1, 441000}, tensor::Dtype::Float32, 0.0f, 0.1f);
  run(state, 10.0, weightBytes({m->encoder.get(), m->quantizer.get()}), [&] { return m->encode(audio).first; });
}

void FishS1Decode10s(benchmark::State& state) {
  auto m = fish();
  Array codes = tensor::concatenate(
      {tensor::random::randint(Array(0), Array(4096), {1, 1, 216}, tensor::Dtype::Int32),
       tensor::random::randint(Array(0), Array(1024), {1, 9, 216}, tensor::Dtype::Int32)},
      1);
  const Array lengths = Array(std::vector<int32_t>{216});
  run(state, 216 * 2048 / 44100.0, weightBytes({m->quantizer->postModule.get(), m->decoder.get()}),
      [&] { return m->decode(codes, lengths).first; });
}

void FishS1DecodeZQ10s(benchmark::State& state) {
  auto m = fish();
  const Array zq = tensor::random::normal({1, 1024, 216}, tensor::Dtype::Float32, 0.0f, 0.1f);
  run(state, 216 * 2048 / 44100.0, weightBytes({m->quantizer->postModule.get(), m->decoder.get()}),
      [&] { return m->decodeZQ(zq); });
}

void VocosDecode10s(benchmark::State& state) {
  static auto vocos = [] {
    auto v = std::make_shared<corvane::vocos::Vocos>(
        std::make_shared<corvane::vocos::VocosBackbone>(128, 512, 1536, 8, std::nullopt, std::nullopt, true, 7, 7),
        std::make_shared<corvane::vocos::ISTFTHead>(512, 1280, 320));
    randomize(*v, 4);
    return v;
  }();
  const Array features = tensor::random::normal({1, 750, 128}, tensor::Dtype::Float32, 0.0f, 1.0f);
  run(state, 750 * 320 / 24000.0, weightBytes({vocos.get()}), [&] { return vocos->decode(features); });
}

BENCHMARK(EncodecEncode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(EncodecDecode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SNACEncode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SNACDecode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SNACDecodeFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FishS1Encode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FishS1Decode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FishS1DecodeZQ10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(VocosDecode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
