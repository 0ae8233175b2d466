// The two VibeVoice voices on random weights (deferred initial values, all read once before
// timing), on two threads (TENSOR_NUM_THREADS=2); the argument picks float32 or bfloat16.
//
// VibeVoiceRealtimeStream is the realtime voice at its configuration's defaults (a 0.5 B Qwen2
// of 24 layers of 896, the upper 20 the speech model; the acoustic decoder and the diffusion
// head at their defaults, 20 solver steps under guidance 1.5) speaking a 40-token text from a
// 64-position voice cache, streamed with a 2.0 s interval (15-frame chunks). The classifier's
// final bias is set far below zero so it never ends; the request's limit stops it at 45 frames
// (6 s). The time to first audio is the wait for the first chunk.
//
// VibeVoiceScript is the multi-speaker voice at a size of our choosing, as no release size is
// fixed: a 1.5 G decoder (width 1536, 28 layers, feed-forward 8,960, 12 heads on 2, tied), both
// tokenizers and the head at the section defaults (semantic vae 128), bfloat16, two speakers
// with 5 s references. A hook holds every control choice at speech diffusion, so 45 steps draw
// 45 frames (6 s). The audio comes in one event: the time to first audio is the whole run.
//
// Limits (20 GB/s; 176 GFLOP/s at the 2-core peak): a realtime frame runs the 20-layer speech
// model twice (0.30 G weights each) and the head 20 times (42 M weights): 1.44 G weights, 5.75 GB
// in float32, 288 ms per 133 ms of audio (a factor of 2.2; bfloat16 1.1); a 15-frame chunk's
// decoding reads 0.34 G weights (69 ms) and computes 55 GFLOP (0.31 s). First audio: the first
// text window and 15 frames, 4.3 s in float32 (2.2 s in bfloat16), plus 0.38 s of decoding. A
// multi-speaker frame runs the language model twice (1.31 G each), the head 20 times (0.12 G),
// the acoustic decoder and the semantic encoder once each (about 0.34 G each): 5.8 G weights,
// 11.5 GB in bfloat16, 577 ms per 133 ms (a factor of 4.3).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneTTS/VibeVoice/VibeVoiceRealtime.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceTTS.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::VibeVoiceRealtimeConfig;
using corvane::VibeVoiceRealtimeModel;
using corvane::VibeVoiceTTSConfiguration;
using corvane::VibeVoiceTTSModel;
using tensor::Array;
using tensor::Dtype;

constexpr int kTextTokens = 40;
constexpr int kVoicePositions = 64;
constexpr int kFrames = 45;

// The same ids for any text, `count` of them: the benchmark times the model.
class FixedTokenizer : public kestro::PretrainedTokenizer {
 public:
  explicit FixedTokenizer(int count) : count_(count) {}
  std::vector<int> encode(const std::string&) const override {
    std::vector<int> ids;
    for (int i = 0; i < count_; ++i) ids.push_back(1000 + 37 * i);
    return ids;
  }
  std::string decode(const std::vector<int>&) const override { return {}; }
  std::string decode(const std::vector<int>&, kestro::SpecialTokens) const override { return {}; }
  std::optional<int> tokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<int> eosTokenId() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const nlohmann::json&,
                                     kestro::GenerationPrompt) const override {
    return {};
  }

 private:
  int count_;
};

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A voice file of random caches and states in the model's type, in a folder of its own.
std::filesystem::path writeVoice(const VibeVoiceRealtimeConfig& c, Dtype dtype) {
  const auto& d = c.decoderConfig;
  const int head = d.hiddenSize / d.attentionHeads;
  const int upper = c.ttsBackboneNumHiddenLayers;
  tensor::random::seed(5);
  std::map<std::string, Array> t;
  const auto draw = [&](const tensor::Shape& shape) {
    return (tensor::random::normal(shape) * Array(0.5f)).astype(dtype);
  };
  const std::pair<std::string, int> prefixes[] = {
      {"lm", d.hiddenLayers - upper}, {"tts_lm", upper}, {"neg_tts_lm", upper}};
  for (const auto& [prefix, count] : prefixes) {
    for (int i = 0; i < count; ++i) {
      t[prefix + "_key_" + std::to_string(i)] = draw({1, d.kvHeads, kVoicePositions, head});
      t[prefix + "_value_" + std::to_string(i)] = draw({1, d.kvHeads, kVoicePositions, head});
    }
    t[prefix + "_hidden"] = draw({1, kVoicePositions, d.hiddenSize});
  }
  const auto folder = std::filesystem::temp_directory_path() /
                      ("corvane_vibevoice_bench_" + std::string(tensor::dtype_name(dtype)));
  std::filesystem::create_directories(folder / "voices");
  tensor::save_safetensors((folder / "voices" / "bench.safetensors").string(), t);
  return folder;
}

