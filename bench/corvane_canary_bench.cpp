// Canary transcription at the configuration's default sizes: a 32-layer encoder 1024 wide with 8
// heads, kernel 9, 256 subsampling channels, 128 mel bins, factor 8; an 8-layer decoder 1024 wide
// with 16 heads, inner 4096, 16 384 pieces. Random float32 weights; the output bias makes one
// ordinary piece win every step, so a run decodes exactly its token budget: 40 at 10 s, and two
// 30 s chunks of 100 at 60 s (the recording is silent at 30 s, so the cut lands there).
// Run with TENSOR_NUM_THREADS=2. Counters: the real-time factor (compute seconds per second of
// audio) and peak memory; CanaryEncoder10s times the encoder of 10 s alone.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS): the encoder reads 3.24 GB (810 M weights,
// 162 ms) and is compute-bound, 210 GFLOP for 10 s (1.19 s); a decoder step without a cache reads
// 671 MB (34 ms), and 10 s of steps cost 285 GFLOP (1.62 s) when each chunk's cross-attention keys
// and values are computed once, 454 GFLOP when every step recomputes them. Factor limits 0.30 at
// 10 s and 0.40 at 60 s. Goal: each factor within 2.5 times its limit.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "CorvaneSTT/Canary/CanaryModel.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::CanaryModel;
using tensor::Array;

// An ordinary piece of the fixture tokenizer, which every step picks.
constexpr int kWinner = 50;

CanaryModel& releaseModel() {
  static std::shared_ptr<CanaryModel> model = [] {
    const auto config = corvane::CanaryConfig::decode(nlohmann::json::object());
    // The test fixture's tokenizer, for the full prompt of the release model.
    auto tokenizer = corvane::CanaryTokenizer::fromModelDirectory(
        std::filesystem::path(CORVANE_CANARY_DATA), config);
    auto m = tensor::nn::make<CanaryModel>(config, tokenizer);
    std::vector<float> bias(static_cast<size_t>(config.vocabSize), 0.0f);
    bias[kWinner] = 50.0f;
    m->decoder->outputProjection->update(std::map<std::string, Array>{{"bias", Array(bias)}});
    m->train(false);
    // Draw the deferred random weights now, outside the timed runs.
    std::vector<Array> weights;
    for (const auto& [name, array] : m->parameters()) weights.push_back(array);
    tensor::eval(weights);
    // One short untimed transcription: the first pass after the weights are drawn pays
    // one-off costs of several seconds, which would land on whichever run comes first.
    auto warm = m->defaultGenerationParameters();
    warm.maxTokens = 1;
    m->generate(tensor::zeros({16000}), warm);
    return m;
  }();
  return *model;
}

void transcribe(benchmark::State& state, double seconds, int64_t tokensPerChunk, int chunks) {
  auto& model = releaseModel();
  const auto [prompt, eos] = model.promptAndEnd("en");
  if (eos == kWinner || std::find(prompt.begin(), prompt.end(), kWinner) != prompt.end()) {
    state.SkipWithError("the winning piece is a special token");
    return;
  }
  tensor::random::seed(1);
  const int samples = static_cast<int>(seconds * 16000);
  std::vector<float> x =
      (tensor::random::normal({samples}) * Array(0.1f)).to_vector<float>();
  // A 100 ms silence centred on every 30 s mark, where the chunker then cuts.
  for (int mark = 480000; mark < samples; mark += 480000)
    std::fill(x.begin() + (mark - 800), x.begin() + (mark + 800), 0.0f);
  const Array audio(x, {samples});
  auto p = model.defaultGenerationParameters();
  p.maxTokens = tokensPerChunk;
  tensor::reset_peak_memory();
  double compute = 0;
  int64_t generated = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = model.generate(audio, p);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    generated = out.generationTokens;
    benchmark::DoNotOptimize(out);
  }
  if (generated != tokensPerChunk * chunks)
    state.SkipWithError("the run did not decode its whole budget");
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// The encoder of a 10 s recording alone, so the token loop's share is the rest of a transcription.
void CanaryEncoder10s(benchmark::State& state) {
  auto& model = releaseModel();
  tensor::random::seed(1);
  const Array features = model.preprocessAudio(tensor::random::normal({160000}) * Array(0.1f));
  tensor::eval({features});
  for (auto _ : state) {
    const auto [hidden, lengths, mask] = model.encode(features);
    tensor::eval({hidden, mask});
  }
}

void CanaryTranscribe10s(benchmark::State& state) {
  transcribe(state, 10, 40, 1);
}
void CanaryTranscribe60s(benchmark::State& state) {
  transcribe(state, 60, 100, 2);
}

}  // namespace

BENCHMARK(CanaryEncoder10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(CanaryTranscribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(CanaryTranscribe60s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
