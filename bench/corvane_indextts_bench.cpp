// The IndexTTS voice at assumed release shapes (GPT 1280 wide, 24 layers of 20 heads, 8194 mel
// codes, max_mel_tokens 605; the conformer and vocoder at their configuration defaults with
// gpt_dim 1280 and speaker_embedding_dim 512) with random weights, a 10 s reference, greedy
// decoding with the stop row arranged never to win, on two threads (TENSOR_NUM_THREADS=2). The
// core is built in float32 and in bfloat16 (argument 0 and 1); the vocoder stays float32.
//
// IndexTTSSentence: the whole synthesis of 605 codes (6.45 s of audio at the default rates, one
// code per 256 samples) from the reference's features; the stream's only event is the whole
// utterance, so first audio is the whole synthesis. IndexTTSStep: one cached step at position
// 600. IndexTTSVocoder and IndexTTSConditioning take the rest apart.
//
// Limits: a step reads 482 M weights (blocks 472 M, mel_head 10.5 M), 1.93 GB in float32:
// 96.5 ms at 20 GB/s for 10.7 ms of audio, a factor of 9.0 (bfloat16 4.5). The vocoder costs
// about 63 GFLOP per second of audio (0.34 s at the 184-191 GFLOP/s of OpenBLAS's sgemm on two
// threads here); the conformer (9.5 M weights) and the perceiver (about 16 M) run once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/IndexTTS/IndexTTSModel.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::IndexTTSModel;
using tensor::Array;

constexpr int kCodes = 605;

corvane::IndexTTSConfig releaseConfig() {
  return corvane::IndexTTSConfig::decode(nlohmann::json::parse(R"({
    "gpt": {"model_dim": 1280, "heads": 20, "layers": 24, "max_mel_tokens": 605, "max_text_tokens": 600,
            "number_text_tokens": 12000, "number_mel_codes": 8194, "start_mel_token": 8192,
            "stop_mel_token": 8193, "start_text_token": 0, "stop_text_token": 1},
    "bigvgan": {"gpt_dim": 1280, "speaker_embedding_dim": 512}})"));
}

// Random weights of the given type, drawn before the first timing; the stop row never wins.
std::shared_ptr<IndexTTSModel> build(bool bf16) {
  const auto config = releaseConfig();
  auto core = std::make_shared<corvane::IndexTTSCore>(config);
  std::map<std::string, Array> weights;
  for (const auto& [key, p] : core->parameters()) {
    Array w = tensor::random::normal(p.shape()) * Array(0.02f);
    weights.emplace(key, bf16 ? w.astype(tensor::Dtype::BFloat16) : w);
  }
  std::vector<float> bias(8194, 0.0f);
  bias[8193] = -1e9f;
  weights["mel_head.bias"] = bf16 ? Array(bias, {8194}).astype(tensor::Dtype::BFloat16) : Array(bias, {8194});
  core->update(weights, tensor::nn::Verify::All);
  core->train(false);
  auto vocoder = std::make_shared<corvane::IndexTTSBigVGANConditioning>(config.bigvgan);
  std::map<std::string, Array> v;
  for (const auto& [key, p] : vocoder->parameters())
    if (!corvane::IndexTTSBigVGANConditioning::isDesignedFilter(key))
      v.emplace(key, tensor::random::normal(p.shape()) * Array(0.02f) + Array(key.find("weight_g") != std::string::npos ? 1.0f : 0.0f));
  vocoder->update(v, tensor::nn::Verify::None);
  vocoder->train(false);
  return std::make_shared<IndexTTSModel>(config, core, vocoder, nullptr, std::nullopt);
}

IndexTTSModel& voice(bool bf16) {
  static std::shared_ptr<IndexTTSModel> models[2];
  auto& slot = models[bf16 ? 1 : 0];
  if (!slot) slot = build(bf16);
  return *slot;
}

const std::vector<int>& textIds() {
  static const std::vector<int> ids = [] {
    std::vector<int> v;
    for (int i = 0; i < 40; ++i) v.push_back(100 + 37 * i);
    return v;
  }();
  return ids;
}

Array reference() {
  return tensor::random::normal({10 * 24000}) * Array(0.1f);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void IndexTTSSentence(benchmark::State& state) {
  IndexTTSModel& model = voice(state.range(0) == 1);
  const Array ref = reference();
  double total = 0;
  int samples = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array features = model.referenceFeatures(ref, 24000, 1024, 256);
    const Array wave = model.generateWaveform(textIds(), features, kCodes, 0, 1, 0, 0);
    benchmark::DoNotOptimize(wave);
    samples = wave.shape(2);
    total += seconds(start);
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["real_time_factor"] = each / (samples / 24000.0);
  state.counters["first_audio_s"] = each;
}
BENCHMARK(IndexTTSSentence)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void IndexTTSStep(benchmark::State& state) {
  IndexTTSModel& model = voice(state.range(0) == 1);
  auto& core = *model.core;
  const int D = 1280, H = 20, position = 600;
  const auto type = state.range(0) == 1 ? tensor::Dtype::BFloat16 : tensor::Dtype::Float32;
  std::vector<std::shared_ptr<corvane::KVCache>> caches;
  for (int i = 0; i < 24; ++i) {
    auto cache = std::make_shared<corvane::KVCacheSimple>();
    const int cached = 32 + 42 + 1 + position;
    cache->update(tensor::random::normal({1, H, cached, D / H}).astype(type),
                  tensor::random::normal({1, H, cached, D / H}).astype(type));
    caches.push_back(cache);
  }
  const Array h = (*core.melEmbedding)(Array(std::vector<int32_t>{7}, {1, 1})) + core.melPositionEmbedding(1, position);
  for (auto _ : state) {
    const Array y = core.finalNorm(core.gpt(h, corvane::AttentionMaskMode::none(), &caches));
    const Array code = tensor::argmax(core.melHead(y), -1);
    benchmark::DoNotOptimize(code.item<std::int32_t>());
    for (auto& c : caches) static_cast<corvane::KVCacheSimple&>(*c).trim(1);
  }
  state.counters["audio_per_step_ms"] = 256.0 / 24.0;
}
BENCHMARK(IndexTTSStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void IndexTTSVocoder(benchmark::State& state) {
  IndexTTSModel& model = voice(false);
  const Array features = model.referenceFeatures(reference(), 24000, 1024, 256);
  const Array states = tensor::random::normal({1, kCodes, 1280});
  for (auto _ : state) {
    const Array wave = model.decodeWaveform(states, features);
    benchmark::DoNotOptimize(wave);
  }
}
BENCHMARK(IndexTTSVocoder)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void IndexTTSConditioning(benchmark::State& state) {
  IndexTTSModel& model = voice(false);
  const Array features = model.referenceFeatures(reference(), 24000, 1024, 256);
  for (auto _ : state) {
    const Array latents = model.core->getConditioning(features);
    benchmark::DoNotOptimize(latents);
  }
}
BENCHMARK(IndexTTSConditioning)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
