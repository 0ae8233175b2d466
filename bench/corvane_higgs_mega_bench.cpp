// Higgs Audio 3 and Mega-ASR transcription of 10 s with random weights in bfloat16 and 40
// decoded tokens. Run with TENSOR_NUM_THREADS=2. Counters: the real-time factor (compute seconds
// per second of audio) and peak memory; for Mega-ASR also the router's seconds on the request
// and the seconds of one swap of the adapted weights in and out.
//
// HiggsAudio3Transcribe10s at the configuration's defaults: the encoder 32 layers 1280 wide with
// 20 heads over 4 s chunks (10 s is three chunks, the last padded: 150 audio vectors), the
// projector with its stride-2 convolution, the decoder 2048 wide with 6144 inner, 28 layers, 16
// on 8 heads and an own 151,936-row head whose end rows are zero, so random weights never end
// early.
//
// MegaASRTranscribe10s: the Qwen3-ASR shape of bench/corvane_qwen3asr_bench.cpp (encoder at its
// defaults with output 2048, decoder 2048 wide, 6144 inner, 28 layers, 16 on 8 heads, tied
// vocabulary) with an assumed router (C 256, D 256, 4 layers, 4 heads, F 1024, H 256, P 1500) and
// rank-16 adapters on every decoder attention projection, automatic routing; a repetition
// penalty of 1.05 keeps the repetition guard off.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS): Higgs Audio 3 encodes three padded 4 s chunks,
// 764 GFLOP (4.3 s), prefills 175 positions (2.8 s), a step reads 1.72 G weights, 3.44 GB
// (172 ms): about 14 s, a factor of 1.4. Mega-ASR is the Qwen3-ASR figure (about 1.0) plus the
// router, 9 GFLOP over the 250 positions of 10 s (0.05 s). No goal.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Model.h"
#include "CorvaneSTT/MegaASR/MegaASRModel.h"
#include "PromptTokenizer.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

namespace nn = tensor::nn;
using corvane::HiggsAudio3Model;
using corvane::MegaASRModel;
using tensor::Array;
using tensor::Dtype;
using Clock = std::chrono::steady_clock;

constexpr int kTokens = 40;
constexpr double kSeconds = 10;

std::shared_ptr<corvane::bench::PromptTokenizer> promptTokenizer() {
  return std::make_shared<corvane::bench::PromptTokenizer>(
      std::map<std::string, int>{{"<|endoftext|>", 151643},
                                 {"<|im_start|>", 151644},
                                 {"<|im_end|>", 151645},
                                 {"<|audio_start|>", 151669},
                                 {"<|audio_end|>", 151670},
                                 {"<|audio_pad|>", 151676},
                                 {"<|audio_bos|>", 151673},
                                 {"<|audio_eos|>", 151674},
                                 {"<asr_text>", 151704}},
      corvane::kQwen3ASRImEndId);
}

