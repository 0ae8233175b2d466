// BigVGAN, DACVAE and the Descript codec at their voices' sizes with random float32 weights.
// Run once with TENSOR_NUM_THREADS=1 and once with 2. The counter real_time_factor is compute
// seconds per second of audio; the label gives the weight bytes one call reads and the
// memory-bound limit at 20 GB/s. No goals yet: no voice that uses them is built.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "CorvaneCodecs/BigVGAN/BigVGAN.h"
#include "CorvaneCodecs/DACVAEDecoder/DACVAE.h"
#include "CorvaneCodecs/DescriptDAC/DescriptDAC.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

double weightBytes(const tensor::nn::Module& module, const std::string& prefix = "") {
  double bytes = 0;
  for (const auto& [key, value] : module.parameters()) {
    if (key.rfind(prefix, 0) == 0) bytes += static_cast<double>(value.nbytes());
  }
  return bytes;
}

void report(benchmark::State& state, double audioSeconds, double bytes) {
  state.counters["real_time_factor"] = benchmark::Counter(
      audioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  char label[96];
  std::snprintf(label, sizeof label, "weights %.0f MB, memory-bound limit %.1f ms", bytes / 1e6, bytes / 20e9 * 1e3);
  state.SetLabel(label);
}

// The Confucius4 voice's vocoder: 80 mels, 256 samples per frame, 1536 channels, type 1.
std::shared_ptr<corvane::BigVGAN> confuciusVocoder() {
  static auto vocoder = [] {
    corvane::BigVGANConfig c;
    c.numMels = 80;
    c.upsampleRates = {4, 4, 2, 2, 2, 2};
    c.upsampleKernelSizes = {8, 8, 4, 4, 4, 4};
    c.upsampleInitialChannel = 1536;
    c.resblock = corvane::BigVGANResBlockType::one;
    c.resblockKernelSizes = {3, 7, 11};
    c.resblockDilationSizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    c.activation = corvane::BigVGANActivationType::snakebeta;
    c.snakeLogscale = true;
    c.useBiasAtFinal = false;
    c.useTanhAtFinal = false;
    auto v = std::make_shared<corvane::BigVGAN>(c);
    v->train(false);
    return v;
  }();
  return vocoder;
}

std::shared_ptr<corvane::DACVAE> defaultDACVAE() {
  static auto codec = [] {
    auto c = std::make_shared<corvane::DACVAE>(corvane::DACVAEConfig{});
    c->train(false);
    return c;
  }();
  return codec;
}

// The Dia voice's codec: 44.1 kHz, 512 samples per frame, 9 codebooks of 1024 (the widths assumed).
std::shared_ptr<corvane::DescriptDAC> descriptCodec() {
  static auto codec = [] {
    corvane::DescriptDACConfig c;
    c.encoderDim = 64;
    c.encoderRates = {2, 4, 8, 8};
    c.latentDim = 1024;
    c.decoderDim = 1536;
    c.decoderRates = {8, 8, 4, 2};
    c.nCodebooks = 9;
    c.codebookSize = 1024;
    c.codebookDim = 8;
    c.sampleRate = 44100;
    auto d = std::make_shared<corvane::DescriptDAC>(c);
    d->train(false);
    return d;
  }();
  return codec;
}

void BigVGANDecode1s(benchmark::State& state) {
  auto vocoder = confuciusVocoder();
  const Array mel = tensor::random::normal({1, 80, 86}, tensor::Dtype::Float32, 0.0f, 1.0f, tensor::random::key(1));
  for (auto _ : state) benchmark::DoNotOptimize(vocoder->decodeAudio(mel));
  report(state, 22016.0 / 22050.0, weightBytes(*vocoder));
}

void DACVAEEncode10s(benchmark::State& state) {
  auto codec = defaultDACVAE();
  const Array audio = tensor::random::normal({1, 480000, 1}, tensor::Dtype::Float32, 0.0f, 0.1f, tensor::random::key(2));
  for (auto _ : state) benchmark::DoNotOptimize(codec->encode(audio));
  report(state, 10.0, weightBytes(*codec, "encoder.") + weightBytes(*codec, "quantizer_in_proj."));
}

double dacvaeDecodeBytes(const corvane::DACVAE& codec) {
  double bytes = weightBytes(codec, "quantizer_out_proj.") + weightBytes(codec, "decoder.");
  // The decode path reads neither the watermark network nor the blocks' watermark stages.
  for (const auto& [key, value] : codec.parameters()) {
    if (corvane::isDACVAEWatermarkKey(key)) bytes -= static_cast<double>(value.nbytes());
  }
  return bytes;
}

void DACVAEDecode10s(benchmark::State& state) {
  auto codec = defaultDACVAE();
  const Array latents = tensor::random::normal({1, 128, 250}, tensor::Dtype::Float32, 0.0f, 1.0f, tensor::random::key(3));
  for (auto _ : state) benchmark::DoNotOptimize(codec->decode(latents));
  report(state, 10.0, dacvaeDecodeBytes(*codec));
}

void DACVAEDecodeChunked10s(benchmark::State& state) {
  auto codec = defaultDACVAE();
  const Array latents = tensor::random::normal({1, 128, 250}, tensor::Dtype::Float32, 0.0f, 1.0f, tensor::random::key(3));
  for (auto _ : state) benchmark::DoNotOptimize(codec->decodeChunked(latents, 50, 4));
  report(state, 10.0, dacvaeDecodeBytes(*codec));
}

void DescriptEncode10s(benchmark::State& state) {
  auto codec = descriptCodec();
  const Array audio = tensor::random::normal({1, 441000, 1}, tensor::Dtype::Float32, 0.0f, 0.1f, tensor::random::key(4));
  for (auto _ : state) benchmark::DoNotOptimize(codec->encodeAudio(audio));
  report(state, 10.0, weightBytes(*codec, "encoder.") + weightBytes(*codec, "quantizer."));
}

void DescriptDecodeFromCodes10s(benchmark::State& state) {
  auto codec = descriptCodec();
  const Array codes = tensor::random::randint(Array(0), Array(1024), {1, 9, 862}, tensor::Dtype::Int32,
                                              tensor::random::key(5));
  for (auto _ : state) benchmark::DoNotOptimize(codec->decodeFromCodes(codes));
  report(state, 862.0 * 512.0 / 44100.0, weightBytes(*codec, "quantizer.") + weightBytes(*codec, "decoder."));
}

BENCHMARK(BigVGANDecode1s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DACVAEEncode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DACVAEDecode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DACVAEDecodeChunked10s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DescriptEncode10s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DescriptDecodeFromCodes10s)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
