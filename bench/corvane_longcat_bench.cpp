// The LongCat voice at its default sizes (transformer 1536 wide with 24 blocks of 24 heads, text
// width 768, latent 64 at hop 2048; UMT5 768 wide with 12 layers and a 256,384-entry vocabulary;
// the VAE with 128 channels, multipliers [1, 2, 4, 8, 16] and strides [2, 4, 4, 8, 8]), random
// weights in float32 or bfloat16 (the second argument), 16 time points (15 Euler steps, each two
// transformer calls under CFG 4.0), on two threads (TENSOR_NUM_THREADS=2). The first argument is
// the estimated length: a text of 122 letters gives 10 s (117 frames), a longer one the 30 s cap
// (351 frames). Random weights come without a tokenizer: a unigram vocabulary of the texts' words
// gives each word one id, about as many as UMT5 gives English.
//
// LongCatSentence is `generateNow` (encoder, sampling, the whole decode) with the real-time
// factor (compute seconds per second of audio). LongCatStreamFirstAudio opens the stream with
// 2 s chunks and 0.5 s overlaps and times its first audio event: the whole sampling plus one
// chunk with its overlap. LongCatDecode is the VAE decoder alone. bench/longcat_peer.py times the
// same in plain torch.
//
// Limits (20 GB/s, the 184-191 GFLOP/s of OpenBLAS's sgemm on 2 threads here): 984 M
// transformer weights, 3.9 GB per call in float32, 30 calls: 5.9 s whatever the length (0.59 at
// 10 s, 0.20 at 30 s); the calls compute 7.0 TFLOP at 117 frames and 21.4 at 351, 38 s and
// 116 s (3.8 and 3.9); the VAE decoder about 59 GFLOP per second of audio (0.32).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "CorvaneTTS/LongCat/LongCatModel.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::LongCatModel;
using tensor::Array;

const char* kTenSeconds =
    "The mitochondria is the powerhouse of the cell, and today we will see why that matters for "
    "every living thing we study in class and at home every day.";
const char* kThirtySeconds =
    "The mitochondria is the powerhouse of the cell, and today we will see why that matters for "
    "every living thing we study in class. First we look at how the inner membrane folds into "
    "ridges, which gives the enzymes of respiration far more room to work. Then we follow one "
    "molecule of sugar from the moment it enters the cell until its energy is stored as a small "
    "charged carrier. Finally we compare plant and animal cells, and ask why muscles hold so many "
    "of these tiny engines.";

// A unigram vocabulary of "</s>" at 1, the letters, and each word of the texts as it is after
// the voice's cleaning, so that a word is one piece.
corvane::SentencePieceTokenizer wordTokenizer() {
  nlohmann::json vocab = nlohmann::json::array(
      {{"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0}, {"\xE2\x96\x81", -5.0}});
  for (char c = 'a'; c <= 'z'; ++c) vocab.push_back({std::string(1, c), -5.0});
  for (const char* c : {".", ","}) vocab.push_back({c, -5.0});
  std::set<std::string> words;
  for (const char* text : {kTenSeconds, kThirtySeconds}) {
    std::istringstream in(LongCatModel::normalizeText(text));
    for (std::string w; in >> w;) words.insert(w);
  }
  for (const auto& w : words) vocab.push_back({"\xE2\x96\x81" + w, -1.0});
  return corvane::SentencePieceTokenizer::fromTokenizerJSON(
      {{"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}}}});
}

std::shared_ptr<LongCatModel> voice(bool bfloat16) {
  return corvane::bench::hold<LongCatModel>(bfloat16 ? "bfloat16" : "float32", [bfloat16] {
    auto m = std::make_shared<LongCatModel>(corvane::LongCatConfiguration{}, wordTokenizer());
    m->train(false);
    if (bfloat16) corvane::bench::toBFloat16(*m);
    corvane::bench::drawWeights(*m);
    return m;
  });
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Arguments: estimated seconds (10 or 30), bfloat16 (0 or 1).
const char* textFor(const benchmark::State& state) {
  return state.range(0) == 10 ? kTenSeconds : kThirtySeconds;
}

void describe(benchmark::State& state, LongCatModel& m, const char* text) {
  const double estimate =
      LongCatModel::estimateDuration(LongCatModel::normalizeText(text), m.config.maxWavDuration);
  state.counters["estimate_s"] = estimate;
  state.counters["text_tokens"] = static_cast<double>(m.tokenize(m.normalizeText(text)).size());
}

void LongCatSentence(benchmark::State& state) {
  auto m = voice(state.range(1) != 0);
  const char* text = textFor(state);
  describe(state, *m, text);
  tensor::reset_peak_memory();
  double compute = 0;
  double samples = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array audio = m->generateNow(text, std::nullopt, std::nullopt, {});
    compute += since(start);
    samples = static_cast<double>(audio.size());
    if (!std::isfinite(tensor::sum(tensor::abs(audio)).item<float>()))
      state.SkipWithError("waveform not finite");
  }
  const double seconds = samples / m->sampleRate();
  state.counters["frames"] = samples / static_cast<double>(m->config.latentHop);
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void LongCatStreamFirstAudio(benchmark::State& state) {
  auto m = voice(state.range(1) != 0);
  const char* text = textFor(state);
  describe(state, *m, text);
  double first = 0;
  double firstSamples = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = m->generateStream(text, std::nullopt, std::nullopt, {});
    bool seen = false;
    try {
      while (auto event = stream.next().get()) {
        if (const Array* audio = event->audioSamples(); audio && !seen) {
          first += since(start);
          firstSamples = static_cast<double>(audio->size());
          seen = true;
          // The rest of the decode is not part of the wait.
          stream.cancel();
        }
      }
    } catch (const std::exception&) {
      if (!seen) throw;
    }
    if (!seen) state.SkipWithError("no audio");
  }
  state.counters["first_audio_s"] = first / static_cast<double>(state.iterations());
  state.counters["first_chunk_s"] = firstSamples / m->sampleRate();
}

// The VAE decoder alone over `frames` latent frames (23 are one 2 s stream chunk).
void LongCatDecode(benchmark::State& state) {
  auto m = voice(false);
  tensor::random::seed(2);
  const Array latent = tensor::random::normal({1, static_cast<int>(state.range(0)), 64});
  double compute = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array audio = m->decodeLatent(latent);
    tensor::eval({audio});
    compute += since(start);
    seconds = static_cast<double>(audio.size()) / m->sampleRate();
  }
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
}

}  // namespace

BENCHMARK(LongCatDecode)
    ->ArgName("frames")
    ->Arg(23)
    ->Arg(117)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
// Both lengths in both dtypes, one run each.
void settings(benchmark::internal::Benchmark* b) {
  b->ArgNames({"seconds", "bf16"})
      ->Args({10, 0})
      ->Args({30, 0})
      ->Args({10, 1})
      ->Args({30, 1})
      ->Unit(benchmark::kSecond)
      ->Iterations(1)
      ->UseRealTime();
}
BENCHMARK(LongCatSentence)->Apply(settings);
BENCHMARK(LongCatStreamFirstAudio)->Apply(settings);

BENCHMARK_MAIN();