std::shared_ptr<VibeVoiceRealtimeModel> realtimeVoice(bool bfloat16) {
  return corvane::bench::hold<VibeVoiceRealtimeModel>(
      bfloat16 ? "realtime bfloat16" : "realtime float32", [bfloat16] {
        const auto c =
            VibeVoiceRealtimeConfig::decode(nlohmann::json{{"model_type", "vibevoice_streaming"}});
        c.validate();
        auto m = std::make_shared<VibeVoiceRealtimeModel>(c);
        m->train(false);
        if (bfloat16) corvane::bench::toBFloat16(*m);
        corvane::bench::drawWeights(*m);
        const Dtype dtype = m->ttsLanguageModel->norm->weight.dtype();
        m->update(std::map<std::string, Array>{
            {"tts_eos_classifier.fc2.bias", tensor::full({1}, Array(-1.0e4f), dtype)}});
        m->modelDirectory = writeVoice(c, dtype);
        m->tokenizer = std::make_shared<FixedTokenizer>(kTextTokens);
        return m;
      });
}

void VibeVoiceRealtimeStream(benchmark::State& state) {
  auto m = realtimeVoice(state.range(0) != 0);
  tensor::reset_peak_memory();
  auto parameters = m->defaultGenerationParameters();
  parameters.maxTokens = kFrames;
  parameters.seed = 3;
  double compute = 0, first = 0, samples = 0, frames = 0, chunks = 0;
  for (auto _ : state) {
    samples = 0;
    chunks = 0;
    bool seen = false;
    const auto start = std::chrono::steady_clock::now();
    auto stream = m->generateStream("Today we look at the cell.", std::string("bench"),
                                    std::nullopt, std::nullopt, std::nullopt, parameters, 2.0);
    while (auto event = stream.next().get()) {
      if (const Array* audio = event->audioSamples()) {
        if (!seen) first += since(start);
        seen = true;
        samples += static_cast<double>(audio->size());
        chunks += 1;
        if (!std::isfinite(tensor::sum(tensor::abs(*audio)).item<float>()))
          state.SkipWithError("audio not finite");
      } else if (const auto* info = event->generationInfo()) {
        frames = info->generationTokenCount;
      }
    }
    compute += since(start);
    if (!seen) state.SkipWithError("no audio");
  }
  const double iterations = static_cast<double>(state.iterations());
  const double seconds = samples / m->sampleRate();
  state.counters["frames"] = frames;
  state.counters["chunks"] = chunks;
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = compute / iterations / seconds;
  state.counters["time_to_first_audio_s"] = first / iterations;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

VibeVoiceTTSConfiguration scriptConfiguration() {
  const nlohmann::json j = {
      {"model_type", "vibevoice"},
      {"acoustic_vae_dim", 64},
      {"semantic_vae_dim", 128},
      {"decoder_config",
       {{"hidden_size", 1536},
        {"num_hidden_layers", 28},
        {"intermediate_size", 8960},
        {"num_attention_heads", 12},
        {"num_key_value_heads", 2},
        {"rms_norm_eps", 1e-6},
        {"vocab_size", 151936},
        {"rope_theta", 1000000.0},
        {"tie_word_embeddings", true}}},
      {"acoustic_tokenizer_config", {{"vae_dim", 64}}},
      {"semantic_tokenizer_config", {{"vae_dim", 128}}},
      {"diffusion_head_config", {{"hidden_size", 1536}, {"latent_size", 64}}},
  };
  auto c = VibeVoiceTTSConfiguration::decode(j);
  c.validate();
  return c;
}

std::shared_ptr<VibeVoiceTTSModel> scriptVoice(bool bfloat16) {
  return corvane::bench::hold<VibeVoiceTTSModel>(
      bfloat16 ? "script bfloat16" : "script float32", [bfloat16] {
        auto m = std::make_shared<VibeVoiceTTSModel>(scriptConfiguration());
        m->train(false);
        if (bfloat16) corvane::bench::toBFloat16(*m);
        corvane::bench::drawWeights(*m);
        m->tokenizer = std::make_shared<FixedTokenizer>(8);
        m->controlObserver = [](int) -> std::optional<int> {
          return VibeVoiceTTSModel::speechDiffusionTokenID;
        };
        return m;
      });
}

void VibeVoiceScript(benchmark::State& state) {
  auto m = scriptVoice(state.range(0) != 0);
  tensor::random::seed(1);
  const int rate = m->sampleRate();
  std::vector<Array> references;
  for (int i = 0; i < 2; ++i) {
    references.push_back(tensor::random::normal({5 * rate}) * Array(0.1f));
    tensor::eval(references.back());
  }
  auto parameters = m->defaultGenerationParameters();
  parameters.maxTokens = kFrames;
  parameters.seed = 3;
  const std::string script =
      "Speaker 1: Today we look at the cell.\nSpeaker 2: And what it is made of.";
  tensor::reset_peak_memory();
  double compute = 0, samples = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array audio = m->synthesize(script, references, rate, m->generationOptions, parameters);
    compute += since(start);
    samples = static_cast<double>(audio.size());
    if (!std::isfinite(tensor::sum(tensor::abs(audio)).item<float>()))
      state.SkipWithError("audio not finite");
  }
  const double perRun = compute / static_cast<double>(state.iterations());
  const double seconds = samples / rate;
  state.counters["frames"] =
      samples / static_cast<double>(m->configuration.acousticTokenizer.hopLength());
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = perRun / seconds;
  state.counters["time_to_first_audio_s"] = perRun;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

}  // namespace

BENCHMARK(VibeVoiceRealtimeStream)
    ->ArgName("bf16")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(VibeVoiceScript)
    ->ArgName("bf16")
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK_MAIN();
