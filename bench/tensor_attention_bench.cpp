// Attention over long sequences, as the recognisers run it in one pass, with the peak memory it
// needs. Run with TENSOR_NUM_THREADS=2 for the figures the models are held to. peak_MB is the
// growth of the process's resident peak over its size with the inputs made (output included);
// work_MB the same less the output, the working memory of the kernel.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <vector>
#include <string>

#include "Tensor/Fast.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"
#include "Tensor/backend/cpu/fast.h"

namespace {

using namespace tensor;

Array uniform(Shape shape) { return random::uniform(Array(-1.0f), Array(1.0f), std::move(shape)); }

// The resident peak (VmHWM) in MB; reset_resident_peak() starts it again from the current size.
double resident_peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `visible` is the number of (query, key) pairs the mask leaves, for the FLOP rate.
template <typename F>
void run(benchmark::State& state, const Array& q, const Array& v, double visible, F&& attend) {
  // Buffers an earlier benchmark left in the cache are resident already and would hide this
  // one's growth.
  clear_cache();
  reset_resident_peak();
  const double before = resident_mb();
  for (auto _ : state) benchmark::DoNotOptimize(attend());
  const double out_mb = static_cast<double>(q.nbytes()) * v.shape(3) / q.shape(3) / (1 << 20);
  const double peak = resident_peak_mb() - before;
  state.counters["peak_MB"] = peak;
  state.counters["work_MB"] = peak - out_mb;
  const double flops = 2.0 * visible * q.shape(1) * (q.shape(3) + v.shape(3));
  state.counters["GFLOPs"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// A long prompt prefilled in one pass: 16 heads of 128, 15,620 positions, causal.
constexpr int kPrompt = 15620;

void LongPrefill(benchmark::State& state) {
  random::seed(1);
  Array q = uniform({1, 16, kPrompt, 128}), k = uniform({1, 16, kPrompt, 128}), v = uniform({1, 16, kPrompt, 128});
  const double visible = 0.5 * kPrompt * (kPrompt + 1.0);
  run(state, q, v, visible, [&] {
    return fast::scaled_dot_product_attention(q, k, v, 0.088f, fast::AttentionMask::causal());
  });
}
BENCHMARK(LongPrefill)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The work the causal mask leaves, done densely: every query against half the keys (the same
// number of pairs), so the ratio of the two times is what the mask costs.
void LongPrefillDenseWork(benchmark::State& state) {
  random::seed(1);
  constexpr int kHalf = kPrompt / 2;
  Array q = uniform({1, 16, kPrompt, 128}), k = uniform({1, 16, kHalf, 128}), v = uniform({1, 16, kHalf, 128});
  run(state, q, v, static_cast<double>(kPrompt) * kHalf,
      [&] { return fast::scaled_dot_product_attention(q, k, v, 0.088f); });
}
BENCHMARK(LongPrefillDenseWork)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The earlier kernel, which holds a whole row of scores for every query of a head.
void LongPrefillWholeRows(benchmark::State& state) {
  random::seed(1);
  Array q = uniform({1, 16, kPrompt, 128}), k = uniform({1, 16, kPrompt, 128}), v = uniform({1, 16, kPrompt, 128});
  const double visible = 0.5 * kPrompt * (kPrompt + 1.0);
  run(state, q, v, visible, [&] {
    Array out = Array::allocate(q.shape(), Dtype::Float32);
    cpu::AttentionArgs args{0.088f, {}};
    args.range.kind = cpu::KeyRange::Kind::Causal;
    args.whole_rows = true;
    cpu::attention(q, k, v, args, out);
    return out;
  });
}
BENCHMARK(LongPrefillWholeRows)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// An offline conformer pass over 20 minutes of audio: 15,001 frames, 8 heads of 128, chunks of
// 14 frames that see themselves and the 4 chunks before.
constexpr int kFrames = 15001;

double chunked_visible(const fast::AttentionMask& m) {
  double n = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto [a, z] = m.visible_keys(i, kFrames, kFrames);
    n += static_cast<double>(z - a + 1);
  }
  return n;
}

void ChunkedConformer(benchmark::State& state) {
  random::seed(2);
  Array q = uniform({1, 8, kFrames, 128}), k = uniform({1, 8, kFrames, 128}), v = uniform({1, 8, kFrames, 128});
  const auto mask = fast::AttentionMask::chunked_limited(56, 13);
  run(state, q, v, chunked_visible(mask),
      [&] { return fast::scaled_dot_product_attention(q, k, v, 0.088f, mask); });
}
BENCHMARK(ChunkedConformer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The work the chunked mask leaves, done densely: every frame against 70 keys (five chunks of
// 14), so the ratio of the two times is what skipping the masked keys costs.
void ChunkedConformerDenseWork(benchmark::State& state) {
  random::seed(2);
  constexpr int kVisible = 70;
  Array q = uniform({1, 8, kFrames, 128}), k = uniform({1, 8, kVisible, 128}), v = uniform({1, 8, kVisible, 128});
  run(state, q, v, static_cast<double>(kFrames) * kVisible,
      [&] { return fast::scaled_dot_product_attention(q, k, v, 0.088f); });
}
BENCHMARK(ChunkedConformerDenseWork)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The two above in turns, within one benchmark: this machine's speed drifts by more than the
// gap being measured, so `ratio` is the median over the turns of the chunked time over the
// dense one, each pair measured back to back (in alternating order).
void ChunkedConformerOverDenseWork(benchmark::State& state) {
  random::seed(2);
  Array q = uniform({1, 8, kFrames, 128}), k = uniform({1, 8, kFrames, 128}), v = uniform({1, 8, kFrames, 128});
  Array kd = uniform({1, 8, 70, 128}), vd = uniform({1, 8, 70, 128});
  const auto mask = fast::AttentionMask::chunked_limited(56, 13);
  auto timed = [](auto&& attend) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(attend());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto chunked = [&] { return fast::scaled_dot_product_attention(q, k, v, 0.088f, mask); };
  auto dense = [&] { return fast::scaled_dot_product_attention(q, kd, vd, 0.088f); };
  // Warm: the first pass of each faults its output in.
  timed(chunked);
  timed(dense);
  std::vector<double> ratios, dense_s;
  bool chunked_first = true;
  for (auto _ : state) {
    double c, d;
    if (chunked_first) {
      c = timed(chunked), d = timed(dense);
    } else {
      d = timed(dense), c = timed(chunked);
    }
    chunked_first = !chunked_first;
    state.SetIterationTime(c);
    ratios.push_back(c / d);
    dense_s.push_back(d);
  }
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x.empty() ? 0.0 : x[x.size() / 2];
  };
  state.counters["ratio"] = median(ratios);
  state.counters["dense_ms"] = 1e3 * median(dense_s);
}
BENCHMARK(ChunkedConformerOverDenseWork)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);

// The same pass with relative positions over the whole sequence (no mask): 2·T − 1 position
// rows, never an [H, T, 2T − 1] score array.
void RelativeConformer(benchmark::State& state) {
  random::seed(3);
  Array qu = uniform({1, 8, kFrames, 128}), qv = uniform({1, 8, kFrames, 128});
  Array k = uniform({1, 8, kFrames, 128}), v = uniform({1, 8, kFrames, 128});
  Array pos = uniform({1, 8, 2 * kFrames - 1, 128});
  // The position term costs about one more score product.
  const double visible = 2.0 * kFrames * static_cast<double>(kFrames);
  run(state, qu, v, visible,
      [&] { return fast::relative_position_attention(qu, qv, k, v, pos, 0.088f); });
}
BENCHMARK(RelativeConformer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
