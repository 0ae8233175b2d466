// FireRedASR2 and Moonshine transcription at the configurations' default sizes with random
// float32 weights. FireRedASR2: a 16-layer conformer 1280 wide with 20 heads and kernel 33, a
// 16-layer decoder 1280 wide, 8667 pieces, beam 3. Moonshine: 288 wide, 6 + 6 layers of 8 heads,
// 32 768 pieces tied to the embedding. Neither output projection has a bias, so each model gets
// one through its final norm: one feature's gain is zeroed and its bias set to 1, and that
// feature's column of the output weights is 0 except for the end token's −50. The end token
// then never wins and every run decodes its whole budget: FireRedASR2 41 steps at 10 s and 121
// at 30 s (one 30 s piece, below the chunking threshold), Moonshine 40 and 120 tokens.
// Run with TENSOR_NUM_THREADS=2. Counters: the real-time factor (compute seconds per second of
// audio) and peak memory.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS). FireRedASR2: the encoder reads 2.83 GB (708 M
// weights, 142 ms) and costs 365 GFLOP for 10 s (2.07 s); a beam step reads 1.72 GB (442 M
// weights, 86 ms). With the cross-attention keys and values computed once per utterance and the
// earlier positions' self-attention keys and values kept with the beams, the steps cost 119 GFLOP
// and are memory-bound: limit 0.58 at 10 s and at 30 s (recomputing them, 3.6 TFLOP for the 41
// steps, 20 s). Moonshine (27 M weights): 415 encoder frames for 10 s, 8.7 GFLOP of encoder and
// 50 GFLOP of uncached decoding: limit 0.033 at 10 s and 0.089 at 30 s (0.021 and 0.035 with the
// cross-attention keys and values computed once). Goal: each factor within 2.5 times its limit,
// Moonshine's at most 0.1 at 10 s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "CorvaneSTT/FireRedASR2/FireRedASR2Model.h"
#include "CorvaneSTT/Moonshine/MoonshineModel.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::FireRedASR2Model;
using corvane::MoonshineModel;
using tensor::Array;

// The norm feature that carries the output bias.
constexpr int kBiasFeature = 0;

// Makes `norm`'s feature kBiasFeature a constant 1 and gives the end token's logit −50 through
// that feature's column of `output` ([vocabulary, width]).
void suppressEndToken(tensor::nn::LayerNorm& norm, Array& output, int64_t endToken) {
  const int64_t width = output.shape(1);
  std::vector<float> gain(static_cast<size_t>(width), 1.0f);
  std::vector<float> shift(static_cast<size_t>(width), 0.0f);
  gain[kBiasFeature] = 0.0f;
  shift[kBiasFeature] = 1.0f;
  norm.weight = Array(gain);
  norm.bias = Array(shift);
  std::vector<float> w = output.to_vector<float>();
  for (int64_t row = 0; row < output.shape(0); ++row)
    w[static_cast<size_t>(row * width + kBiasFeature)] = row == endToken ? -50.0f : 0.0f;
  output = Array(w, output.shape());
}

// Draws the deferred random weights now, outside the timed runs.
void drawWeights(const tensor::nn::Module& module) {
  std::vector<Array> weights;
  for (const auto& [name, array] : module.parameters()) weights.push_back(array);
  tensor::eval(weights);
}

FireRedASR2Model& fireRed() {
  static std::shared_ptr<FireRedASR2Model> model = [] {
    const auto config = corvane::FireRedASR2Config::decode(nlohmann::json::object());
    auto m = tensor::nn::make<FireRedASR2Model>(config);
    m->train(false);
    drawWeights(*m);
    suppressEndToken(*m->decoder->layerNormOut, m->decoder->tgtWordPrj->weight, config.eosID);
    // The first pass after the weights are drawn pays one-off costs of several seconds, which
    // would land on whichever run comes first.
    auto warm = m->defaultGenerationParameters();
    warm.maxTokens = 1;
    m->generate(tensor::zeros({16000}), warm);
    return m;
  }();
  return *model;
}

MoonshineModel& moonshine() {
  static std::shared_ptr<MoonshineModel> model = [] {
    const auto config = corvane::MoonshineConfig::decode(nlohmann::json::object());
    auto m = tensor::nn::make<MoonshineModel>(config, nullptr);
    // The release norm has no bias; one 288-wide add per token is all this one costs.
    const int width = static_cast<int>(config.hiddenSize);
    m->set_module("decoder.norm", tensor::nn::make<tensor::nn::LayerNorm>(
                                      width, 1e-5f, tensor::nn::LayerNorm::Affine::Yes,
                                      tensor::nn::LayerNorm::Bias::Yes));
    m->train(false);
    drawWeights(*m);
    // Tied: the embedding is the output projection, and no token fed back is the end token.
    suppressEndToken(*m->decoder->norm, m->decoder->embedTokens->weight, config.eosTokenId);
    auto warm = m->defaultGenerationParameters();
    warm.maxTokens = 1;
    m->generate(tensor::zeros({16000}), warm);
    return m;
  }();
  return *model;
}

Array noise(double seconds) {
  tensor::random::seed(1);
  const Array audio =
      tensor::random::normal({static_cast<int>(seconds * 16000)}) * Array(0.1f);
  tensor::eval({audio});
  return audio;
}

void transcribe(benchmark::State& state, corvane::STTGenerationModel& model, double seconds,
                int64_t tokens) {
  const Array audio = noise(seconds);
  auto p = model.defaultGenerationParameters();
  p.maxTokens = tokens;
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
  if (generated != tokens) state.SkipWithError("the run did not decode its whole budget");
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void FireRedASR2Transcribe10s(benchmark::State& state) {
  transcribe(state, fireRed(), 10, 41);
}
void FireRedASR2Transcribe30s(benchmark::State& state) {
  transcribe(state, fireRed(), 30, 121);
}
void MoonshineTranscribe10s(benchmark::State& state) {
  transcribe(state, moonshine(), 10, 40);
}
void MoonshineTranscribe30s(benchmark::State& state) {
  transcribe(state, moonshine(), 30, 120);
}

}  // namespace

BENCHMARK(FireRedASR2Transcribe10s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(FireRedASR2Transcribe30s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(MoonshineTranscribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(MoonshineTranscribe30s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
