// The speech-token decoders and speaker encoders at their release shapes with random float32
// weights: S3Gen and Step-Audio-2 tokens to waveform, the HiFT vocoder, the S3 tokenizer, CAM++, the
// Ming CAM++ and ECAPA-TDNN. Each reports
// its real-time factor (compute seconds per second of audio) and the memory-bound limit (weight
// bytes read per call at 20 GB/s, the 2-core budget) as counters. Run with TENSOR_NUM_THREADS=1
// and =2 (2 by default).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "CorvaneCodecs/HiFT/HiFT.h"
#include "CorvaneCodecs/S3Gen/S3Gen.h"
#include "CorvaneCodecs/S3Gen/S3Tokenizer.h"
#include "CorvaneCodecs/SpeakerEncoders/CAMPPlus.h"
#include "CorvaneCodecs/SpeakerEncoders/EcapaTdnn.h"
#include "CorvaneCodecs/SpeakerEncoders/MingCAMPPlus.h"
#include "CorvaneCodecs/StepAudio2/StepAudio2.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

double weightBytes(const tensor::nn::Module& m) {
  double bytes = 0;
  for (const auto& [name, a] : m.parameters()) bytes += static_cast<double>(a.nbytes());
  return bytes;
}

/// Times `body` per iteration and reports the real-time factor and the memory-bound limit.
template <typename Body>
void measure(benchmark::State& state, double audioSeconds, double bytesPerCall, Body body) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["real_time_factor"] = total / static_cast<double>(state.iterations()) / audioSeconds;
  state.counters["memory_bound_s"] = bytesPerCall / 20e9;
  state.counters["memory_bound_rtf"] = bytesPerCall / 20e9 / audioSeconds;
}

Array noise(const tensor::Shape& shape, uint64_t seed, float scale = 0.1f) {
  return tensor::random::normal(shape, tensor::Dtype::Float32, 0.0f, scale, tensor::random::key(seed));
}

void S3GenTokensToWave(benchmark::State& state) {
  static auto model = [] {
    auto m = std::make_shared<corvane::CausalMaskedDiffWithXvec>();
    m->eval();
    return m;
  }();
  const Array token = tensor::random::randint(Array(0), Array(6561), {1, 50}, tensor::Dtype::Int32, tensor::random::key(1));
  const Array prompt = tensor::random::randint(Array(0), Array(6561), {1, 75}, tensor::Dtype::Int32, tensor::random::key(2));
  const Array feat = noise({1, 150, 80}, 3, 1.0f);
  const Array emb = noise({1, 192}, 4, 1.0f);
  // The encoder once, the estimator ten times (batches of 2), the vocoder once.
  const double bytes = weightBytes(*model->encoder) + 10 * weightBytes(*model->decoder->estimator) +
                       weightBytes(*model->mel2wav);
  measure(state, 2.0, bytes, [&] {
    const Array mel = model->inference(token, Array({50}), prompt, Array({75}), feat, emb, 10);
    benchmark::DoNotOptimize(model->vocoder(mel).first);
  });
}

// As S3GenTokensToWave, with the diffusion-transformer flow and the Step-Audio-2 vocoder.
void StepAudio2TokensToWave(benchmark::State& state) {
  static auto model = [] {
    auto m = std::make_shared<corvane::StepAudio2Token2Wav>();
    m->eval();
    return m;
  }();
  const Array token = tensor::random::randint(Array(0), Array(6561), {50}, tensor::Dtype::Int32, tensor::random::key(1));
  const Array prompt = tensor::random::randint(Array(0), Array(6561), {1, 75}, tensor::Dtype::Int32, tensor::random::key(2));
  const corvane::StepAudio2Prompt p(prompt, Array({75}), noise({1, 150, 80}, 3, 1.0f), noise({1, 192}, 4, 1.0f));
  // The noise buffer is a parameter but only its first frames are read.
  const double bytes = weightBytes(*model->flow->encoder) + 10 * weightBytes(*model->flow->decoder->estimator) +
                       weightBytes(*model->hift);
  measure(state, 2.0, bytes, [&] { benchmark::DoNotOptimize(model->decode(token, p, 10)); });
}

void HiFT10s(benchmark::State& state) {
  static auto hift = [] {
    auto g = std::make_shared<corvane::HiFTGenerator>();
    g->eval();
    return g;
  }();
  const Array mel = noise({1, 80, 500}, 5, 1.0f) - Array(5.0f);
  measure(state, 10.0, weightBytes(*hift), [&] { benchmark::DoNotOptimize((*hift)(mel).first); });
}

void S3Tokenizer10s(benchmark::State& state) {
  static auto tok = [] {
    auto t = std::make_shared<corvane::S3TokenizerV2>();
    t->eval();
    return t;
  }();
  const Array audio = noise({160000}, 6);
  measure(state, 10.0, weightBytes(*tok), [&] {
    const Array mel = tensor::expand_dims(corvane::s3TokenizerLogMelSpectrogram(audio, 16000, 128, 400, 160), 0);
    benchmark::DoNotOptimize(tok->quantize(mel, Array({mel.shape(2)})).first);
  });
}

void CAMPPlus10s(benchmark::State& state, bool referenceCompatible) {
  auto cam = std::make_shared<corvane::CAMPPlus>(80, 192, 32, 4, 128, 32, "batchnorm-relu", referenceCompatible);
  cam->eval();
  const Array audio = noise({160000}, 7);
  measure(state, 10.0, weightBytes(*cam), [&] { benchmark::DoNotOptimize(cam->inference({audio}, 16000)); });
}

void MingCAMPPlus10s(benchmark::State& state) {
  auto cam = std::make_shared<corvane::MingCAMPPlus>();
  cam->eval();
  const Array audio = noise({160000}, 9);
  measure(state, 10.0, weightBytes(*cam), [&] {
    benchmark::DoNotOptimize((*cam)(tensor::expand_dims(corvane::MingCAMPPlus::features(audio), 0)));
  });
}

// The IndexTTS settings, on 80 features (the owner's width), 100 frames a second.
void EcapaTdnn10s(benchmark::State& state) {
  corvane::EcapaTdnnConfig c(80, 512, 256, {}, {}, 128, 8, 128, true, true);
  auto net = std::make_shared<corvane::EcapaTdnnBackbone>(c);
  net->eval();
  const Array feats = noise({1, 1000, 80}, 8, 1.0f);
  measure(state, 10.0, weightBytes(*net), [&] { benchmark::DoNotOptimize((*net)(feats)); });
}

BENCHMARK(S3GenTokensToWave)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(StepAudio2TokensToWave)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(HiFT10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(S3Tokenizer10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(CAMPPlus10s, s3gen, false)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(CAMPPlus10s, confucius4, true)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(MingCAMPPlus10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(EcapaTdnn10s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  setenv("TENSOR_NUM_THREADS", "2", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
