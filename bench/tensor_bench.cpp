// The workloads of the speech models on Tensor, float32 unless named otherwise, using every core.
// bench/peers.py times the same shapes in PyTorch and NumPy; `make bench-compare` prints both.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Tensor/Conv.h"
#include "Tensor/FFT.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/NN.h"
#include "Tensor/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace {

using namespace tensor;

Array uniform(Shape shape, float scale = 1.0f) {
  return random::uniform(Array(-scale), Array(scale), std::move(shape));
}

void Linear(benchmark::State& state) {
  random::seed(1);
  Array x = uniform({64, 1024});
  nn::Linear layer(1024, 1024);
  for (auto _ : state) benchmark::DoNotOptimize(layer(x));
}
BENCHMARK(Linear)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One pre-norm decoder layer with a key-value cache of 512 positions. The cache is a buffer
// grown in blocks of 256 positions, as the models' caches are: the step writes the new position
// into it in place and attends over the view of its first 513 positions.
constexpr int kModel = 1024, kHeads = 16, kHeadDim = kModel / kHeads, kHidden = 4096, kCached = 512;
constexpr int kCacheBlock = 256;

Array cache_buffer() {
  return concatenate({uniform({1, kHeads, kCached, kHeadDim}),
                      zeros({1, kHeads, kCacheBlock, kHeadDim})}, 2);
}

struct DecoderLayer {
  nn::LayerNorm attn_norm{kModel}, mlp_norm{kModel};
  nn::Linear q{kModel, kModel}, k{kModel, kModel}, v{kModel, kModel}, o{kModel, kModel};
  nn::Linear fc1{kModel, kHidden}, fc2{kHidden, kModel};
  nn::GELU gelu;
  Array k_cache = cache_buffer();
  Array v_cache = cache_buffer();

  Array operator()(const Array& x) {
    auto heads = [](const Array& t) { return swapaxes(reshape(t, {1, 1, kHeads, kHeadDim}), 1, 2); };
    Array h = attn_norm(x);
    const Shape at{0, 0, kCached, 0}, upto{1, kHeads, kCached + 1, kHeadDim};
    k_cache = slice_update(std::move(k_cache), heads(k(h)), at, upto);
    v_cache = slice_update(std::move(v_cache), heads(v(h)), at, upto);
    const Shape origin{0, 0, 0, 0};
    Array a = fast::scaled_dot_product_attention(heads(q(h)), slice(k_cache, origin, upto),
                                                 slice(v_cache, origin, upto),
                                                 1.0f / std::sqrt(static_cast<float>(kHeadDim)));
    Array y = x + o(reshape(swapaxes(a, 1, 2), {1, 1, kModel}));
    return y + fc2(gelu(fc1(mlp_norm(y))));
  }
};

void DecoderStep(benchmark::State& state) {
  random::seed(2);
  std::vector<DecoderLayer> layers(8);
  Array x = uniform({1, 1, kModel});
  for (auto _ : state) {
    Array h = x;
    for (auto& layer : layers) h = layer(h);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(DecoderStep)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Conv1d(benchmark::State& state) {
  random::seed(3);
  Array x = uniform({1, 16000, 64});
  Array w = uniform({64, 7, 64}, 0.1f);
  for (auto _ : state) benchmark::DoNotOptimize(conv1d(x, w, 1, 3));
}
BENCHMARK(Conv1d)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ConvTranspose1d(benchmark::State& state) {
  random::seed(4);
  Array x = uniform({1, 4000, 64});
  Array w = uniform({64, 8, 64}, 0.1f);
  for (auto _ : state) benchmark::DoNotOptimize(conv_transpose1d(x, w, 4));
}
BENCHMARK(ConvTranspose1d)->UseRealTime()->Unit(benchmark::kMicrosecond);

void quantized_matvec(benchmark::State& state, int bits) {
  random::seed(5);
  Array x = uniform({1, 4096});
  QuantizedMatrix w = quantize(uniform({4096, 4096}, 0.05f), 64, bits);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quantized_matmul(x, w.wq, w.scales, w.biases, true, 64, bits));
  }
  const double bytes = static_cast<double>(w.wq.nbytes() + w.scales.nbytes() + w.biases->nbytes());
  state.counters["weight_GBps"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
}
void QuantizedMatvec(benchmark::State& state) { quantized_matvec(state, 4); }
void QuantizedMatvec8(benchmark::State& state) { quantized_matvec(state, 8); }
BENCHMARK(QuantizedMatvec)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(QuantizedMatvec8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 30 s at 16 kHz: Hann-windowed frames of 400 samples every 160, power spectrum, 128 mel bands,
// natural log.
void LogMel(benchmark::State& state) {
  random::seed(6);
  constexpr int kSamples = 30 * 16000, kWindow = 400, kHop = 160, kBins = kWindow / 2 + 1;
  constexpr int kFrames = (kSamples - kWindow) / kHop + 1;
  Array audio = uniform({kSamples});
  std::vector<float> hann(kWindow);
  for (int i = 0; i < kWindow; ++i) {
    hann[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / kWindow);
  }
  Array window(hann, Shape{kWindow});
  Array filters = abs(uniform({kBins, 128}));
  for (auto _ : state) {
    Array frames = as_strided(audio, {kFrames, kWindow}, {kHop, 1});
    Array power = square(abs(fft::rfft(frames * window)));
    benchmark::DoNotOptimize(log(maximum(matmul(power, filters), Array(1e-10f))));
  }
}
BENCHMARK(LogMel)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
