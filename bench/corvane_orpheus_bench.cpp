// The Llama voice in the Orpheus layout at its release shape: a 3 B Llama class, 28 layers of
// 3072, 24 heads of 128 on 8 key-value heads, feed-forward 8192, a vocabulary of 156,940, the
// Llama 3 rotary periods (theta 500,000, factor 32), bfloat16; the 24 kHz SNAC codec (decoder
// 1024 wide, rates [8, 8, 4, 2], 4096-entry codebooks). Random weights built in bfloat16, run
// with TENSOR_NUM_THREADS=2; bench/orpheus_peer.py times the same decoder in plain torch.
//
// Random weights never write valid audio tokens, so the walk is scripted as in
// corvane_qwen3_voices_bench.cpp: the embedding rows of the ids along one path are 20 times the
// others' scale, and the output head's row of each id on the path points along its
// predecessor's embedding, so the voice's sampler (temperature 0.6, top-p 0.8, repetition
// penalty 1.3) writes startOfSpeech after the prompt and then audio tokens of the right frame
// positions, and endOfSpeech never comes. The head is untied for this (a tied head cannot rank
// another row above a row's own); it reads as many bytes per token as the tied one.
//
// OrpheusSentence: `generate` of 351 tokens (startOfSpeech and 350 audio tokens: 50 frames,
// 4.27 s) after the prompt of the twelve-word sentence. OrpheusToken: one cached decoding step
// at position 500. OrpheusStreamFirstAudio: the stream's first audio event (its audio follows the
// last token, so first audio is the whole synthesis).
//
// Limits: a token reads 3.78 G weights (layers 3.30 G, head 0.48 G), 7.56 GB in bfloat16, 378 ms
// at 20 GB/s (measured here: about 270 ms, 28 GB/s); seven tokens make an 85.3 ms frame, so the
// voice at this size cannot be real time on two cores (the memory limit alone gives a real-time
// factor of about 22 at 28 GB/s).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneTTS/LlamaTTS/LlamaTTSModel.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"
#include "PromptTokenizer.h"
#include "SNACBenchSupport.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::LlamaTTSModel;
using corvane::OrpheusTokens;
using tensor::Array;
using tensor::Dtype;

constexpr int kOrpheusVocabulary = 156940;
constexpr int kOrpheusAudioTokens = 350;
const char* kOrpheusText = "The mitochondria is the powerhouse of the cell, and here is why.";

corvane::LlamaTTSConfiguration orpheusRelease() {
  return corvane::LlamaTTSConfiguration::decode(
      nlohmann::json{{"hidden_size", 3072},
                     {"num_hidden_layers", 28},
                     {"intermediate_size", 8192},
                     {"num_attention_heads", 24},
                     {"num_key_value_heads", 8},
                     {"head_dim", 128},
                     {"rms_norm_eps", 1e-5},
                     {"vocab_size", kOrpheusVocabulary},
                     {"max_position_embeddings", 131072},
                     {"rope_theta", 500000.0},
                     {"rope_scaling",
                      {{"rope_type", "llama3"},
                       {"factor", 32.0},
                       {"low_freq_factor", 1.0},
                       {"high_freq_factor", 4.0},
                       {"original_max_position_embeddings", 8192}}},
                     {"tie_word_embeddings", false}});
}

// Sets the embedding and head rows that make the sampler walk `path` (path[0] is the prompt's
// last id): see the top of the file.
void orpheusScriptPath(LlamaTTSModel& m, const std::vector<int>& path) {
  const int n = static_cast<int>(path.size());
  const int d = m.configuration.hiddenSize;
  tensor::random::seed(7);
  const Array g = tensor::random::normal({n, d});
  const Array unit = g / tensor::sqrt(tensor::sum(g * g, -1, true));
  std::vector<std::int32_t> rows(path.begin(), path.end());
  const Array at = tensor::broadcast_to(Array(rows, {n, 1}, Dtype::Int32), {n, d});
  auto& embedding = m.model->embedTokens->weight;
  embedding = tensor::put_along_axis(embedding, at, g * Array(20.0f), 0);
  const std::vector<std::int32_t> next(path.begin() + 1, path.end());
  const Array nextAt = tensor::broadcast_to(Array(next, {n - 1, 1}, Dtype::Int32), {n - 1, d});
  auto& head = m.lmHead->weight;
  head = tensor::put_along_axis(head, nextAt, tensor::slice(unit, {0, 0}, {n - 1, d}) * Array(2.0f),
                                0);
  tensor::eval({embedding, head});
}

