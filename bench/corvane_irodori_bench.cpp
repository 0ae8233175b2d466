// The Irodori voice at its default sizes (latent 32 at 48 kHz with a hop of 1920, model 1280 wide
// with 12 layers of 20 heads, text encoder 512 wide with 10 layers over 256 tokens, speaker
// encoder 768 wide with 8 layers, timestep 512, rank 192) with random weights in float32 or
// bfloat16 (the second argument; the codec stays float32), the default DAC-VAE build at latent
// width 32, 40 steps guided in [0.5, 1], no duration predictor, so the sampler's sequence length
// sets the length (the first argument: 250 frames for 10 s, the default 750 for 30 s), and a
// 10 s reference, on two threads (TENSOR_NUM_THREADS=2). Random weights come without a
// tokenizer: each character is one token, about what the voice's own tokenizer gives Japanese.
//
// IrodoriSentence is the whole synthesis (the reference's encode, the encoders, the sampling,
// the chunked decode and the cut) with the real-time factor (compute seconds per second of
// audio); its first audio is its only audio. IrodoriSampling is the part the plain-torch peer
// (bench/irodori_peer.py) times: the encoders and the 40 steps. IrodoriConditions is the text
// and speaker encoders alone.
//
// Limits: a step reads 310 M weights with the contexts' keys and values cached (1.24 GB, 62 ms
// at 20 GB/s; 2.5 s for 40 steps), but computes: 20 guided steps on three rows and 20 on one,
// 13.3 TFLOP at 250 frames and 41.9 at 750, 72 s and 226 s at the 184-191 GFLOP/s of OpenBLAS's
// sgemm on 2 threads here (a factor of 7.2 and 7.5); the encoders (34 M and 60 M weights) run
// once; decoding is DACVAEDecodeChunked10s per 10 s and the reference's encode DACVAEEncode10s
// (bench/corvane_dac_bench.cpp).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneCodecs/DACVAEDecoder/DACVAE.h"
#include "CorvaneTTS/Irodori/IrodoriSampler.h"
#include "CorvaneTTS/Irodori/IrodoriTTSModel.h"
#include "SpeechBenchSupport.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace {

using corvane::IrodoriTTSModel;
using tensor::Array;

constexpr int kSteps = 40;
// About 10 s of speech; the text is padded to 256 tokens whatever its length.
const char* kText =
    "ミトコンドリアは細胞の発電所と呼ばれています。今日は、それがなぜ大切なのかを、"
    "教室と家で学ぶすべての生き物について、いっしょに確かめていきましょう。";

// One id per Unicode scalar, below the vocabulary's size; "<s>" is 1 and "</s>" 2.
class CharacterTokenizer : public kestro::PretrainedTokenizer {
 public:
  explicit CharacterTokenizer(int vocabulary) : vocabulary_(vocabulary) {}
  std::vector<int> encode(const std::string& text) const override {
    std::vector<int> ids;
    for (std::size_t i = 0; i < text.size();) {
      const unsigned char lead = static_cast<unsigned char>(text[i]);
      const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      unsigned scalar = length == 1 ? lead : lead & (0x7F >> length);
      for (int k = 1; k < length && i + k < text.size(); ++k)
        scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      ids.push_back(3 + static_cast<int>(scalar % static_cast<unsigned>(vocabulary_ - 3)));
      i += length;
    }
    return ids;
  }
  std::string decode(const std::vector<int>&) const override { return {}; }
  std::string decode(const std::vector<int>&, kestro::SpecialTokens) const override { return {}; }
  std::optional<int> tokenToId(const std::string& token) const override {
    if (token == "<s>") return 1;
    if (token == "</s>") return 2;
    return std::nullopt;
  }
  std::optional<int> eosTokenId() const override { return 2; }
  std::optional<int> bosTokenId() const override { return 1; }
  std::vector<int> applyChatTemplate(const nlohmann::json&,
                                     kestro::GenerationPrompt) const override {
    return {};
  }

 private:
  int vocabulary_;
};

corvane::IrodoriTTSConfig releaseConfig(int frames) {
  corvane::IrodoriTTSConfig c;  // the defaults: no duration predictor, speaker routing
  c.sampler.sequenceLength = frames;
  return c;
}

// Arguments: latent frames (250 or 750), bfloat16 (0 or 1).
std::shared_ptr<IrodoriTTSModel> voice(const benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const bool bf16 = state.range(1) != 0;
  const std::string name = std::to_string(frames) + (bf16 ? " bfloat16" : " float32");
  return corvane::bench::hold<IrodoriTTSModel>(name, [frames, bf16] {
    tensor::random::seed(0);
    auto m = std::make_shared<IrodoriTTSModel>(releaseConfig(frames));
    m->train(false);
    if (bf16) corvane::bench::toBFloat16(*m);
    corvane::DACVAEConfig codec;
    codec.codebookDim = m->config.dit.latentDim;
    m->dacvae = std::make_shared<corvane::DACVAE>(codec);
    m->dacvae->train(false);
    m->tokenizer =
        std::make_shared<CharacterTokenizer>(static_cast<int>(m->config.dit.textVocabSize));
    corvane::bench::drawWeights(*m);
    corvane::bench::drawWeights(*m->dacvae);
    return m;
  });
}

