// Parakeet TDT transcription at assumed release shapes (width 1024, 24 blocks, 8 heads, 128 mel
// bins, 8192 pieces) in bfloat16 with random weights. The joint's bias makes every decision a
// token of duration 1, so a 10 s recording takes 126 decisions. Counters: the real-time factor
// (compute seconds per second of audio) and peak memory.
//
// The Sonark-2 runs use the same model with every encoder projection packed with random
// five-value codes (about a third zero, so Z is about two thirds of the weights). Limits beside
// the goals: an encoder pass reads 313 MB of packed weights (604 M weights at 4 bits in two
// planes, 11 MB dense), 16 ms at 20 GB/s; over 126 frames it is compute-bound, 170 GFLOP with the
// two-plane product, 0.97 s at the 2-core peak of 176 GFLOPS (1.83 s as two products). A decision
// reads 25.8 MB, 1.3 ms. Goals: factor at most 0.25 at 10 s and 60 s; the packed projection
// (Sonark2PackedLinear/dense:0) no slower than the dense float32 one (dense:1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "CorvaneSTT/ParakeetModel.h"
#include "CorvaneSTT/Sonark2Config.h"
#include "CorvaneSTT/Sonark2Container.h"
#include "CorvaneSTT/Sonark2PackedLinear.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::ParakeetModel;
using tensor::Array;
using tensor::Dtype;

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

// Floating weights in bfloat16 and a joint bias that makes every decision token 17 of duration 1.
void finishReleaseModel(ParakeetModel& m) {
  std::map<std::string, Array> cast;
  for (const auto& [name, array] : m.parameters())
    if (array.dtype() == Dtype::Float32) cast.insert_or_assign(name, tensor::astype(array, Dtype::BFloat16));
  m.update(cast);
  const int width = m.joint->numClasses;
  std::vector<float> bias(static_cast<size_t>(width), 0.0f);
  bias[17] = 50.0f;            // one token, always
  bias[8192 + 1 + 1] = 50.0f;  // of duration 1
  m.joint->outputProj->bias = tensor::astype(Array(bias), Dtype::BFloat16);
  m.train(false);
  m.computeDType = Dtype::BFloat16;
}

ParakeetModel& releaseModel() {
  static std::shared_ptr<ParakeetModel> model = [] {
    auto raw = corvane::ParakeetRawConfig::decode(releaseConfig());
    auto m = ParakeetModel::make(corvane::ParakeetConfigParser::parseTDT(raw));
    finishReleaseModel(*m);
    return m;
  }();
  return *model;
}

// Random codes 0..2 with their residual codes: the code where a random bit is set, else 1.
void fillPacked(corvane::Sonark2PackedLinear& layer, uint64_t seed) {
  const int out = layer.outputDimensions, in = layer.inputDimensions;
  const auto keys = tensor::random::split(tensor::random::key(seed), 3);
  const Array codes = tensor::astype(
      tensor::random::randint(Array(0), Array(3), {out, in}, Dtype::Int32, tensor::take(keys, 0, 0)), Dtype::UInt32);
  const Array high = tensor::random::bernoulli(Array(0.5f), {out, in}, tensor::take(keys, 1, 0));
  layer.base_q = corvane::Sonark2Container::packTwoBitCodes(codes);
  layer.residual_q = corvane::Sonark2Container::packTwoBitCodes(tensor::where(high, codes, Array(1u, Dtype::UInt32)));
  const Array lo = tensor::random::uniform(Array(0.005f), Array(0.02f), {out}, Dtype::Float32, tensor::take(keys, 2, 0));
  layer.row_lo = tensor::astype(lo, Dtype::Float16);
  layer.row_hi = tensor::astype(lo * Array(2.0f), Dtype::Float16);
  if (layer.bias) layer.bias = tensor::zeros({out}, Dtype::BFloat16);
  tensor::eval({layer.base_q, layer.residual_q, layer.row_lo, layer.row_hi});
  layer.prepareScales();
}

// The release model in the converted Sonark-2 form, its packed layers filled with random codes.
ParakeetModel& releaseSonark2Model() {
  static std::shared_ptr<ParakeetModel> model = [] {
    nlohmann::json c = releaseConfig();
    c["model_type"] = "sonark2";
    nlohmann::json modules = nlohmann::json::array();
    const auto raw = corvane::ParakeetRawConfig::decode(c);
    for (const auto& m : corvane::Sonark2Config::expectedProjections(corvane::ParakeetConfigParser::parseTDT(raw).encoder))
      modules.push_back({{"name", m.name}, {"shape", m.shape}});
    c["sonark2_modules"] = modules;
    const auto config = corvane::Sonark2Config::decode(c);
    auto m = ParakeetModel::make(config.parakeet);
    const auto layers = m->installPackedLinears(config);
    finishReleaseModel(*m);
    for (size_t i = 0; i < layers.size(); ++i) fillPacked(*layers[i], 100 + i);
    m->usesSonark2Frontend = true;
    return m;
  }();
  return *model;
}

void transcribe(benchmark::State& state, ParakeetModel& model, double seconds) {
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

void ParakeetTranscribe10s(benchmark::State& state) { transcribe(state, releaseModel(), 10); }
void ParakeetTranscribe60s(benchmark::State& state) { transcribe(state, releaseModel(), 60); }
void Sonark2Transcribe10s(benchmark::State& state) { transcribe(state, releaseSonark2Model(), 10); }
void Sonark2Transcribe60s(benchmark::State& state) { transcribe(state, releaseSonark2Model(), 60); }

// One [4096, 1024] projection over the 126 frames of 10 s; range(0) 1 is the dense float32 product.
void Sonark2PackedLinear(benchmark::State& state) {
  corvane::Sonark2PackedLinear layer(1024, 4096, true);
  fillPacked(layer, 7);
  const Array x = tensor::random::normal({1, 126, 1024}, Dtype::BFloat16);
  const Array dense = tensor::random::normal({4096, 1024}) * Array(0.01f);
  tensor::eval({x, dense});
  for (auto _ : state) {
    Array y = state.range(0) == 0 ? layer(x) : tensor::matmul(tensor::astype(x, Dtype::Float32), tensor::transpose(dense));
    tensor::eval({y});
  }
}

BENCHMARK(ParakeetTranscribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(ParakeetTranscribe60s)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(Sonark2PackedLinear)->Arg(0)->Arg(1)->ArgNames({"dense"})->Unit(benchmark::kMillisecond);
BENCHMARK(Sonark2Transcribe10s)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(Sonark2Transcribe60s)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
