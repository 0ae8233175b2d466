// The Kokoro and Kitten voices at release shapes with random weights in float32. Run with
// TENSOR_NUM_THREADS=2; bench/kokoro_peer.py times the same in plain torch. Counters: the
// real-time factor (compute seconds per second of audio) and peak memory.
//
// Shapes (those the checkpoints decide taken as the released voices have them): ALBERT 12
// passes of one 768-wide layer, 12 heads, inner 2048, embedding 128, 512 positions, 178
// symbols; hidden 512, style 128, 3 layers, 50 duration bins; generator C0 512, rates [10, 6],
// kernels [20, 12], resblock kernels [3, 7, 11] with dilations [1, 3, 5], n 20, hop 5. Kitten
// has the same shapes with its own networks (decoder widths 1024 and 512). A sentence is 40
// phoneme ids between the two boundary ids; the duration projection is set to give every
// token 5 frames, so each run makes 42 · 5 · 2 · 300 = 126,000 samples (5.25 s).
//
// Limits (20 GB/s; 176 GFLOP/s for 2 cores): 82 M weights, 0.33 GB read once per call (16 ms);
// about 63 GFLOP per second of audio, mostly the generator's resblocks at 800 and 4,800 frames
// per second: 0.36 s per second of audio, a factor of 0.36, plus the recurrent layers (five
// over the tokens and one over the frames, one small product per step). The inverses turn
// 24,001 frames of 11 bins into 5 s: memory-bound, well under a millisecond of traffic.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneTTS/Kitten/Kitten.h"
#include "CorvaneTTS/Kokoro/Kokoro.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

namespace nn = tensor::nn;
using tensor::Array;

constexpr int kPhonemes = 40;
constexpr int kFramesPerToken = 5;
constexpr double kSampleRate = 24000;
constexpr int kInverseFrames = 24001;

nlohmann::json plbert() {
  return {{"num_hidden_layers", 12},   {"num_attention_heads", 12},      {"hidden_size", 768},
          {"intermediate_size", 2048}, {"max_position_embeddings", 512}, {"embedding_size", 128}};
}

nlohmann::json istftnet() {
  return {{"resblock_kernel_sizes", {3, 7, 11}},
          {"upsample_rates", {10, 6}},
          {"upsample_initial_channel", 512},
          {"resblock_dilation_sizes", {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}}},
          {"upsample_kernel_sizes", {20, 12}},
          {"gen_istft_n_fft", 20},
          {"gen_istft_hop_size", 5}};
}

// Random weight directions (the layers start from ones, which a checkpoint replaces), as the
// plain torch reference draws them. Zero weights and a bias of logit(1/10) on the 50 bins:
// every token lasts 50/10 = 5 frames. The post-convolution's gain is small so that exp() of the
// log-magnitudes stays finite, as in the reference.
template <class Model>
void settle(Model& m) {
  std::map<std::string, Array> directions;
  for (const auto& [name, array] : m.parameters())
    if (name.ends_with("weight_v"))
      directions[name] = tensor::random::deferred_normal(array.shape());
  m.update(directions);
  auto& projection = *m.predictor->durationProj->linearLayer;
  const int bins = projection.weight.shape(0);
  projection.weight = tensor::zeros(projection.weight.shape());
  projection.bias = tensor::full({bins}, Array(std::log(0.1f / 0.9f)));
  auto& post = *m.decoder->generator->convPost;
  post.weight_g = post.weight_g * Array(0.02f);
  corvane::finishKokoroKittenLoad(m);
}

std::shared_ptr<nn::Module>& heldModel() {
  static std::shared_ptr<nn::Module> held;
  return held;
}

// One release-size model at a time: building another releases the one held before.
template <class M>
std::shared_ptr<M> hold(const std::function<std::shared_ptr<M>()>& make) {
  if (auto m = std::dynamic_pointer_cast<M>(heldModel())) return m;
  heldModel().reset();
  tensor::clear_cache();
  auto m = make();
  heldModel() = m;
  return m;
}

std::shared_ptr<corvane::KokoroModel> kokoro() {
  return hold<corvane::KokoroModel>([] {
    nlohmann::json j = {{"hidden_dim", 512},
                        {"n_token", 178},
                        {"style_dim", 128},
                        {"n_layer", 3},
                        {"max_dur", 50},
                        {"asr_res_dim", 64},
                        {"vocab", nlohmann::json::object()},
                        {"plbert", plbert()},
                        {"istftnet", istftnet()}};
    auto m = std::make_shared<corvane::KokoroModel>(corvane::KokoroConfig::decode(j), std::nullopt,
                                                    nullptr);
    settle(*m);
    return m;
  });
}