std::shared_ptr<LlamaTTSModel> orpheusVoice() {
  return corvane::bench::hold<LlamaTTSModel>("orpheus", [] {
    auto m = std::make_shared<LlamaTTSModel>(orpheusRelease());
    m->train(false);
    m->tokenizer = std::make_shared<corvane::bench::PromptTokenizer>(
        std::map<std::string, int>{}, OrpheusTokens::endOfText, 128000);
    auto codec = std::make_shared<corvane::snac::SNAC>(corvane::bench::snac24kConfig());
    codec->train(false);
    corvane::bench::drawWeights(*codec);
    m->_snacModel = codec;
    // Frame f's code at position k is (37 f + 11 k) mod 4096, every id distinct.
    std::vector<int> path{OrpheusTokens::endOfHuman, OrpheusTokens::startOfSpeech};
    for (int i = 0; i < kOrpheusAudioTokens; ++i) {
      const int f = i / 7, k = i % 7;
      path.push_back(OrpheusTokens::audioTokenOffset + 4096 * k + (37 * f + 11 * k) % 4096);
    }
    orpheusScriptPath(*m, path);
    corvane::bench::toBFloat16(*m);
    corvane::bench::drawWeights(*m);
    return m;
  });
}

double orpheusSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class T>
T orpheusAwait(kestro::Async<T> work) {
  auto holder = std::make_shared<kestro::Async<T>>(std::move(work));
  return kestro::runTask(kestro::ConcurrentQueue::global(),
                         [holder]() -> kestro::Async<T> { co_return co_await std::move(*holder); })
      .value();
}

corvane::GenerateParameters orpheusParameters(const LlamaTTSModel& voice) {
  auto parameters = voice.defaultGenerationParameters();
  parameters.maxTokens = kOrpheusAudioTokens + 1;
  return parameters;
}

constexpr double kOrpheusSeconds = kOrpheusAudioTokens / 7 * 2048 / 24000.0;

void OrpheusSentence(benchmark::State& state) {
  auto voice = orpheusVoice();
  tensor::reset_peak_memory();
  double compute = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array audio =
        orpheusAwait(voice->generate(kOrpheusText, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, orpheusParameters(*voice)));
    compute += orpheusSince(start);
    seconds = static_cast<double>(audio.size()) / voice->sampleRate();
  }
  if (std::abs(seconds - kOrpheusSeconds) > 0.01) state.SkipWithError("unexpected length");
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void OrpheusToken(benchmark::State& state) {
  auto voice = orpheusVoice();
  auto caches = voice->makeCache();
  constexpr int position = 500;
  tensor::random::seed(3);
  const Array prompt =
      tensor::random::randint(Array(0), Array(128000), {1, position}, Dtype::Int32);
  tensor::eval({(*voice)(prompt, &caches)});
  const Array next(std::vector<std::int32_t>{1000}, {1, 1}, Dtype::Int32);
  for (auto _ : state) {
    Array logits = (*voice)(next, &caches);
    tensor::eval({logits});
  }
}

void OrpheusStreamFirstAudio(benchmark::State& state) {
  auto voice = orpheusVoice();
  double first = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = voice->generateStream(kOrpheusText, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, orpheusParameters(*voice));
    bool seen = false;
    int tokens = 0;
    while (auto event = stream.next().get()) {
      if (event->audioSamples() && !seen) {
        first += orpheusSince(start);
        seen = true;
        state.counters["tokens_before"] = tokens;
      } else if (!seen && event->tokenID()) {
        ++tokens;
      }
    }
    if (!seen) state.SkipWithError("no audio");
  }
  state.counters["first_audio_s"] = first / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(OrpheusToken)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(OrpheusStreamFirstAudio)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(OrpheusSentence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
