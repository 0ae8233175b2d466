// The Higgs and MiMo audio tokenizers at their published sizes with random weights: 10 s of
// audio encoded and decoded, on 1 thread (a child run of this binary) and 2 threads. Counters:
// real_time_factor (compute seconds per audio second) and memory_bound_s, the weight bytes one
// call reads divided by 20 GB/s (the 2-core memory bandwidth). No goals: no application path
// waits on these models.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizer.h"
#include "CorvaneCodecs/MiMoAudioTokenizer/MiMoAudioTokenizer.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;
using tensor::Dtype;

constexpr double kAudioSeconds = 10.0;
constexpr double kBandwidth = 20e9;

double bytesOf(const tensor::nn::Module& m) {
  double total = 0;
  for (const auto& [name, value] : m.parameters()) total += static_cast<double>(value.nbytes());
  return total;
}

// Random weights in every parameter (the placeholders are drawn once, here), cast to `type`
// except where `keepFloat` says.
template <class Keep>
void randomize(tensor::nn::Module& m, Dtype type, Keep keepFloat) {
  std::map<std::string, Array> weights;
  for (const auto& [name, value] : m.parameters()) {
    Array w = tensor::contiguous(value);
    weights.emplace(name, keepFloat(name) ? w : tensor::astype(w, type));
  }
  m.update(weights, tensor::nn::Verify::All);
  m.train(false);
}

// Runs `call` once per iteration and sets the counters.
template <class Call>
void measure(benchmark::State& state, double weightBytes, Call call) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["threads"] = std::atoi(std::getenv("TENSOR_NUM_THREADS"));
  state.counters["real_time_factor"] = seconds / static_cast<double>(state.iterations()) / kAudioSeconds;
  state.counters["memory_bound_s"] = weightBytes / kBandwidth;
}

std::shared_ptr<corvane::HiggsAudioTokenizer> higgs() {
  static auto t = [] {
    corvane::HiggsAudioTokenizerConfig config;
    config.semanticModelConfig = corvane::HiggsAudioSemanticConfig();
    auto tokenizer = std::make_shared<corvane::HiggsAudioTokenizer>(config);
    randomize(*tokenizer, Dtype::Float32, [](const std::string&) { return true; });
    return tokenizer;
  }();
  return t;
}

void HiggsEncode10s(benchmark::State& state) {
  auto t = higgs();
  const Array wave = tensor::random::normal({1, 240000, 1}, Dtype::Float32, 0.0f, 0.1f, tensor::random::key(1));
  measure(state,
          bytesOf(*t->acousticEncoder) + bytesOf(*t->semanticModel) + bytesOf(*t->encoderSemantic) +
              bytesOf(*t->fc) + bytesOf(*t->quantizer),
          [&] { return t->encode(wave); });
}

void HiggsDecode10s(benchmark::State& state) {
  auto t = higgs();
  const Array codes = tensor::random::randint(Array(0), Array(1024), {1, 250, 8}, Dtype::Int32, tensor::random::key(2));
  measure(state, bytesOf(*t->quantizer) + bytesOf(*t->fc2) + bytesOf(*t->acousticDecoder),
          [&] { return t->decode(codes); });
}

void MiMoEncode10s(benchmark::State& state) {
  // As the recogniser loads it: bfloat16 weights, float32 codebooks, no decoder.
  static auto t = [] {
    auto tokenizer = std::make_shared<corvane::MiMoAudioTokenizer>(corvane::MiMoAudioTokenizerConfig(), false);
    randomize(*tokenizer, Dtype::BFloat16,
              [](const std::string& name) { return name.find(".quantizer.") != std::string::npos; });
    return tokenizer;
  }();
  const Array wave = tensor::random::normal({240000}, Dtype::Float32, 0.0f, 0.1f, tensor::random::key(3));
  measure(state, bytesOf(*t->encoder), [&] { return t->encode(wave, 24000, 8); });
}

void MiMoDecode10s(benchmark::State& state) {
  static auto t = [] {
    auto tokenizer = std::make_shared<corvane::MiMoAudioTokenizer>(corvane::MiMoAudioTokenizerConfig(), true);
    randomize(*tokenizer->decoder, Dtype::Float32, [](const std::string&) { return true; });
    randomize(*tokenizer->encoder->quantizer, Dtype::Float32, [](const std::string&) { return true; });
    return tokenizer;
  }();
  const Array codes = tensor::random::randint(Array(0), Array(128), {20, 250}, Dtype::Int32, tensor::random::key(4));
  measure(state, bytesOf(*t->decoder) + bytesOf(*t->encoder->quantizer), [&] { return t->decode(codes, 250); });
}

BENCHMARK(HiggsEncode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(HiggsDecode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(MiMoEncode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(MiMoDecode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The parent runs on 2 threads after a child of itself has run the same on 1.
  if (!std::getenv("TENSOR_NUM_THREADS")) {
    std::string command = "TENSOR_NUM_THREADS=1 '" + std::string(argv[0]) + "'";
    for (int i = 1; i < argc; ++i) command += " '" + std::string(argv[i]) + "'";
    if (std::system(command.c_str()) != 0) return 1;
    setenv("TENSOR_NUM_THREADS", "2", 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
