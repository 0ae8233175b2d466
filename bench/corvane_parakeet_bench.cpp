// Parakeet TDT transcription at assumed release shapes (width 1024, 24 blocks, 8 heads, 128 mel
// bins, 8192 pieces) in bfloat16 with random weights. The joint's bias makes every decision a
// token of duration 1, so a 10 s recording takes 126 decisions. Counters: the real-time factor
// (compute seconds per second of audio) and peak memory.

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "CorvaneSTT/ParakeetModel.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::ParakeetModel;
using tensor::Array;

nlohmann::json releaseConfig() {
  nlohmann::json vocabulary = nlohmann::json::array();
  for (int i = 0; i < 8192; ++i) vocabulary.push_back("\xE2\x96\x81w" + std::to_string(i));
  const std::vector<int> durations = {0, 1, 2, 3, 4};
  return {
      {"target", "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel"},
      {"model_defaults", {{"tdt_durations", durations}}},
      {"preprocessor", {{"sample_rate", 16000}, {"normalize", "per_feature"}, {"window_size", 0.025},
                        {"window_stride", 0.01}, {"window", "hann"}, {"features", 128}, {"n_fft", 512},
                        {"dither", 1e-5}}},
      {"encoder", {{"feat_in", 128}, {"n_layers", 24}, {"d_model", 1024}, {"n_heads", 8},
                   {"ff_expansion_factor", 4}, {"subsampling_factor", 8}, {"self_attention_model", "rel_pos"},
                   {"subsampling", "dw_striding"}, {"conv_kernel_size", 9}, {"subsampling_conv_channels", 256},
                   {"pos_emb_max_len", 5000}}},
      {"decoder", {{"blank_as_pad", true}, {"vocab_size", 8192},
                   {"prednet", {{"pred_hidden", 640}, {"pred_rnn_layers", 2}}}}},
      {"joint", {{"num_classes", 8192}, {"vocabulary", vocabulary}, {"num_extra_outputs", 5},
                 {"jointnet", {{"joint_hidden", 640}, {"activation", "relu"}, {"encoder_hidden", 1024},
                               {"pred_hidden", 640}}}}},
      {"decoding", {{"model_type", "tdt"}, {"durations", durations}, {"greedy", {{"max_symbols", 10}}}}},
  };
}

ParakeetModel& releaseModel() {
  static std::shared_ptr<ParakeetModel> model = [] {
    auto raw = corvane::ParakeetRawConfig::decode(releaseConfig());
    auto m = ParakeetModel::make(corvane::ParakeetConfigParser::parseTDT(raw));
    std::map<std::string, Array> cast;
    for (const auto& [name, array] : m->parameters())
      cast.insert_or_assign(name, tensor::astype(array, tensor::Dtype::BFloat16));
    m->update(cast);
    const int width = m->joint->numClasses;
    std::vector<float> bias(static_cast<size_t>(width), 0.0f);
    bias[17] = 50.0f;           // one token, always
    bias[8192 + 1 + 1] = 50.0f;  // of duration 1
    m->joint->outputProj->bias = tensor::astype(Array(bias), tensor::Dtype::BFloat16);
    m->train(false);
    m->computeDType = tensor::Dtype::BFloat16;
    return m;
  }();
  return *model;
}

void transcribe(benchmark::State& state, double seconds) {
  ParakeetModel& model = releaseModel();
  tensor::random::seed(1);
  const Array audio = tensor::random::normal({static_cast<int>(seconds * 16000)}) * Array(0.1f);
  tensor::reset_peak_memory();
  double compute = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = model.generate(audio, std::nullopt);
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out);
  }
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

void ParakeetTranscribe10s(benchmark::State& state) { transcribe(state, 10); }
void ParakeetTranscribe60s(benchmark::State& state) { transcribe(state, 60); }

BENCHMARK(ParakeetTranscribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(ParakeetTranscribe60s)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
