// Fun-ASR-Nano and GLM-ASR transcription of 10 s at their configuration defaults, with random
// weights in bfloat16 and 40 decoded tokens. Run with TENSOR_NUM_THREADS=2. Counters: the
// real-time factor (compute seconds per second of audio) and peak memory.
//
// FunASRNanoTranscribe10s: the SANM encoder 512 wide with 50 + 20 blocks over 167 stacked frames,
// the adaptor, and the Qwen3 decoder 1024 wide with 28 layers and a tied 151,936-entry
// vocabulary; the end ids' embedding rows are zero, so random weights never end early. The
// stand-in tokenizer reads the prompt's text byte by byte, so the prompt is longer than the
// release tokenizer's 61 positions (the prompt_tokens counter).
//
// GLMASRTranscribe10s: the Whisper-style encoder 1280 wide with 32 layers over 1000 mel frames
// (500 encoder frames, 125 audio tokens) and the Llama decoder 2048 wide with 28 layers and its
// own 59,264-entry head, whose rows for the stop ids are zero (145 positions with the release
// tokenizer).
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS): Fun-ASR-Nano encodes 78 GFLOP (0.44 s),
// prefills 61 positions (0.31 s) and a step reads 1.19 GB (60 ms): about 3.1 s, a factor of 0.31.
// GLM-ASR encodes 642 GFLOP (3.7 s), prefills 145 positions (2.2 s) and a step reads 2.94 GB
// (147 ms): about 11.8 s, a factor of 1.18. No goal.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneSTT/FunASRNano/FunASRNanoModel.h"
#include "CorvaneSTT/GLMASR/GLMASRModel.h"
#include "PromptTokenizer.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

namespace nn = tensor::nn;
using corvane::FunASRNanoModel;
using corvane::GLMASRModel;
using tensor::Array;

constexpr int kTokens = 40;
constexpr double kSeconds = 10;

void report(benchmark::State& state, double compute) {
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / kSeconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// Rows `ids` of a [rows, width] table set to zero.
Array withoutRows(const Array& table, const std::vector<int>& ids) {
  const int rows = table.shape(0);
  std::vector<float> keep(static_cast<size_t>(rows), 1.0f);
  for (int id : ids) keep[static_cast<size_t>(id)] = 0.0f;
  return table * tensor::astype(Array(keep, {rows, 1}), table.dtype());
}

corvane::STTGenerateParameters budget(const corvane::STTGenerationModel& m, int64_t tokens) {
  corvane::STTGenerateParameters p = m.defaultGenerationParameters();
  p.maxTokens = tokens;
  return p;
}

std::shared_ptr<FunASRNanoModel> funASR() {
  return corvane::bench::hold<FunASRNanoModel>("funasr", [] {
    const corvane::FunASRNanoConfig config;
    config.validate();
    auto m = nn::make<FunASRNanoModel>(config);
    m->train(false);
    auto& table = *m->llm->model->embedTokens;
    table.weight = withoutRows(table.weight, {151643, 151645});
    corvane::bench::toBFloat16(*m);
    corvane::bench::drawWeights(*m);
    tensor::clear_cache();
    m->tokenizer = std::make_shared<corvane::bench::PromptTokenizer>(
        std::map<std::string, int>{{"<|endoftext|>", 151643}, {"<|im_start|>", 151644}, {"<|im_end|>", 151645}},
        151645);
    m->generate(corvane::bench::noise(1), budget(*m, 1));
    return m;
  });
}

std::shared_ptr<GLMASRModel> glmASR() {
  return corvane::bench::hold<GLMASRModel>("glmasr", [] {
    const corvane::GLMASRModelConfig config;
    config.validate();
    auto m = nn::make<GLMASRModel>(config);
    m->train(false);
    m->languageModel->lmHead->weight = withoutRows(m->languageModel->lmHead->weight, config.lmConfig.eosTokenId);
    corvane::bench::toBFloat16(*m);
    corvane::bench::drawWeights(*m);
    tensor::clear_cache();
    m->tokenizer = std::make_shared<corvane::bench::PromptTokenizer>(
        std::map<std::string, int>{{"<|endoftext|>", 59246},
                                   {"<|user|>", 59253},
                                   {"<|assistant|>", 59254},
                                   {"<|observation|>", 59255},
                                   {"<|begin_of_audio|>", 59261},
                                   {"<|end_of_audio|>", 59262}},
        59246, 59246);
    m->generate(corvane::bench::noise(1), budget(*m, 1));
    return m;
  });
}

template <class Model>
void transcribe(benchmark::State& state, const std::shared_ptr<Model>& model) {
  const Array audio = corvane::bench::noise(kSeconds);
  const auto p = budget(*model, kTokens);
  tensor::reset_peak_memory();
  double compute = 0;
  int64_t tokens = 0, prompt = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const corvane::STTOutput out = model->generate(audio, p);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tokens = out.generationTokens;
    prompt = out.promptTokens;
  }
  if (tokens != kTokens) state.SkipWithError("unexpected token count");
  state.counters["prompt_tokens"] = static_cast<double>(prompt);
  report(state, compute);
}

void FunASRNanoTranscribe10s(benchmark::State& state) {
  transcribe(state, funASR());
}

void GLMASRTranscribe10s(benchmark::State& state) {
  transcribe(state, glmASR());
}

}  // namespace

BENCHMARK(FunASRNanoTranscribe10s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(GLMASRTranscribe10s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
