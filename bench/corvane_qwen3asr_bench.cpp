// Qwen3-ASR transcription of 10 s and the Qwen3 forced aligner over a minute, with random
// weights. Run with TENSOR_NUM_THREADS=2. Counters: the real-time factor (compute seconds per
// second of audio) and peak memory.
//
// Qwen3ASRTranscribe10s at an assumed release shape (the configuration's defaults disagree): the
// audio encoder at its defaults (24 layers 1024 wide, 16 heads, windows of 800 frames) with
// output 2048, the decoder 2048 wide with 6144 inner, 28 layers, 16 heads on 8 key-value heads
// and a tied 151,936-entry vocabulary, in bfloat16 (bits 16) or with the decoder affine 4-bit in
// groups of 64 with bfloat16 scales (bits 4). 40 tokens at a repetition penalty of 1.05 (the
// repetition guard stays off); the end ids' embedding rows are zero, so random weights never
// end early. The prompt is 15 text ids around the 130 audio placeholders of 10 s.
//
// Qwen3AlignerAlign60s: the encoder's defaults (output 1024) and the decoder's (1024 wide, 3072
// inner, 28 layers, 16 on 8 heads) with 5000 timestamp classes in bfloat16: 150 words with their
// two timestamp slots each after the 780 audio rows of a minute, 1,232 positions in one pass.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS): 10 s is 130 audio rows; the encoder needs
// 123 GFLOP (0.70 s), the prefill of about 150 positions 423 GFLOP (2.4 s); a decoding step reads
// 1.72 G weights, 3.44 GB in bfloat16 (172 ms) or 0.97 GB at 4 bits (48 ms): limit about 1.0 in
// bfloat16 and 0.5 at 4 bits. The aligner's minute: 739 GFLOP of encoder and 1,158 GFLOP of
// forward, 10.8 s, limit 0.18. No goal.

#include <benchmark/benchmark.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRModel.h"
#include "CorvaneSTT/Qwen3ForcedAligner/Qwen3ForcedAlignerModel.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "PromptTokenizer.h"
#include "SpeechBenchSupport.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

namespace nn = tensor::nn;
using corvane::Qwen3ASRModel;
using corvane::Qwen3ForcedAlignerModel;
using tensor::Array;
using tensor::Dtype;

// The chat and aligner markers at their real ids.
std::shared_ptr<corvane::bench::PromptTokenizer> promptTokenizer() {
  return std::make_shared<corvane::bench::PromptTokenizer>(
      std::map<std::string, int>{{"<|endoftext|>", 151643},
                                 {"<|im_start|>", 151644},
                                 {"<|im_end|>", 151645},
                                 {"<|audio_start|>", 151669},
                                 {"<|audio_end|>", 151670},
                                 {"<|audio_pad|>", 151676},
                                 {"<asr_text>", 151704},
                                 {"<timestamp>", 151705}},
      corvane::kQwen3ASRImEndId);
}

// The embedding rows of the end ids set to zero: their tied logits are 0 while the largest of
// the others is positive.
void silenceEndIds(nn::Embedding& table) {
  const int rows = table.weight.shape(0);
  std::vector<float> keep(static_cast<size_t>(rows), 1.0f);
  keep[corvane::kQwen3ASRImEndId] = 0.0f;
  keep[corvane::kQwen3ASREndOfTextId] = 0.0f;
  table.weight = table.weight * Array(keep, {rows, 1});
}

void report(benchmark::State& state, double compute, double seconds) {
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

constexpr int kTokens = 40;

corvane::Qwen3ASRRequest request(int64_t maxTokens) {
  corvane::Qwen3ASRRequest r;
  r.maxTokens = maxTokens;
  r.repetitionPenalty = 1.05f;
  return r;
}

std::shared_ptr<Qwen3ASRModel> recogniser(int bits) {
  return corvane::bench::hold<Qwen3ASRModel>("qwen3asr" + std::to_string(bits), [bits] {
    const auto config = corvane::Qwen3ASRConfig::decode(
        {{"model_type", "qwen3_asr"},
         {"audio_config", {{"output_dim", 2048}}},
         {"text_config", {{"hidden_size", 2048}, {"intermediate_size", 6144}}}});
    config.validate();
    auto m = nn::make<Qwen3ASRModel>(config);
    m->train(false);
    silenceEndIds(*m->model->embedTokens);
    if (bits == 4) nn::quantize(*m->model, nn::QuantizationSpec{64, 4, "affine"});
    corvane::bench::toBFloat16(*m);
    corvane::bench::drawWeights(*m);
    tensor::clear_cache();
    m->tokenizer = promptTokenizer();
    // The first recognition pays one-off costs.
    m->generate(corvane::bench::noise(1), request(1));
    return m;
  });
}

void Qwen3ASRTranscribe10s(benchmark::State& state) {
  auto model = recogniser(static_cast<int>(state.range(0)));
  constexpr double kSeconds = 10;
  const Array audio = corvane::bench::noise(kSeconds);
  const auto r = request(kTokens);
  tensor::reset_peak_memory();
  double compute = 0;
  int64_t tokens = 0, prompt = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const corvane::STTOutput out = model->generate(audio, r);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tokens = out.generationTokens;
    prompt = out.promptTokens;
  }
  if (tokens != kTokens || prompt != 145) state.SkipWithError("unexpected token counts");
  report(state, compute, kSeconds);
}

std::string transcript(int words) {
  static const std::vector<std::string> pool = {"the",     "speech", "hello", "world",  "minute",
                                                "aligner", "every",  "word",  "starts", "ends"};
  std::string text;
  for (int i = 0; i < words; ++i)
    text += (i ? " " : "") + pool[static_cast<size_t>(i) % pool.size()];
  return text;
}

std::shared_ptr<Qwen3ForcedAlignerModel> aligner() {
  return corvane::bench::hold<Qwen3ForcedAlignerModel>("aligner", [] {
    const auto config =
        corvane::Qwen3ASRConfig::decode({{"model_type", "qwen3_asr"},
                                         {"thinker_config",
                                          {{"model_type", "qwen3_forced_aligner"},
                                           {"classify_num", 5000},
                                           {"audio_config", {{"output_dim", 1024}}},
                                           {"text_config", nlohmann::json::object()}}}});
    config.validate();
    auto m = nn::make<Qwen3ForcedAlignerModel>(config);
    m->train(false);
    corvane::bench::toBFloat16(*m);
    corvane::bench::drawWeights(*m);
    tensor::clear_cache();
    m->tokenizer = promptTokenizer();
    m->generate(corvane::bench::noise(1), transcript(3), "English");
    return m;
  });
}

void Qwen3AlignerAlign60s(benchmark::State& state) {
  auto model = aligner();
  constexpr double kSeconds = 60;
  constexpr int kWords = 150;
  const Array audio = corvane::bench::noise(kSeconds);
  const std::string text = transcript(kWords);
  tensor::reset_peak_memory();
  double compute = 0;
  size_t words = 0;
  int64_t positions = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const corvane::ForcedAlignResult out = model->generate(audio, text, "English");
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    words = out.items.size();
    positions = out.promptTokens;
  }
  if (words != kWords || positions != 1232) state.SkipWithError("unexpected alignment");
  report(state, compute, kSeconds);
}

}  // namespace

// Each model is built once: both precisions of the recogniser, then the aligner.
BENCHMARK(Qwen3ASRTranscribe10s)
    ->Arg(16)
    ->ArgNames({"bits"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(Qwen3ASRTranscribe10s)
    ->Arg(4)
    ->ArgNames({"bits"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(Qwen3AlignerAlign60s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
