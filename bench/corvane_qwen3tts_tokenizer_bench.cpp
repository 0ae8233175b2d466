// The Qwen3-TTS speech tokenizer and speaker encoder at their default configurations with random
// weights (every one drawn and read before the first timing), in float32 and bfloat16 (the
// argument: 0 float32, 1 bfloat16), on two threads. Counter: the real-time factor, compute
// seconds per second of audio. bench/qwen3tts_tokenizer_peer.py times the same in plain torch.
//
// Qwen3TTSDecode10s: 125 code frames (10 s at 24 kHz) through `decode` (one 300-frame chunk).
// Qwen3TTSStreamingChunk: 25 frames through `streamingStep` after 100 earlier frames (2 s).
// Qwen3TTSEncode10s: 10 s of audio through `encode` (16 of 32 codebooks kept).
// Qwen3TTSSpeakerEmbedding10s: the log-mel front end and the speaker encoder on 10 s.
//
// Limits (20 GB/s, the 2-core sgemm peak of about 176 GFLOP/s): the decoder reads 114 M weights
// (0.46 GB in float32, 23 ms per call or chunk) and does 2.48 G multiply-adds per frame
// (4.96 GFLOP, 28 ms), so 10 s decode in about 3.5 s (a factor of 0.35) and a 25-frame chunk in
// 0.70 s; the encoder needs about 57 GFLOP for 10 s (0.33 s), the speaker encoder about
// 10 GFLOP (57 ms).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "CorvaneTTS/Qwen3TTSSpeakerEncoder/Qwen3TTSSpeakerEncoder.h"
#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizer.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;
using tensor::Dtype;

// Random values for every parameter, drawn now: usage counts of one, small weights elsewhere.
void randomise(tensor::nn::Module& module, Dtype dtype) {
  std::map<std::string, Array> weights;
  auto key = tensor::random::key(76);
  for (const auto& [name, value] : module.parameters()) {
    auto [next, sub] = tensor::random::split(key);
    key = next;
    const bool usage = name.find("cluster_usage") != std::string::npos;
    Array w = usage ? tensor::ones(value.shape())
                    : tensor::random::normal(value.shape(), Dtype::Float32, 0.0f, 0.02f, sub);
    weights.emplace(name, tensor::astype(w, dtype));
  }
  module.update(weights, tensor::nn::Verify::All);
  corvane::updateCodebooks(module);
  module.train(false);
}

std::shared_ptr<corvane::Qwen3TTSSpeechTokenizer> tokenizer(int dtype) {
  static std::map<int, std::shared_ptr<corvane::Qwen3TTSSpeechTokenizer>> made;
  auto& t = made[dtype];
  if (!t) {
    corvane::Qwen3TTSTokenizerConfig config;
    config.encoderConfig = corvane::Qwen3TTSTokenizerEncoderConfig{};
    t = std::make_shared<corvane::Qwen3TTSSpeechTokenizer>(config);
    randomise(*t, dtype ? Dtype::BFloat16 : Dtype::Float32);
  }
  return t;
}

std::shared_ptr<corvane::Qwen3TTSSpeakerEncoder> speaker(int dtype) {
  static std::map<int, std::shared_ptr<corvane::Qwen3TTSSpeakerEncoder>> made;
  auto& s = made[dtype];
  if (!s) {
    s = std::make_shared<corvane::Qwen3TTSSpeakerEncoder>(corvane::Qwen3TTSSpeakerEncoderConfig());
    randomise(*s, dtype ? Dtype::BFloat16 : Dtype::Float32);
  }
  return s;
}

Array codes(int frames, int seed) {
  return tensor::random::randint(Array(0), Array(2048), {1, frames, 16}, Dtype::Int32,
                                 tensor::random::key(seed));
}

Array audio10s() {
  return tensor::random::normal({1, 1, 240000}, Dtype::Float32, 0.0f, 0.1f, tensor::random::key(5));
}

void realTimeFactor(benchmark::State& state, double audioSeconds) {
  // Compute seconds per second of audio.
  state.counters["real_time_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * audioSeconds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Qwen3TTSDecode10s(benchmark::State& state) {
  auto t = tokenizer(static_cast<int>(state.range(0)));
  const Array c = codes(125, 1);
  for (auto _ : state) benchmark::DoNotOptimize(t->decode(c).first);
  realTimeFactor(state, 10.0);
}

void Qwen3TTSStreamingChunk(benchmark::State& state) {
  auto t = tokenizer(static_cast<int>(state.range(0)));
  auto& d = *t->decoder;
  const Array earlier = tensor::swapaxes(codes(100, 2), 1, 2);
  const Array chunk = tensor::swapaxes(codes(25, 3), 1, 2);
  for (auto _ : state) {
    state.PauseTiming();
    d.resetStreamingState();
    for (int start = 0; start < 100; start += 25)
      (void)d.streamingStep(tensor::slice(earlier, {0, 0, start}, {1, 16, start + 25}));
    state.ResumeTiming();
    benchmark::DoNotOptimize(d.streamingStep(chunk));
  }
  d.resetStreamingState();
  realTimeFactor(state, 2.0);
}

void Qwen3TTSEncode10s(benchmark::State& state) {
  auto t = tokenizer(static_cast<int>(state.range(0)));
  const Array wave = audio10s();
  for (auto _ : state) benchmark::DoNotOptimize(t->encode(wave));
  realTimeFactor(state, 10.0);
}

void Qwen3TTSSpeakerEmbedding10s(benchmark::State& state) {
  auto s = speaker(static_cast<int>(state.range(0)));
  const Array signal = tensor::reshape(audio10s(), {240000});
  for (auto _ : state) {
    const Array mel = corvane::speakerEncoderMelSpectrogram(signal, 24000, 1024, 256, 128);
    benchmark::DoNotOptimize((*s)(tensor::expand_dims(mel, 0)));
  }
  realTimeFactor(state, 10.0);
}

BENCHMARK(Qwen3TTSDecode10s)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Qwen3TTSStreamingChunk)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Qwen3TTSEncode10s)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Qwen3TTSSpeakerEmbedding10s)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Two threads, the budget the limits above are stated for.
  setenv("TENSOR_NUM_THREADS", "2", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
