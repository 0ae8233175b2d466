// NemotronASR transcription at the configuration's default sizes (width 1024, 24 blocks, 8
// heads, expansion 4, 128 mel bins, subsampling 8 with 256 channels, kernel 9 causal, context
// (56, 13), 128 prompts of 2048) with a prediction and joint width of 640 over 2 LSTM layers and
// 1024 pieces, in bfloat16 with random weights. At most one symbol a frame and a joint bias that
// makes every decision a token: 126 tokens for 10 s. Run with TENSOR_NUM_THREADS=2. Counters:
// the real-time factor (compute seconds per second of audio) and peak memory.
//
// NemotronASRStream60s feeds a session 160 ms pieces and finishes it; the chunk is 14 encoder
// frames (1.12 s). NemotronASRTranscribe1200s is one pass over 20 minutes (15,001 frames), run
// once for its peak memory.
//
// Limits (20 GB/s, the 2-core peak of 176 GFLOPS): an encoder pass reads 1.23 GB (613 M
// weights, 61 ms) and computes about 1.17 GFLOP per encoder frame, 155 GFLOP for 10 s (0.88 s):
// compute-bound, limit 0.088 offline. A streaming chunk reads the 1.23 GB (61 ms) and computes
// about 24 GFLOP (0.14 s), 7 of them the position projection of its 139 rows: limit 0.12. A
// non-blank decision reads about 15 MB (0.8 ms). Goal: factor at most 0.25 at 10 s offline and
// for the stream.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneSTT/NemotronASR/NemotronASRModel.h"
#include "CorvaneSTT/NemotronASR/NemotronASRStreaming.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::NemotronASRModel;
using tensor::Array;
using tensor::Dtype;

constexpr int kPieces = 1024;
constexpr int kToken = 17;

nlohmann::json releaseConfig() {
  nlohmann::json vocabulary = nlohmann::json::array();
  for (int i = 0; i < kPieces; ++i) vocabulary.push_back("\xE2\x96\x81w" + std::to_string(i));
  return {
      {"model_type", "nemotron_asr"},
      {"preprocessor",
       {{"sample_rate", 16000},
        {"features", 128},
        {"n_fft", 512},
        {"window_size", 0.025},
        {"window_stride", 0.01},
        {"window", "hann"},
        {"normalize", "NA"}}},
      {"encoder",
       {{"feat_in", 128},
        {"n_layers", 24},
        {"d_model", 1024},
        {"n_heads", 8},
        {"ff_expansion_factor", 4},
        {"subsampling_factor", 8},
        {"subsampling_conv_channels", 256},
        {"conv_kernel_size", 9},
        {"conv_context_size", "causal"},
        {"att_context_style", "chunked_limited"},
        {"att_context_size", {{56, 13}}}}},
      {"prompt",
       {{"num_prompts", 128},
        {"prompt_hidden", 2048},
        {"prompt_dictionary", {{"en-US", 1}, {"de-DE", 2}}}}},
      {"decoder",
       {{"vocab_size", kPieces}, {"prednet", {{"pred_hidden", 640}, {"pred_rnn_layers", 2}}}}},
      {"joint",
       {{"num_classes", kPieces},
        {"vocabulary", vocabulary},
        {"jointnet",
         {{"joint_hidden", 640},
          {"activation", "relu"},
          {"encoder_hidden", 1024},
          {"pred_hidden", 640}}}}},
      {"default_language", "en-US"},
      {"max_symbols", 1},
  };
}

NemotronASRModel& releaseModel() {
  static std::shared_ptr<NemotronASRModel> model = [] {
    auto m =
        std::make_shared<NemotronASRModel>(corvane::NemotronASRConfig::decode(releaseConfig()));
    m->train(false);
    corvane::bench::toBFloat16(*m);
    std::vector<float> bias(static_cast<size_t>(kPieces + 1), 0.0f);
    bias[kToken] = 50.0f;  // never the blank
    m->joint->outputProj->bias = tensor::astype(Array(bias), Dtype::BFloat16);
    m->computeDType = Dtype::BFloat16;
    corvane::bench::drawWeights(*m);
    tensor::clear_cache();
    // The first recognition pays one-off costs.
    m->generate(corvane::bench::noise(1), m->defaultGenerationParameters());
    return m;
  }();
  return *model;
}

int64_t tokenCount(const std::string& text) {
  int64_t n = 0;
  std::string piece = "w";
  piece += std::to_string(kToken);
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

void report(benchmark::State& state, double compute, double seconds) {
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void transcribe(benchmark::State& state, double seconds, int64_t frames) {
  NemotronASRModel& model = releaseModel();
  const Array audio = corvane::bench::noise(seconds);
  const auto parameters = model.defaultGenerationParameters();
  tensor::reset_peak_memory();
  double compute = 0;
  int64_t tokens = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const corvane::STTOutput out = model.generate(audio, parameters);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tokens = tokenCount(out.text);
  }
  if (tokens != frames) state.SkipWithError("unexpected token count");
  report(state, compute, seconds);
}

void NemotronASRTranscribe10s(benchmark::State& state) {
  transcribe(state, 10, 126);
}
void NemotronASRTranscribe60s(benchmark::State& state) {
  transcribe(state, 60, 751);
}
void NemotronASRTranscribe1200s(benchmark::State& state) {
  transcribe(state, 1200, 15001);
}

// A session fed 160 ms pieces, then finished.
void NemotronASRStream60s(benchmark::State& state) {
  NemotronASRModel& model = releaseModel();
  constexpr double kSeconds = 60;
  const std::vector<float> audio = corvane::bench::noise(kSeconds).to_vector<float>();
  constexpr size_t kPiece = 2560;
  tensor::reset_peak_memory();
  double compute = 0;
  size_t tokens = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto session = model.makeStreamSession(std::nullopt, std::nullopt);
    for (size_t at = 0; at < audio.size(); at += kPiece)
      session->step(std::vector<float>(
          audio.begin() + static_cast<std::ptrdiff_t>(at),
          audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + kPiece))));
    session->finish();
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tokens = session->tokens().size();
  }
  if (tokens != 751) state.SkipWithError("unexpected token count");
  report(state, compute, kSeconds);
}

}  // namespace

BENCHMARK(NemotronASRTranscribe10s)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(NemotronASRTranscribe60s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(NemotronASRStream60s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(NemotronASRTranscribe1200s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
