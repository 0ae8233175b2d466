// The workloads of the speech models on Tensor, float32 unless named otherwise, using every core.
// bench/peers.py times the same shapes in PyTorch and NumPy; `make bench-compare` prints both.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "Tensor/Conv.h"
#include "Tensor/FFT.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/NN.h"
#include "Tensor/NN/Quantized.h"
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
  layer(x);
  for (auto _ : state) benchmark::DoNotOptimize(layer(x));
}
BENCHMARK(Linear)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A bfloat16 projection over an utterance's frames (the products of a bfloat16 encoder or a
// prefill): 256 rows through a 2048 x 2048 weight with bias, 2.1 GFLOP.
void LinearBF16(benchmark::State& state) {
  random::seed(1);
  Array x = astype(uniform({256, 2048}), Dtype::BFloat16);
  nn::Linear layer(2048, 2048);
  layer.weight = astype(layer.weight, Dtype::BFloat16);
  layer.bias = astype(*layer.bias, Dtype::BFloat16);
  layer(x);
  for (auto _ : state) benchmark::DoNotOptimize(layer(x));
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * 256 * 2048 * 2048, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(LinearBF16)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  // Layers draw their initial weights when first read: once before timing.
  for (auto& layer : layers) layer(x);
  for (auto _ : state) {
    Array h = x;
    for (auto& layer : layers) h = layer(h);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(DecoderStep)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same step with every projection's weights in 4 bits, groups of 64, and a cache of 1024
// positions (the peers run it densely in float32: they have no group-quantized product).
constexpr int kQuantCached = 1024;

struct QuantizedDecoderLayer {
  static nn::QuantizedLinear packed(int in, int out) {
    nn::Linear dense(in, out);
    return nn::QuantizedLinear(dense.weight, dense.bias, nn::QuantizationSpec{64, 4});
  }
  nn::LayerNorm attn_norm{kModel}, mlp_norm{kModel};
  nn::QuantizedLinear q = packed(kModel, kModel), k = packed(kModel, kModel),
                      v = packed(kModel, kModel), o = packed(kModel, kModel);
  nn::QuantizedLinear fc1 = packed(kModel, kHidden), fc2 = packed(kHidden, kModel);
  nn::GELU gelu;
  Array k_cache = concatenate({uniform({1, kHeads, kQuantCached, kHeadDim}),
                               zeros({1, kHeads, kCacheBlock, kHeadDim})}, 2);
  Array v_cache = concatenate({uniform({1, kHeads, kQuantCached, kHeadDim}),
                               zeros({1, kHeads, kCacheBlock, kHeadDim})}, 2);

  Array operator()(const Array& x) {
    auto heads = [](const Array& t) { return swapaxes(reshape(t, {1, 1, kHeads, kHeadDim}), 1, 2); };
    Array h = attn_norm(x);
    const Shape at{0, 0, kQuantCached, 0}, upto{1, kHeads, kQuantCached + 1, kHeadDim};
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

void QuantizedDecoderStep(benchmark::State& state) {
  random::seed(2);
  std::vector<QuantizedDecoderLayer> layers(8);
  Array x = uniform({1, 1, kModel});
  for (auto& layer : layers) layer(x);
  for (auto _ : state) {
    Array h = x;
    for (auto& layer : layers) h = layer(h);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(QuantizedDecoderStep)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One conformer block over 30 s of encoder frames: a half-step feed-forward, relative-position
// self-attention (8 heads of 128, a position table of 2T - 1 rows), the convolution module
// (pointwise to 2d, GLU, depthwise kernel 9, batch norm, SiLU, pointwise), a second half-step
// feed-forward and the closing norm.
constexpr int kConfDim = 1024, kConfHeads = 8, kConfHeadDim = 128, kConfHidden = 4096;
constexpr int kConfFrames = 750, kConfKernel = 9;

struct ConformerBlock {
  struct FeedForward {
    nn::LayerNorm norm{kConfDim};
    nn::Linear up{kConfDim, kConfHidden}, down{kConfHidden, kConfDim};
    Array operator()(const Array& x) { return down(nn::silu(up(norm(x)))); }
  };
  FeedForward ff1, ff2;
  nn::LayerNorm attn_norm{kConfDim}, conv_norm{kConfDim}, out_norm{kConfDim};
  nn::Linear q{kConfDim, kConfDim}, k{kConfDim, kConfDim}, v{kConfDim, kConfDim},
      o{kConfDim, kConfDim};
  nn::Linear pos_proj{kConfDim, kConfDim, nn::Linear::Bias::No};
  Array bias_u = uniform({kConfHeads, 1, kConfHeadDim}, 0.1f);
  Array bias_v = uniform({kConfHeads, 1, kConfHeadDim}, 0.1f);
  nn::Conv1d pw1{kConfDim, 2 * kConfDim, 1};
  nn::Conv1d dw{kConfDim, kConfDim, kConfKernel, 1, kConfKernel / 2, 1, kConfDim};
  nn::BatchNorm bn{kConfDim};
  nn::Conv1d pw2{kConfDim, kConfDim, 1};

  ConformerBlock() { bn.train(false); }

  Array heads(const Array& t) const {
    return swapaxes(reshape(t, {1, t.shape(1), kConfHeads, kConfHeadDim}), 1, 2);
  }

  Array operator()(const Array& x, const Array& pos) {
    Array h = x + Array(0.5f) * ff1(x);
    Array a = attn_norm(h);
    Array qh = heads(q(a));
    Array p = heads(pos_proj(pos));
    Array att = fast::relative_position_attention(qh + bias_u, qh + bias_v, heads(k(a)),
                                                  heads(v(a)), p,
                                                  1.0f / std::sqrt(float(kConfHeadDim)));
    h = h + o(reshape(swapaxes(att, 1, 2), {1, kConfFrames, kConfDim}));
    h = h + pw2(nn::silu(bn(dw(nn::glu(pw1(conv_norm(h)), -1)))));
    h = h + Array(0.5f) * ff2(h);
    return out_norm(h);
  }
};

void ConformerBlockBench(benchmark::State& state) {
  random::seed(7);
  ConformerBlock block;
  Array x = uniform({1, kConfFrames, kConfDim});
  Array pos = uniform({1, 2 * kConfFrames - 1, kConfDim});
  block(x, pos);
  for (auto _ : state) benchmark::DoNotOptimize(block(x, pos));
}
BENCHMARK(ConformerBlockBench)->Name("ConformerBlock")->UseRealTime()->Unit(benchmark::kMicrosecond);

// A vocoder's up-sampler: 64 frames of 80 mel bands to 16,384 samples (one second at 16 kHz)
// through transposed convolutions of rates 8, 8, 2 and 2 at 128 channels, each followed by
// dilated residual convolutions (kernel 3, dilations 1, 3 and 5), leaky ReLU before each.
constexpr int kVocMels = 80, kVocFrames = 64, kVocChannels = 128;

struct Vocoder {
  struct Stage {
    nn::ConvTransposed1d up;
    std::deque<nn::Conv1d> res;
    explicit Stage(int rate)
        : up(kVocChannels, kVocChannels, 2 * rate, rate, rate / 2) {
      for (int d : {1, 3, 5}) res.emplace_back(kVocChannels, kVocChannels, 3, 1, d, d);
    }
  };
  nn::Conv1d pre{kVocMels, kVocChannels, 7, 1, 3};
  std::deque<Stage> stages;
  nn::Conv1d post{kVocChannels, 1, 7, 1, 3};

  Vocoder() {
    for (int r : {8, 8, 2, 2}) stages.emplace_back(r);
  }

  Array operator()(const Array& mel) {
    Array h = pre(mel);
    for (auto& s : stages) {
      h = s.up(nn::leaky_relu(h, 0.1f));
      for (auto& c : s.res) h = h + c(nn::leaky_relu(h, 0.1f));
    }
    return tanh(post(nn::leaky_relu(h, 0.1f)));
  }
};

void VocoderBench(benchmark::State& state) {
  random::seed(8);
  Vocoder vocoder;
  Array mel = uniform({1, kVocFrames, kVocMels});
  vocoder(mel);
  for (auto _ : state) benchmark::DoNotOptimize(vocoder(mel));
}
BENCHMARK(VocoderBench)->Name("Vocoder")->UseRealTime()->Unit(benchmark::kMicrosecond);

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

// The norm of the Sonark-2 encoder: 126 frames of width 1024 in bfloat16, with weight and bias.
void HalfLayerNorm(benchmark::State& state) {
  random::seed(11);
  Array x = astype(uniform({1, 126, 1024}, 2.0f), Dtype::BFloat16);
  Array w = astype(uniform({1024}), Dtype::BFloat16), b = astype(uniform({1024}), Dtype::BFloat16);
  for (auto _ : state) benchmark::DoNotOptimize(fast::layer_norm(x, w, b, 1e-5f));
}
BENCHMARK(HalfLayerNorm)->UseRealTime()->Unit(benchmark::kMicrosecond);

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

// Element-wise activations of the vocoders and acoustic decoders over 2^20 float32 values, a
// signal of 2048 steps by 512 channels: the exact GELU, sin alone, and Snake as the families
// compose it, x + sin²(αx) / (α + 1e-9) with α per channel.
constexpr int kActSteps = 2048, kActChannels = 512;

void Gelu(benchmark::State& state) {
  random::seed(12);
  Array x = uniform({1, kActSteps, kActChannels}, 4.0f);
  for (auto _ : state) benchmark::DoNotOptimize(nn::gelu(x));
}
BENCHMARK(Gelu)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Sin(benchmark::State& state) {
  random::seed(13);
  Array x = uniform({1, kActSteps, kActChannels}, 20.0f);
  for (auto _ : state) benchmark::DoNotOptimize(sin(x));
}
BENCHMARK(Sin)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Snake(benchmark::State& state) {
  random::seed(14);
  Array x = uniform({1, kActSteps, kActChannels}, 4.0f);
  Array alpha = abs(uniform({kActChannels}, 2.0f)) + Array(0.1f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(x + (Array(1.0f) / (alpha + Array(1e-9f))) * square(sin(x * alpha)));
  }
}
BENCHMARK(Snake)->UseRealTime()->Unit(benchmark::kMicrosecond);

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

// The audio decoder's windowed attention of a long clip: 8 heads of 128, 32,768 positions, each
// seeing itself and the 16 before, with a distance slope per head. work_MB is the growth of the
// resident peak less the output: the kernel's working memory (the unfused bias alone would be
// 8 · 32,768² float32 values, 34 GB).
constexpr int kSlopeHeads = 8, kSlopeLength = 32768, kSlopeWindow = 16;

double resident_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::stod(line.substr(n));
  }
  return 0.0;
}

void SlopeWindowAttention(benchmark::State& state) {
  random::seed(10);
  const Shape shape{1, kSlopeHeads, kSlopeLength, 128};
  Array q = uniform(shape), k = uniform(shape), v = uniform(shape);
  std::vector<float> s;
  for (int h = 1; h <= kSlopeHeads; ++h) s.push_back(std::pow(2.0f, -8.0f * h / kSlopeHeads));
  Array slopes(s, Shape{kSlopeHeads});
  const auto mask = fast::AttentionMask::band(kSlopeWindow, 0);
  const float scale = 1.0f / std::sqrt(128.0f);
  clear_cache();
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the resident peak from here
  const double before = resident_kb("VmRSS:");
  for (auto _ : state)
    benchmark::DoNotOptimize(fast::slope_attention(q, k, v, scale, slopes, mask));
  const double out_mb = static_cast<double>(q.nbytes()) / (1 << 20);
  state.counters["work_MB"] = (resident_kb("VmHWM:") - before) / 1024.0 - out_mb;
}
// At least half a second per figure: one call is tens of milliseconds, and the first call of a
// run also faults in its output.
BENCHMARK(SlopeWindowAttention)->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