Array reference() {
  tensor::random::seed(1);
  const Array audio = tensor::random::normal({10 * 48000}) * Array(0.1f);
  tensor::eval({audio});
  return audio;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void IrodoriSentence(benchmark::State& state) {
  auto m = voice(state);
  const Array ref = reference();
  tensor::reset_peak_memory();
  double compute = 0, samples = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Array wav = m->synthesize(kText, std::nullopt, ref, 0);
    tensor::eval({wav});
    compute += since(start);
    samples = static_cast<double>(wav.size());
    if (!std::isfinite(tensor::sum(tensor::abs(wav)).item<float>()))
      state.SkipWithError("waveform not finite");
  }
  const double each = compute / static_cast<double>(state.iterations());
  // The cut may shorten random latents; the rate counts the frames sampled.
  const double audio = static_cast<double>(state.range(0)) *
                       static_cast<double>(m->config.audioDownsampleFactor) /
                       static_cast<double>(m->sampleRate());
  state.counters["audio_s"] = audio;
  state.counters["kept_audio_s"] = samples / m->sampleRate();
  state.counters["real_time_factor"] = each / audio;
  state.counters["first_audio_s"] = each;
  if (const auto t = m->lastTimings()) {
    state.counters["encode_s"] = t->encode;
    state.counters["sampling_s"] = t->sampler;
    state.counters["decode_s"] = t->decode;
  }
  state.counters["peak_memory_GB"] = static_cast<double>(tensor::get_peak_memory()) / 1e9;
}

// The encoders from token ids and reference latents, then the 40 steps.
void IrodoriSampling(benchmark::State& state) {
  auto m = voice(state);
  auto& net = *m->model;
  const auto [ids, mask] = m->tokenizeText(kText);
  tensor::random::seed(2);
  const Array latent = tensor::random::normal({1, static_cast<int>(state.range(0)), 32});
  const Array latentMask = tensor::ones({1, latent.shape(1)}, tensor::Dtype::Bool);
  const auto params = corvane::IrodoriSamplerParams::from(m->config.sampler);
  for (auto _ : state) {
    corvane::IrodoriEncodedConditions c{
        net.textNorm(net.encodeConditionTokens(*net.textEncoder, ids, mask)), mask};
    const auto [patches, patchMask] = corvane::patchLatentSequence(latent, latentMask, 1);
    c.speakerState = net.speakerNorm(net.speakerEncoder(patches, patchMask));
    c.speakerMask = patchMask;
    const Array x = corvane::irodoriSampleEulerRF(net, ids, mask, latent, latentMask, std::nullopt,
                                                  std::nullopt, 32, latent.shape(1), 0, params, c);
    tensor::eval({x});
  }
  state.counters["text_tokens"] = static_cast<double>(ids.shape(1));
}

// The text and speaker encoders alone, as the sentence runs them (text from its tokens, the
// speaker from the reference's latents).
void IrodoriConditions(benchmark::State& state) {
  auto m = voice(state);
  auto& net = *m->model;
  const auto [ids, mask] = m->tokenizeText(kText);
  tensor::random::seed(2);
  const Array latent = tensor::random::normal({1, static_cast<int>(state.range(0)), 32});
  const Array latentMask = tensor::ones({1, latent.shape(1)}, tensor::Dtype::Bool);
  for (auto _ : state) {
    const Array text = net.textNorm(net.encodeConditionTokens(*net.textEncoder, ids, mask));
    const auto [patches, patchMask] = corvane::patchLatentSequence(latent, latentMask, 1);
    const Array speaker = net.speakerNorm(net.speakerEncoder(patches, patchMask));
    tensor::eval({text, speaker});
  }
}

}  // namespace

void settings(benchmark::internal::Benchmark* b) {
  b->ArgNames({"frames", "bf16"})
      ->Args({250, 0})
      ->Args({750, 0})
      ->Args({250, 1})
      ->Args({750, 1})
      ->Unit(benchmark::kSecond)
      ->Iterations(1)
      ->UseRealTime();
}
BENCHMARK(IrodoriSentence)->Apply(settings);
BENCHMARK(IrodoriSampling)->Apply(settings);
BENCHMARK(IrodoriConditions)
    ->ArgNames({"frames", "bf16"})
    ->Args({250, 0})
    ->Args({250, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

BENCHMARK_MAIN();
