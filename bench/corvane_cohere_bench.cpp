// Cohere Transcribe transcription at assumed release shapes (the checkpoints' sizes are not fixed
// by us): encoder 1024 wide, 24 layers, 8 heads, kernel 9, 256 subsampling channels, 128 mel
// bins, factor 8; decoder 1024 wide, 16 heads, inner 4096, 8 layers, 1024 positions, 16 384
// pieces. Random float32 weights; the output bias makes one ordinary piece win every step, so a
// run decodes exactly its token budget: 40 at 10 s, 240 at 60 s, 40 at 1200 s (one iteration).
// Run with TENSOR_NUM_THREADS=2. Counters: the real-time factor (compute seconds per second of
// audio), the seconds of the token loop and peak memory.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS): the encoder reads 2.43 GB (122 ms) and costs
// 158 GFLOP for 10 s (0.90 s); a cached decoder step reads 537 MB (27 ms). Factor limits 0.20 at
// 10 s and 0.21 at 60 s; at 1200 s the first subsampling convolution's 3.9 GB leads peak memory.
// Goal: each factor within 2.5 times its limit.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribe.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::CohereTranscribeModel;
using tensor::Array;

constexpr int kVocab = 16384;
// An ordinary piece of the fixture tokenizer, which every step picks.
constexpr int kWinner = 50;

CohereTranscribeModel& releaseModel() {
  static std::shared_ptr<CohereTranscribeModel> model = [] {
    const nlohmann::json c = {
        {"model_type", "cohere_asr"},
        {"vocab_size", kVocab},
        {"sample_rate", 16000},
        {"max_audio_clip_s", 1200},
        {"encoder",
         {{"d_model", 1024},
          {"ff_expansion_factor", 4},
          {"n_heads", 8},
          {"conv_kernel_size", 9},
          {"n_layers", 24},
          {"pos_emb_max_len", 5000},
          {"subsampling_conv_channels", 256},
          {"subsampling_factor", 8},
          {"feat_in", 128}}},
        {"transf_decoder",
         {{"config_dict",
           {{"hidden_size", 1024},
            {"inner_size", 4096},
            {"num_attention_heads", 16},
            {"num_layers", 8},
            {"max_sequence_length", 1024}}}}},
    };
    const auto config = corvane::CohereTranscribeConfig::decode(c);
    auto m = tensor::nn::make<CohereTranscribeModel>(config);
    // The test fixture's tokenizer: its prompt and end ids lie well inside the vocabulary.
    m->tokenizer = std::make_shared<corvane::CohereTranscribeTokenizer>(
        std::filesystem::path(CORVANE_COHERE_DATA), config);
    std::vector<float> bias(kVocab, 0.0f);
    bias[kWinner] = 50.0f;
    m->lmHead->update(std::map<std::string, Array>{{"bias", Array(bias)}});
    m->train(false);
    // Draw the deferred random weights now, outside the timed runs.
    std::vector<Array> weights;
    for (const auto& [name, array] : m->parameters()) weights.push_back(array);
    tensor::eval(weights);
    return m;
  }();
  return *model;
}

void transcribe(benchmark::State& state, double seconds, int64_t tokens) {
  auto& model = releaseModel();
  tensor::random::seed(1);
  const Array audio = tensor::random::normal({static_cast<int>(seconds * 16000)}) * Array(0.1f);
  auto p = model.defaultGenerationParameters();
  p.maxTokens = tokens;
  tensor::reset_peak_memory();
  double compute = 0, decode = 0;
  int64_t generated = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = model.generate(audio, p);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    generated = out.generationTokens;
    if (out.generationTps > 0)
      decode += static_cast<double>(out.generationTokens) / out.generationTps;
    benchmark::DoNotOptimize(out);
  }
  if (generated != tokens) state.SkipWithError("the run did not decode its whole budget");
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  // The token loop's share; the rest is the front end, the encoder and the prompt pass.
  state.counters["decode_s"] = decode / static_cast<double>(state.iterations());
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// The encoder of a 10 s piece alone (arg 1), or only its convolutional subsampling (arg 0).
void CohereEncoder10s(benchmark::State& state) {
  auto& model = releaseModel();
  tensor::random::seed(1);
  const Array audio = tensor::random::normal({160000}) * Array(0.1f);
  const Array filters =
      corvane::melFilters(16000, 512, 128, 0.0f, 8000.0f, "slaney", corvane::MelScale::slaney);
  const Array features = corvane::cohereLogMelFeatures(audio, filters, 512, 400, 160);
  tensor::eval({features});
  const Array lengths(std::vector<int32_t>{features.shape(2)}, {1});
  for (auto _ : state) {
    const Array out = state.range(0) ? (*model.encoder)(features).first
                                     : (*model.encoder->subsampling)(features, lengths).first;
    tensor::eval({out});
  }
}

void CohereTranscribe10s(benchmark::State& state) {
  transcribe(state, 10, 40);
}
void CohereTranscribe60s(benchmark::State& state) {
  transcribe(state, 60, 240);
}
void CohereTranscribe1200s(benchmark::State& state) {
  transcribe(state, 1200, 40);
}

}  // namespace

BENCHMARK(CohereEncoder10s)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"layers"})
    ->Unit(benchmark::kSecond)
    ->Iterations(2);
BENCHMARK(CohereTranscribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(CohereTranscribe60s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(CohereTranscribe1200s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
