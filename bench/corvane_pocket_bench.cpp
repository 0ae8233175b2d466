// The PocketTTS voice at the class of the "40m" voice with random weights whose end of speech
// never comes, decode-only, float32, on two threads (TENSOR_NUM_THREADS=2): loading the folder,
// priming with a 125-frame voice and 20 tokens (the wait before the first audio), one frame after
// 100 (a flow step and a codec decode step), and a 12-word sentence (175 frames, 14 s of audio)
// with its real-time factor.
//
// Limits: a frame reads 49 M weights, 198 MB (flow transformer 18.9 M, flow head 9.5 M, decoder
// transformer 6.3 M, SEANet decoder 14.7 M): 9.9 ms at 20 GB/s for 80 ms of audio, a factor of
// 0.12. Priming 145 positions is about 5.5 GFLOP, 31 ms at the 2-core peak. Goals: a sentence at
// a real-time factor of at least 4 (compute at most 0.25 of the audio), a frame within 20 ms.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "CorvaneTTS/PocketTTS/PocketTTSModel.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace {

namespace fs = std::filesystem;
using corvane::PocketTTSModel;
using tensor::Array;

nlohmann::json releaseConfig() {
  return nlohmann::json::parse(R"({
    "model_type": "pocket_tts", "temp": 0.0, "lsd_decode_steps": 1, "eos_threshold": -4.0,
    "flow_lm": {"flow": {"dim": 512, "depth": 6},
                "transformer": {"hidden_scale": 4, "max_period": 10000, "d_model": 512, "num_heads": 8,
                                "num_layers": 6},
                "lookup_table": {"dim": 512, "n_bins": 4000, "tokenizer": "sentencepiece",
                                 "tokenizer_path": "tokenizer.json"},
                "ldim": 32},
    "mimi": {"sample_rate": 24000, "channels": 1, "frame_rate": 12.5, "encoder_enabled": false,
             "seanet": {"dimension": 512, "channels": 1, "n_filters": 64, "n_residual_layers": 1,
                        "ratios": [8, 6, 5, 4], "kernel_size": 7, "residual_kernel_size": 3,
                        "last_kernel_size": 3, "dilation_base": 2, "pad_mode": "constant", "compress": 2},
             "transformer": {"d_model": 512, "input_dimension": 512, "output_dimensions": [512],
                             "num_heads": 8, "num_layers": 2, "layer_scale": 0.01, "context": 250,
                             "dim_feedforward": 2048, "max_period": 10000},
             "quantizer": {"dimension": 32, "output_dimension": 512}}})");
}

/// Single letters and "▁"-words up to 4000 pieces.
std::string tokenizerJSON() {
  nlohmann::json vocab = nlohmann::json::array({nlohmann::json::array({"<unk>", 0.0})});
  const std::string letters = "abcdefghijklmnopqrstuvwxyz.,?!";
  for (char c : letters) vocab.push_back({std::string(1, c), -5.0});
  vocab.push_back({"\xe2\x96\x81", -4.0});
  for (int i = 0; vocab.size() < 4000; ++i) {
    std::string word = "\xe2\x96\x81";
    for (int n = i; ; n /= 26) {
      word += static_cast<char>('a' + n % 26);
      if (n < 26) break;
    }
    vocab.push_back({word, -3.0 - 0.001 * i});
  }
  return nlohmann::json{{"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}}}}.dump();
}

/// A voice folder with random weights, made once per run.
const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("corvane-pocket-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "voices");
    std::ofstream(d / "config.json") << releaseConfig().dump();
    std::ofstream(d / "tokenizer.json") << tokenizerJSON();
    auto model = PocketTTSModel::fromConfig(corvane::PocketTTSModelConfig::decode(releaseConfig()), d);
    std::map<std::string, Array> weights;
    auto key = tensor::random::key(11);
    for (const auto& [name, value] : model->parameters()) {
      auto [next, sub] = tensor::random::split(key);
      key = next;
      const bool keep = name.find("freqs") != std::string::npos || name.find("norm") != std::string::npos ||
                        name.find("alpha") != std::string::npos || name.find("_ln") != std::string::npos ||
                        name.find("scale") != std::string::npos || name.find("emb_std") != std::string::npos;
      if (keep || value.ndim() == 0) {
        weights.emplace(name, value);
        continue;
      }
      const int fan = value.ndim() == 1 ? 100 : static_cast<int>(value.size() / value.shape(0));
      weights.emplace(name, tensor::random::normal(value.shape(), tensor::Dtype::Float32, 0.0f,
                                                   1.0f / std::sqrt(static_cast<float>(fan)), sub));
    }
    weights.insert_or_assign("flow_lm.out_eos.weight", tensor::zeros({1, 512}));
    weights.insert_or_assign("flow_lm.out_eos.bias", tensor::full({1}, Array(-100.0f)));
    tensor::save_safetensors((d / "model.safetensors").string(), weights);
    tensor::save_safetensors((d / "voices/alba.safetensors").string(),
                             {{"emb", tensor::random::normal({1, 125, 512}, tensor::Dtype::Float32, 0.0f, 1.0f,
                                                             tensor::random::key(5))}});
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("corvane-pocket-bench-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

std::shared_ptr<PocketTTSModel> model() {
  static auto m = PocketTTSModel::load(folder());
  return m;
}

void PocketTTSLoad(benchmark::State& state) {
  const fs::path& d = folder();
  for (auto _ : state) benchmark::DoNotOptimize(PocketTTSModel::load(d));
}

Array twentyTokens() {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(40 + 37 * i);
  return Array(ids, {1, 20});
}

void PocketTTSPrime(benchmark::State& state) {
  auto m = model();
  const auto voice = m->voiceConditioning("alba", std::nullopt);
  const Array tokens = twentyTokens();
  for (auto _ : state) {
    auto s = m->makeState(voice);
    m->runFlowStep(s, tokens, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(s);
  }
}

void PocketTTSFrame(benchmark::State& state) {
  auto m = model();
  auto s = m->makeState(m->voiceConditioning("alba", std::nullopt));
  m->runFlowStep(s, twentyTokens(), std::nullopt, std::nullopt);
  m->mimi->resetState();
  Array x = tensor::full({1, 1, 32}, Array(std::nanf("")));
  for (int i = 0; i < 100; ++i) {
    x = m->runFlowStep(s, std::nullopt, x, std::nullopt)->latent;
    m->mimi->decodeStep(tensor::swapaxes((*m->mimi->quantizer->output_proj)(x), 1, 2));
  }
  const std::int64_t at = PocketTTSModel::conditionedLength(s);
  for (auto _ : state) {
    auto step = *m->runFlowStep(s, std::nullopt, x, std::nullopt);
    benchmark::DoNotOptimize(m->mimi->decodeStep(tensor::swapaxes((*m->mimi->quantizer->output_proj)(step.latent), 1, 2)));
    state.PauseTiming();
    PocketTTSModel::truncateState(s, at);  // every frame sees 100 before it
    state.ResumeTiming();
  }
}

void PocketTTSSentence(benchmark::State& state) {
  auto m = model();
  auto p = m->defaultGenerationParameters();
  p.temperature = 0.0f;
  const std::string sentence = "the small voice reads every answer aloud while students learn at home";
  for (auto _ : state) {
    const Array audio = m->generateNow(sentence, "alba", std::nullopt, p);
    if (audio.shape(0) != 175 * 1920) state.SkipWithError("unexpected frame count");
  }
  state.counters["real_time_factor"] = benchmark::Counter(14.0, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(PocketTTSLoad)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PocketTTSPrime)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(PocketTTSFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PocketTTSSentence)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
