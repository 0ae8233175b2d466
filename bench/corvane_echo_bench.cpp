// The Echo voice at assumed release shapes (the Irodori default widths: latent 64, model 1280,
// 12 layers of 20 heads, intermediate 3680, text encoder 512 wide with 10 layers, speaker encoder
// 768 wide with 8 layers and patch 4, timestep 512, rank 192) with random float32 weights, the
// Fish S1 DAC default build, 40 steps guided in [0.5, 1], 640 frames (29.7 s) and a 5 s reference,
// on two threads (TENSOR_NUM_THREADS=2).
//
// EchoSentence is the whole synthesis (its first audio is its only audio), with its real-time
// factor. EchoSampling is the part the plain-torch peer (bench/corvane_echo_peer.py) times: the
// contexts and the 40 steps. EchoGuidedStep, EchoDecode and EchoReferenceEncode take the parts
// apart.
//
// Limits: a step reads 310 M weights with the contexts' keys and values cached (1.24 GB, 62 ms
// at 20 GB/s; 2.5 s for 40 steps, a factor of 0.08), but computes: 20 guided steps on three rows
// and 20 on one, 34.9 TFLOP, 189 s at the 184-191 GFLOP/s of OpenBLAS's sgemm on 2 threads here,
// a factor of 6.4; plus the codec's decode of 640 frames and the reference's encode, which always
// runs on 2048 x 640 samples (one fixed chunk).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "CorvaneCodecs/FishS1DAC/FishS1DAC.h"
#include "CorvaneTTS/Echo/EchoTTSModel.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::EchoTTSModel;
using tensor::Array;

constexpr int kFrames = 640;
constexpr int kSteps = 40;
const char* kText =
    "The mitochondria is the powerhouse of the cell, and today we will see why that matters.";

corvane::EchoTTSConfig releaseConfig() {
  return corvane::EchoTTSConfig::decode(nlohmann::json::parse(R"({
    "model_type": "echo_tts", "sample_rate": 44100, "max_text_length": 768,
    "max_speaker_latent_length": 640, "audio_downsample_factor": 2048, "normalize_text": true,
    "delete_blockwise_modules": true, "pca_filename": "pca_state.safetensors",
    "fish_codec_repo": "local/fish",
    "dit": {"latent_size": 64, "model_size": 1280, "num_layers": 12, "num_heads": 20,
            "intermediate_size": 3680, "norm_eps": 1e-5, "text_vocab_size": 256,
            "text_model_size": 512, "text_num_layers": 10, "text_num_heads": 8,
            "text_intermediate_size": 1331, "speaker_patch_size": 4, "speaker_model_size": 768,
            "speaker_num_layers": 8, "speaker_num_heads": 12, "speaker_intermediate_size": 1996,
            "timestep_embed_size": 512, "adaln_rank": 192},
    "sampler": {"num_steps": 40, "cfg_scale_text": 3.0, "cfg_scale_speaker": 5.0, "cfg_min_t": 0.5,
                "cfg_max_t": 1.0, "sequence_length": 640}})"));
}

// Built once; every weight drawn before the first timing.
EchoTTSModel& voice() {
  static const std::shared_ptr<EchoTTSModel> model = [] {
    auto codec = corvane::buildFishS1DAC(corvane::FishS1DACBuildConfig{});
    codec->train(false);
    corvane::EchoTTSPCAState pca{tensor::random::normal({64, codec->latentDim}) * Array(0.03f),
                                 tensor::zeros({codec->latentDim}), 1.0f};
    auto m = std::make_shared<EchoTTSModel>(releaseConfig(),
                                            std::make_shared<corvane::EchoFishS1Codec>(codec), pca);
    m->train(false);
    for (const auto& [_, p] : m->parameters()) (void)p.data<float>();
    for (const auto& [_, p] : codec->parameters()) (void)p.data<float>();
    return m;
  }();
  return *model;
}

Array reference() {
  return tensor::random::normal({5 * 44100}) * Array(0.1f);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void EchoSentence(benchmark::State& state) {
  EchoTTSModel& echo = voice();
  const Array ref = reference();
  const double audio = kFrames * 2048.0 / 44100.0;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = echo.generateWithInfo(kText, ref, 0, kSteps, kFrames);
    benchmark::DoNotOptimize(result.first);
    total += seconds(start);
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["real_time_factor"] = audio / each;
  state.counters["first_audio_s"] = each;
}
BENCHMARK(EchoSentence)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void EchoSampling(benchmark::State& state) {
  EchoTTSModel& echo = voice();
  const auto tokens = corvane::echoTextTokens({kText}, 768, true);
  const Array speaker = tensor::random::normal({1, 104, 64});
  const Array mask = tensor::ones({1, 104}, tensor::Dtype::Bool);
  for (auto _ : state) {
    auto latents = corvane::echoSampleLatents(*echo.model, speaker, mask, tokens.ids, tokens.mask,
                                              0, kSteps, echo.config.sampler, kFrames);
    benchmark::DoNotOptimize(latents);
  }
}
BENCHMARK(EchoSampling)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void EchoGuidedStep(benchmark::State& state) {
  corvane::EchoDiT& dit = *voice().model;
  const auto tokens = corvane::echoTextTokens({kText}, 768, true);
  const Array speaker = tensor::random::normal({1, 104, 64});
  auto text = dit.textKeyValues(tokens.ids, tokens.mask);
  auto spk = dit.speakerKeyValues(speaker);
  const auto text3 = corvane::echoConcatenateKeyValues({text, text, text});
  const auto spk3 = corvane::echoConcatenateKeyValues({spk, spk, spk});
  const Array tm3 = tensor::concatenate({tokens.mask, tokens.mask, tokens.mask}, 0);
  const Array sm3 = tensor::ones({3, 104}, tensor::Dtype::Bool);
  const Array x = tensor::random::normal({3, kFrames, 64});
  for (auto _ : state) {
    Array v = dit(x, tensor::full({3}, Array(0.7f)), tm3, sm3, text3, spk3);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(EchoGuidedStep)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void EchoDecode(benchmark::State& state) {
  EchoTTSModel& echo = voice();
  const Array latents = tensor::random::normal({1, kFrames, 64});
  for (auto _ : state) {
    Array audio = corvane::echoLatentsToAudio(*echo.fishAE, echo.pcaState->pcaComponents,
                                              echo.pcaState->pcaMean, latents, 1.0f);
    benchmark::DoNotOptimize(audio);
  }
}
BENCHMARK(EchoDecode)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void EchoReferenceEncode(benchmark::State& state) {
  EchoTTSModel& echo = voice();
  const Array ref = tensor::expand_dims(reference(), 0);
  for (auto _ : state) {
    auto encoded =
        corvane::echoEncodeReference(*echo.fishAE, echo.pcaState->pcaComponents,
                                     echo.pcaState->pcaMean, ref, 640, 2048 * 640, 2048, 1.0f, 4);
    benchmark::DoNotOptimize(encoded.first);
  }
}
BENCHMARK(EchoReferenceEncode)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