std::shared_ptr<corvane::KittenTTSModel> kitten() {
  return hold<corvane::KittenTTSModel>([] {
    nlohmann::json j = {{"model_type", "kitten_tts"},
                        {"hidden_dim", 512},
                        {"max_conv_dim", 1024},
                        {"decoder_out_dim", 512},
                        {"max_dur", 50},
                        {"n_layer", 3},
                        {"n_mels", 80},
                        {"n_token", 178},
                        {"style_dim", 128},
                        {"text_encoder_kernel_size", 5},
                        {"asr_res_dim", 64},
                        {"plbert", plbert()},
                        {"istftnet", istftnet()}};
    auto m =
        std::make_shared<corvane::KittenTTSModel>(corvane::KittenTTSConfig::decode(j), nullptr);
    settle(*m);
    return m;
  });
}

double weightCount(const nn::Module& m) {
  double n = 0;
  for (const auto& [name, array] : m.parameters()) n += static_cast<double>(array.size());
  return n;
}

template <class Model>
void sentence(benchmark::State& state, Model& model) {
  tensor::random::seed(3);
  std::vector<int> ids{0};
  const auto draws = tensor::random::randint(Array(1), Array(178), {kPhonemes}).to_vector<int>();
  ids.insert(ids.end(), draws.begin(), draws.end());
  ids.push_back(0);
  const Array tokens(ids, {1, static_cast<int>(ids.size())});
  const Array style = tensor::random::normal({1, 256}) * Array(0.5f);
  tensor::eval({style});
  const auto run = [&] {
    auto out = model(tokens, style, 1.0f);
    tensor::eval({out.audio, out.durations});
    return out;
  };
  run();  // one-off costs
  tensor::reset_peak_memory();
  double compute = 0;
  corvane::KokoroForward out;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    out = run();
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto durations = out.durations.template to_vector<int>();
  for (const int d : durations)
    if (d != kFramesPerToken) state.SkipWithError("unexpected durations");
  const double seconds = static_cast<double>(out.audio.size()) / kSampleRate;
  if (!std::isfinite(tensor::sum(tensor::abs(out.audio)).template item<float>()))
    state.SkipWithError("waveform not finite");
  state.counters["audio_s"] = seconds;
  state.counters["real_time_factor"] = compute / static_cast<double>(state.iterations()) / seconds;
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  state.counters["weights_M"] = weightCount(model) / 1e6;
}

void KokoroSentence(benchmark::State& state) {
  sentence(state, *kokoro());
}
void KittenSentence(benchmark::State& state) {
  sentence(state, *kitten());
}

std::pair<Array, Array> spectrum() {
  tensor::random::seed(4);
  const Array magnitude = tensor::abs(tensor::random::normal({1, 11, kInverseFrames}));
  const Array phase =
      tensor::random::uniform(Array(-3.1415925f), Array(3.1415925f), {1, 11, kInverseFrames});
  tensor::eval({magnitude, phase});
  return {magnitude, phase};
}

template <class Inverse>
void inverse(benchmark::State& state, const Inverse& f) {
  const auto [magnitude, phase] = spectrum();
  tensor::eval({f(magnitude, phase)});
  double compute = 0;
  Array out;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    out = f(magnitude, phase);
    tensor::eval({out});
    compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (out.size() != static_cast<size_t>((kInverseFrames - 1) * 5))
    state.SkipWithError("unexpected length");
  state.counters["ms"] = compute / static_cast<double>(state.iterations()) * 1e3;
}

void KokoroInverse5s(benchmark::State& state) {
  const corvane::KokoroSTFT stft(20, 5, 20);
  inverse(state, [&](const Array& m, const Array& p) { return stft.inverse(m, p); });
}

void KittenInverse5s(benchmark::State& state) {
  const corvane::KittenGenerator generator(128, corvane::ISTFTNetConfig::decode(istftnet()));
  inverse(state, [&](const Array& m, const Array& p) { return generator.inverse(m, p); });
}

}  // namespace

BENCHMARK(KokoroInverse5s)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(KittenInverse5s)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(KokoroSentence)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(KittenSentence)->Unit(benchmark::kSecond)->Iterations(3);

BENCHMARK_MAIN();