// Rows of the end ids set to zero: their logits are 0 while the largest of the others is
// positive.
Array withoutEndRows(const Array& table) {
  const int rows = table.shape(0);
  std::vector<float> keep(static_cast<size_t>(rows), 1.0f);
  keep[corvane::kQwen3ASRImEndId] = 0.0f;
  keep[corvane::kQwen3ASREndOfTextId] = 0.0f;
  return table * Array(keep, {rows, 1});
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, double compute) {
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / kSeconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

corvane::STTGenerateParameters parameters(const corvane::STTGenerationModel& m) {
  auto p = m.defaultGenerationParameters();
  p.maxTokens = kTokens;
  p.repetitionPenalty = 1.05f;
  return p;
}

std::shared_ptr<HiggsAudio3Model> higgs() {
  return corvane::bench::hold<HiggsAudio3Model>("higgs", [] {
    const corvane::HiggsAudio3Config config;
    config.validate();
    auto m = nn::make<HiggsAudio3Model>(config);
    m->train(false);
    m->lmHead->weight = withoutEndRows(m->lmHead->weight);
    corvane::bench::toBFloat16(*m);
    corvane::bench::drawWeights(*m);
    tensor::clear_cache();
    m->tokenizer = promptTokenizer();
    auto p = parameters(*m);
    p.maxTokens = 1;
    m->generate(corvane::bench::noise(1), p);
    return m;
  });
}

void HiggsAudio3Transcribe10s(benchmark::State& state) {
  auto model = higgs();
  const Array audio = corvane::bench::noise(kSeconds);
  const auto p = parameters(*model);
  tensor::reset_peak_memory();
  double compute = 0;
  int64_t tokens = 0, prompt = 0;
  std::pair<double, double> phases;
  for (auto _ : state) {
    const auto start = Clock::now();
    const corvane::STTOutput out = model->generate(audio, p);
    compute += since(start);
    tokens = out.generationTokens;
    prompt = out.promptTokens;
    phases = {static_cast<double>(out.promptTokens) / out.promptTps,
              1e3 / out.generationTps};
  }
  if (tokens != kTokens) state.SkipWithError("unexpected token count");
  state.counters["prompt_positions"] = static_cast<double>(prompt);
  // The phases the peer reports: the prompt (audio path included) and one decoding step.
  state.counters["prompt_s"] = phases.first;
  state.counters["step_ms"] = phases.second;
  report(state, compute);
}

// The backbone is held like every release-size model; the wrapper with its router and adapters
// lives beside it.
std::shared_ptr<MegaASRModel>& megaHeld() {
  static std::shared_ptr<MegaASRModel> held;
  return held;
}

std::shared_ptr<MegaASRModel> mega() {
  auto backbone = corvane::bench::hold<corvane::Qwen3ASRModel>("mega", [] {
    megaHeld().reset();
    auto config = corvane::MegaASRConfig::decode(
        {{"model_type", "mega_asr"},
         {"audio_config", {{"output_dim", 2048}}},
         {"text_config", {{"hidden_size", 2048}, {"intermediate_size", 6144}}}});
    config.asr.validate();
    auto b = nn::make<corvane::Qwen3ASRModel>(config.asr);
    b->train(false);
    b->model->embedTokens->weight = withoutEndRows(b->model->embedTokens->weight);
    corvane::bench::toBFloat16(*b);
    corvane::bench::drawWeights(*b);
    tensor::clear_cache();
    b->tokenizer = promptTokenizer();

    auto router = nn::make<corvane::MegaASRAudioQualityRouter>(256, 256, 1024, 256, 1500, 4, 4);
    router->train(false);
    corvane::bench::drawWeights(*router);
    std::map<std::string, Array> factors;
    for (const auto& [path, module] : b->leaf_modules()) {
      if (path.rfind("model.layers.", 0) != 0 || path.find(".self_attn.") == std::string::npos)
        continue;
      const auto* linear = dynamic_cast<const nn::Linear*>(module.get());
      if (!linear) continue;
      const std::string name = path.substr(std::string("model.").size());
      factors[name + ".lora_A"] =
          tensor::random::normal({16, linear->weight.shape(1)}, Dtype::BFloat16) * 0.01f;
      factors[name + ".lora_B"] =
          tensor::random::normal({linear->weight.shape(0), 16}, Dtype::BFloat16) * 0.01f;
    }
    auto adapters = std::make_shared<corvane::MegaASRLoRAState>(b, factors);
    megaHeld() = std::make_shared<MegaASRModel>(config, router, b, adapters);
    auto p = parameters(*megaHeld());
    p.maxTokens = 1;
    megaHeld()->generate(corvane::bench::noise(1), p);
    return b;
  });
  (void)backbone;
  return megaHeld();
}

void MegaASRTranscribe10s(benchmark::State& state) {
  auto model = mega();
  const Array audio = corvane::bench::noise(kSeconds);
  const auto p = parameters(*model);
  tensor::reset_peak_memory();
  double compute = 0, routing = 0, swap = 0;
  int64_t tokens = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const corvane::STTOutput out = model->generate(audio, p);
    compute += since(start);
    tokens = out.generationTokens;
    state.counters["step_ms"] = 1e3 / out.generationTps;
    // The router alone, and one swap in and out, beside the timed request.
    const auto routed = Clock::now();
    model->router->route(audio);
    routing += since(routed);
    const bool active = model->adapters->active;
    const auto swapped = Clock::now();
    model->adapters->swap(!active);
    model->adapters->swap(active);
    swap += since(swapped) / 2;
  }
  if (tokens != kTokens) state.SkipWithError("unexpected token count");
  const double n = static_cast<double>(state.iterations());
  state.counters["routing_s"] = routing / n;
  state.counters["swap_s"] = swap / n;
  report(state, compute);
}

}  // namespace

BENCHMARK(HiggsAudio3Transcribe10s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(MegaASRTranscribe10s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
