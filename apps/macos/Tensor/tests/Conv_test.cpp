#include <gtest/gtest.h>

#include <string>

#include <hwy/targets.h>

#include "Tensor/Conv.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::run_oracle;
using testing::test_array;

using testing::error_of;

// torch works channels-first with weights [Cout, Cin/G, k...] ([Cin, Cout/G, K] when
// transposed); the helpers convert from our channels-last layout.
const char* kTorchConv = R"(
import torch
import torch.nn.functional as F
def t(a): return torch.from_numpy(np.ascontiguousarray(a)).double()
def c1(x, w, s, p, d, g):
    y = F.conv1d(t(x).permute(0, 2, 1), t(w).permute(0, 2, 1), stride=s, padding=p, dilation=d, groups=g)
    return y.permute(0, 2, 1).numpy()
def c2(x, w, s, p, d, g):
    y = F.conv2d(t(x).permute(0, 3, 1, 2), t(w).permute(0, 3, 1, 2), stride=s, padding=p, dilation=d, groups=g)
    return y.permute(0, 2, 3, 1).numpy()
def ct1(x, w, s, p, d, op, g):
    Cout, K, Cg = w.shape
    wt = w.reshape(g, Cout // g, K, Cg).transpose(0, 3, 1, 2).reshape(g * Cg, Cout // g, K)
    y = F.conv_transpose1d(t(x).permute(0, 2, 1), t(wt), stride=s, padding=p, output_padding=op, dilation=d, groups=g)
    return y.permute(0, 2, 1).numpy()
)";

TEST(Conv, MatchesTorch) {
  struct C1 {
    const char* name;
    int N, L, Cin, Cout, K, s, p, d, g;
    bool transposed_input;
  };
  const C1 c1s[] = {
      {"plain", 2, 11, 3, 4, 3, 1, 0, 1, 1, false},
      {"stride_pad", 1, 16, 4, 6, 5, 2, 2, 1, 1, false},
      {"dilation", 2, 20, 3, 2, 3, 1, 3, 3, 1, false},
      {"groups", 1, 12, 6, 4, 3, 1, 1, 1, 2, false},
      {"depthwise", 2, 15, 8, 8, 9, 1, 4, 1, 8, false},
      {"depthwise_multiplier", 1, 10, 4, 8, 3, 2, 1, 2, 4, false},
      {"pointwise", 2, 7, 5, 3, 1, 1, 0, 1, 1, true},
  };
  struct C2 {
    const char* name;
    int N, H, W, Cin, Cout, KH, KW;
    std::pair<int, int> s, p, d;
    int g;
  };
  const C2 c2s[] = {
      {"plain", 2, 6, 7, 3, 4, 3, 3, {1, 1}, {0, 0}, {1, 1}, 1},
      {"asymmetric", 1, 9, 8, 2, 3, 3, 2, {2, 1}, {1, 2}, {1, 2}, 1},
      {"groups", 1, 6, 6, 4, 6, 3, 3, {1, 1}, {1, 1}, {1, 1}, 2},
      {"depthwise", 2, 7, 5, 3, 3, 3, 3, {2, 2}, {1, 1}, {2, 1}, 3},
  };
  struct CT {
    const char* name;
    int N, L, Cin, Cout, K, s, p, d, op, g;
  };
  const CT cts[] = {
      {"plain", 2, 5, 3, 4, 3, 1, 0, 1, 0, 1},
      {"stride", 1, 6, 4, 2, 4, 2, 1, 1, 0, 1},
      {"output_padding", 2, 5, 2, 3, 3, 3, 1, 1, 2, 1},
      {"dilation", 1, 4, 3, 3, 3, 2, 2, 2, 1, 1},
      {"groups", 1, 7, 4, 6, 5, 2, 2, 1, 1, 2},
  };
  std::map<std::string, Array> in;
  std::string script = kTorchConv;
  std::vector<std::string> outs;
  uint32_t seed = 1;
  auto next_seed = [&] {
    seed += 2;
    return seed - 2;
  };
  auto add = [&](const std::string& key, const Array& x, const Array& w, const std::string& call) {
    in["x" + key] = x;
    in["w" + key] = w;
    script += "r" + key + " = " + call + "\n";
    outs.push_back("r" + key);
  };
  for (size_t i = 0; i < std::size(c1s); ++i) {
    const auto& c = c1s[i];
    const std::string k = "a" + std::to_string(i);
    const uint32_t s0 = next_seed();
    add(k, test_array({c.N, c.L, c.Cin}, s0), test_array({c.Cout, c.K, c.Cin / c.g}, s0 + 1),
        "c1(x" + k + ", w" + k + ", " + std::to_string(c.s) + ", " + std::to_string(c.p) + ", " +
            std::to_string(c.d) + ", " + std::to_string(c.g) + ")");
  }
  auto pr = [](std::pair<int, int> v) {
    return "(" + std::to_string(v.first) + ", " + std::to_string(v.second) + ")";
  };
  for (size_t i = 0; i < std::size(c2s); ++i) {
    const auto& c = c2s[i];
    const std::string k = "b" + std::to_string(i);
    const uint32_t s0 = next_seed();
    add(k, test_array({c.N, c.H, c.W, c.Cin}, s0),
        test_array({c.Cout, c.KH, c.KW, c.Cin / c.g}, s0 + 1),
        "c2(x" + k + ", w" + k + ", " + pr(c.s) + ", " + pr(c.p) + ", " + pr(c.d) + ", " +
            std::to_string(c.g) + ")");
  }
  for (size_t i = 0; i < std::size(cts); ++i) {
    const auto& c = cts[i];
    const std::string k = "c" + std::to_string(i);
    const uint32_t s0 = next_seed();
    add(k, test_array({c.N, c.L, c.Cin}, s0), test_array({c.Cout, c.K, c.Cin / c.g}, s0 + 1),
        "ct1(x" + k + ", w" + k + ", " + std::to_string(c.s) + ", " + std::to_string(c.p) + ", " +
            std::to_string(c.d) + ", " + std::to_string(c.op) + ", " + std::to_string(c.g) + ")");
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  constexpr double kTol = 1e-5;
  for (size_t i = 0; i < std::size(c1s); ++i) {
    const auto& c = c1s[i];
    const std::string k = "a" + std::to_string(i);
    Array x = in.at("x" + k);
    // The same values through a non-contiguous view.
    if (c.transposed_input) x = swapaxes(contiguous(swapaxes(x, 1, 2)), 1, 2);
    Array y = conv1d(x, in.at("w" + k), c.s, c.p, c.d, c.g);
    EXPECT_LT(max_abs_diff(y, ref.at("r" + k)), kTol) << "conv1d " << c.name;
  }
  for (size_t i = 0; i < std::size(c2s); ++i) {
    const auto& c = c2s[i];
    const std::string k = "b" + std::to_string(i);
    Array y = conv2d(in.at("x" + k), in.at("w" + k), c.s, c.p, c.d, c.g);
    EXPECT_LT(max_abs_diff(y, ref.at("r" + k)), kTol) << "conv2d " << c.name;
  }
  for (size_t i = 0; i < std::size(cts); ++i) {
    const auto& c = cts[i];
    const std::string k = "c" + std::to_string(i);
    Array y = conv_transpose1d(in.at("x" + k), in.at("w" + k), c.s, c.p, c.d, c.op, c.g);
    EXPECT_LT(max_abs_diff(y, ref.at("r" + k)), kTol) << "conv_transpose1d " << c.name;
  }
}

// Sizes that reach every part of the tiled and depthwise float32 kernels: tiles wholly inside
// the input, tiles reaching into the padding at either end, short last tiles, output channels
// that fill whole vector panels or leave a partial one (channels beyond the last whole vector,
// for the depthwise ones), several panels, batches, kernel rows skipped in the padding,
// dilation, several filters per channel, and non-contiguous inputs; each large enough for the kernels to take it (128 output
// positions, runs of 4 consecutive input values, one input channel included). The minimal-filtering cases (256 outputs or
// more, 2 to 7 taps at unit stride) cover every tile size, the kernels cut in pieces, groups
// of tiles that end or start past the row under dilation, windows in the padding, and channels
// beyond the last whole vector on both sides. Reductions longer than a chunk (a kernel row of
// 1,152 values) with whole and partial panels. Grouped convolutions run all their groups in one
// pass of the tiled kernel: with a kernel of 128 taps, a short kernel, strided and dilated.
// Run on every SIMD target the machine has.
TEST(Conv, VectorKernelsMatchTorchOnEveryTarget) {
  struct C1 {
    const char* name;
    int N, L, Cin, Cout, K, s, p, d;
    bool transposed_input;
    int g = 1;
  };
  const C1 c1s[] = {
      {"full_panel", 1, 200, 64, 64, 7, 1, 3, 1, false},
      {"odd_sizes", 2, 67, 5, 19, 7, 1, 3, 1, false},
      {"several_panels", 2, 260, 16, 72, 5, 2, 2, 1, true},
      {"narrow_stride3", 1, 400, 9, 8, 4, 3, 0, 1, false},
      {"wide_padding", 7, 9, 3, 33, 3, 1, 6, 1, false},
      {"pointwise_strided", 3, 90, 9, 40, 1, 2, 0, 1, false},
      {"dilated", 2, 70, 12, 24, 3, 1, 5, 5, true},
      {"dilated_strided", 1, 260, 8, 16, 4, 2, 3, 3, false},
      {"depthwise", 2, 70, 37, 37, 9, 1, 4, 1, true, 37},
      {"depthwise_strided_dilated", 1, 90, 48, 48, 5, 2, 5, 2, false, 48},
      {"depthwise_multiplier", 2, 80, 12, 36, 5, 2, 2, 1, true, 12},
      {"winograd_k2", 1, 300, 32, 32, 2, 1, 0, 1, false},
      {"winograd_k3", 2, 301, 32, 40, 3, 1, 1, 1, false},
      {"winograd_k3_dilated", 1, 517, 36, 64, 3, 1, 5, 5, true},
      {"winograd_k4_wide_padding", 1, 300, 48, 33, 4, 1, 3, 1, false},
      {"winograd_k5_dilated", 2, 260, 32, 32, 5, 1, 4, 2, false},
      {"winograd_k6", 1, 280, 40, 36, 6, 1, 2, 1, false},
      {"winograd_k7_dilated", 1, 400, 34, 48, 7, 1, 9, 3, true},
      {"one_channel_k5", 2, 200, 1, 24, 5, 1, 2, 1, false},
      {"one_channel_k7_strided", 1, 400, 1, 16, 7, 2, 3, 1, true},
      {"long_reduction_chunks", 1, 160, 12, 72, 96, 1, 48, 1, false},
      {"grouped", 2, 150, 32, 48, 5, 1, 2, 1, false, 4},
      {"grouped_long_even_kernel", 1, 200, 16, 40, 128, 1, 64, 1, true, 4},
      {"grouped_short_kernel", 1, 300, 64, 66, 3, 1, 1, 1, false, 2},
      {"grouped_strided_dilated", 2, 300, 24, 30, 4, 2, 3, 2, true, 3},
  };
  struct C2 {
    const char* name;
    int N, H, W, Cin, Cout, KH, KW;
    std::pair<int, int> s, p, d;
    int g = 1;
  };
  const C2 c2s[] = {
      {"rows_dilated", 3, 7, 15, 3, 20, 3, 3, {2, 1}, {1, 1}, {2, 1}},
      {"both_dilated", 1, 11, 21, 8, 12, 2, 3, {1, 2}, {2, 3}, {3, 2}},
      {"rows_in_padding", 1, 1, 22, 4, 17, 2, 3, {1, 1}, {3, 1}, {1, 1}},
      {"depthwise", 2, 20, 18, 40, 40, 3, 3, {2, 2}, {1, 1}, {1, 1}, 40},
      {"depthwise_dilated", 1, 9, 30, 17, 17, 3, 3, {1, 1}, {2, 4}, {2, 3}, 17},
      {"winograd_rows", 2, 3, 260, 32, 33, 1, 3, {1, 1}, {0, 2}, {1, 2}},
  };
  // Transposed, long enough to run as one plain convolution per output phase: phases of two
  // taps by minimal filtering, phases of mixed lengths with output padding, phases without taps
  // (kernel shorter than the stride), padding beyond a phase's first taps, and the phases of
  // each group. Depthwise ones by their own kernel: channels past the last whole vector pair
  // and vector, dilation, padding, and kernels shorter than the stride (outputs without taps).
  struct CT {
    const char* name;
    int N, L, Cin, Cout, K, s, p, op;
    int d = 1, g = 1;
  };
  const CT cts[] = {
      {"phases_upsampler", 1, 300, 32, 32, 16, 8, 4, 0},
      {"phases_mixed_taps", 2, 150, 12, 20, 5, 2, 1, 1},
      {"phases_without_taps", 1, 130, 8, 9, 3, 4, 0, 2},
      {"phases_wide_padding", 1, 200, 16, 16, 4, 2, 5, 0},
      {"phases_grouped", 2, 200, 32, 48, 8, 4, 2, 1, 1, 4},
      {"depthwise", 2, 150, 40, 40, 4, 2, 1, 1, 1, 40},
      {"depthwise_dilated", 1, 30, 37, 37, 5, 3, 4, 2, 2, 37},
      {"depthwise_short_kernel", 1, 20, 19, 19, 2, 3, 0, 2, 1, 19},
  };
  std::map<std::string, Array> in;
  std::string script = kTorchConv;
  std::vector<std::string> outs;
  uint32_t seed = 300;
  auto pr = [](std::pair<int, int> v) {
    return "(" + std::to_string(v.first) + ", " + std::to_string(v.second) + ")";
  };
  for (size_t i = 0; i < std::size(c1s); ++i) {
    const auto& c = c1s[i];
    const std::string k = "a" + std::to_string(i);
    in["x" + k] = test_array({c.N, c.L, c.Cin}, seed++);
    in["w" + k] = test_array({c.Cout, c.K, c.Cin / c.g}, seed++);
    script += "r" + k + " = c1(x" + k + ", w" + k + ", " + std::to_string(c.s) + ", " +
              std::to_string(c.p) + ", " + std::to_string(c.d) + ", " + std::to_string(c.g) + ")\n";
    outs.push_back("r" + k);
  }
  for (size_t i = 0; i < std::size(c2s); ++i) {
    const auto& c = c2s[i];
    const std::string k = "b" + std::to_string(i);
    in["x" + k] = test_array({c.N, c.H, c.W, c.Cin}, seed++);
    in["w" + k] = test_array({c.Cout, c.KH, c.KW, c.Cin / c.g}, seed++);
    script += "r" + k + " = c2(x" + k + ", w" + k + ", " + pr(c.s) + ", " + pr(c.p) + ", " +
              pr(c.d) + ", " + std::to_string(c.g) + ")\n";
    outs.push_back("r" + k);
  }
  for (size_t i = 0; i < std::size(cts); ++i) {
    const auto& c = cts[i];
    const std::string k = "c" + std::to_string(i);
    in["x" + k] = test_array({c.N, c.L, c.Cin}, seed++);
    in["w" + k] = test_array({c.Cout, c.K, c.Cin / c.g}, seed++);
    script += "r" + k + " = ct1(x" + k + ", w" + k + ", " + std::to_string(c.s) + ", " +
              std::to_string(c.p) + ", " + std::to_string(c.d) + ", " + std::to_string(c.op) +
              ", " + std::to_string(c.g) + ")\n";
    outs.push_back("r" + k);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string tn = hwy::TargetName(target);
    for (size_t i = 0; i < std::size(c1s); ++i) {
      const auto& c = c1s[i];
      const std::string k = "a" + std::to_string(i);
      Array x = in.at("x" + k);
      if (c.transposed_input) x = swapaxes(contiguous(swapaxes(x, 1, 2)), 1, 2);
      Array y = conv1d(x, in.at("w" + k), c.s, c.p, c.d, c.g);
      EXPECT_LT(max_abs_diff(y, ref.at("r" + k)), 1e-4) << "conv1d " << c.name << " on " << tn;
    }
    for (size_t i = 0; i < std::size(c2s); ++i) {
      const auto& c = c2s[i];
      const std::string k = "b" + std::to_string(i);
      Array y = conv2d(in.at("x" + k), in.at("w" + k), c.s, c.p, c.d, c.g);
      EXPECT_LT(max_abs_diff(y, ref.at("r" + k)), 1e-4) << "conv2d " << c.name << " on " << tn;
    }
    for (size_t i = 0; i < std::size(cts); ++i) {
      const auto& c = cts[i];
      const std::string k = "c" + std::to_string(i);
      Array y = conv_transpose1d(in.at("x" + k), in.at("w" + k), c.s, c.p, c.d, c.op, c.g);
      EXPECT_LT(max_abs_diff(y, ref.at("r" + k)), 1e-4) << "conv_transpose1d " << c.name << " on " << tn;
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Minimal filtering against a direct float32 convolution (torch's), both measured against torch
// in float64: the worst error of each case in float32 roundings of its output channel's largest
// Σ|x|·|w|. Per tap count, inputs whose channels spread over four decades and weights whose taps
// do: the transforms mix values of different sizes, which is where their error shows. Outputs
// whose window lies wholly in the padding are exactly 0. Transposed convolutions whose phases
// take the path are held to the same bound. On every SIMD target the machine has.
constexpr double kMinimalFilteringErrorFactor = 4.0;

TEST(Conv, MinimalFilteringStaysNearTheDirectError) {
  enum class Spread { Channels, Taps };
  struct Case {
    int K, L, Cin, Cout, p, d;
    Spread spread;
    int stride = 0;  // transposed with this stride
  };
  std::vector<Case> cases;
  for (int K = 2; K <= 7; ++K) {
    cases.push_back({K, 600, 48, 40, K + 1, 1, Spread::Channels});
    cases.push_back({K, 520, 36, 64, 2 * K, 2, Spread::Taps});
  }
  cases.push_back({16, 300, 32, 32, 4, 1, Spread::Channels, 8});  // phases of 2 taps
  cases.push_back({12, 300, 40, 32, 2, 1, Spread::Taps, 4});      // phases of 3 taps
  cases.push_back({8, 300, 32, 48, 1, 1, Spread::Channels, 2});   // phases of 4 taps
  // 10^(4u − 2) for u spread evenly over [0, 1).
  const auto decades = [](int i) {
    return std::pow(10.0f, 4.0f * std::fmod(0.618034f * static_cast<float>(i), 1.0f) - 2.0f);
  };
  std::map<std::string, Array> in;
  std::string script = std::string(kTorchConv) + R"(
def f(a): return torch.from_numpy(np.ascontiguousarray(a))
def c1f(x, w, p, d):
    y = F.conv1d(f(x).permute(0, 2, 1), f(w).permute(0, 2, 1), padding=p, dilation=d)
    return y.permute(0, 2, 1).numpy()
def ct1f(x, w, s, p):
    y = F.conv_transpose1d(f(x).permute(0, 2, 1), f(w).permute(2, 0, 1), stride=s, padding=p)
    return y.permute(0, 2, 1).numpy()
)";
  std::vector<std::string> outs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string k = std::to_string(i);
    std::vector<float> cs(static_cast<size_t>(c.Cin)), ts(static_cast<size_t>(c.K));
    for (int j = 0; j < c.Cin; ++j) cs[j] = c.spread == Spread::Channels ? decades(j) : 1.0f;
    for (int j = 0; j < c.K; ++j) ts[j] = c.spread == Spread::Taps ? decades(j + 1) : 1.0f;
    in["x" + k] = multiply(test_array({1, c.L, c.Cin}, 700 + 2 * static_cast<uint32_t>(i)),
                           Array(cs, {1, 1, c.Cin}));
    in["w" + k] = multiply(test_array({c.Cout, c.K, c.Cin}, 701 + 2 * static_cast<uint32_t>(i)),
                           Array(ts, {1, c.K, 1}));
    const std::string x = "x" + k, w = "w" + k, p = std::to_string(c.p);
    if (c.stride) {
      const std::string s = std::to_string(c.stride);
      script += "r" + k + " = ct1(" + x + ", " + w + ", " + s + ", " + p + ", 1, 0, 1)\n";
      script += "f" + k + " = ct1f(" + x + ", " + w + ", " + s + ", " + p + ")\n";
      script += "a" + k + " = ct1(np.abs(" + x + "), np.abs(" + w + "), " + s + ", " + p +
                ", 1, 0, 1)\n";
    } else {
      const std::string d = std::to_string(c.d);
      script += "r" + k + " = c1(" + x + ", " + w + ", 1, " + p + ", " + d + ", 1)\n";
      script += "f" + k + " = c1f(" + x + ", " + w + ", " + p + ", " + d + ")\n";
      script += "a" + k + " = c1(np.abs(" + x + "), np.abs(" + w + "), 1, " + p + ", " + d +
                ", 1)\n";
    }
    for (const char* o : {"r", "f", "a"}) outs.push_back(o + k);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  // Worst |y − r| over the outputs of each channel's largest Σ|x|·|w|, in float32 roundings.
  const auto roundings = [](const Array& y, const Array& r, const Array& a) {
    const auto yv = y.to_vector<double>(), rv = r.to_vector<double>(), av = a.to_vector<double>();
    const size_t Cout = static_cast<size_t>(y.shape(2));
    std::vector<double> scale(Cout, 0.0);
    for (size_t j = 0; j < av.size(); ++j) scale[j % Cout] = std::max(scale[j % Cout], av[j]);
    double worst = 0;
    for (size_t j = 0; j < yv.size(); ++j) {
      worst = std::max(worst, std::abs(yv[j] - rv[j]) / scale[j % Cout] / 0x1p-23);
    }
    return worst;
  };
  std::vector<double> direct(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string k = std::to_string(i);
    direct[i] = roundings(ref.at("f" + k), ref.at("r" + k), ref.at("a" + k));
  }
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string tn = hwy::TargetName(target);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string k = std::to_string(i);
      const Array& x = in.at("x" + k);
      const Array& w = in.at("w" + k);
      const Array y = c.stride ? conv_transpose1d(x, w, c.stride, c.p) : conv1d(x, w, 1, c.p, c.d);
      const double got = roundings(y, ref.at("r" + k), ref.at("a" + k));
      const std::string what = std::string(c.stride ? "transposed, " : "") + std::to_string(c.K) +
                               " taps, case " + k + " on " + tn;
      EXPECT_LE(got, kMinimalFilteringErrorFactor * direct[i])
          << what << ": " << got << " roundings against " << direct[i] << " direct";
      if (!c.stride) {
        // The first and last outputs read only the padding.
        const auto yv = y.to_vector<float>();
        const int64_t Wo = y.shape(1);
        const int64_t reach = static_cast<int64_t>(c.K - 1) * c.d;
        for (int64_t q = 0; q < Wo; ++q) {
          if (q + reach >= c.p && q - c.p < c.L) continue;
          for (int o = 0; o < c.Cout; ++o) {
            ASSERT_EQ(yv[static_cast<size_t>(q * c.Cout + o)], 0.0f) << what << ", output " << q;
          }
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(Conv, HalfTypesRoundOnce) {
  Array x = test_array({1, 9, 4}, 50), w = test_array({3, 3, 4}, 51);
  for (Dtype t : {Dtype::Float16, Dtype::BFloat16}) {
    Array xt = astype(x, t), wt = astype(w, t);
    Array y = conv1d(xt, wt, 1, 1);
    EXPECT_EQ(y.dtype(), t);
    Array want = astype(conv1d(astype(xt, Dtype::Float32), astype(wt, Dtype::Float32), 1, 1), t);
    EXPECT_TRUE(array_equal(y, want)) << dtype_name(t);
  }
  EXPECT_EQ(conv1d(astype(x, Dtype::Float64), w).dtype(), Dtype::Float64);
}

// A few output positions (one step of a streamed decoder) read float32 and 16-bit weights as
// they lie instead of packing or widening a copy: windows reaching into the padding, strides, dilation,
// a 2-D kernel, transposed convolutions whose taps overlap or leave gaps, a float32 input with
// float16 weights, and the first size past the limit. The sums are float32, rounded once.
TEST(Conv, WeightsReadInPlaceForFewPositionsMatchTorch) {
  struct Case {
    const char* name;
    const char* kind;  // "c1", "c2" or "ct1"
    Shape x, w;
    std::vector<int> args;  // stride, padding, dilation (output padding for ct1)
    bool float_input;
  };
  const Case cases[] = {
      {"one_position", "c1", {1, 3, 40}, {24, 3, 40}, {1, 0, 1}, false},
      {"padded_stride", "c1", {2, 7, 19}, {33, 4, 19}, {2, 2, 1}, false},
      {"dilated_eight", "c1", {1, 12, 8}, {5, 3, 8}, {1, 1, 2}, false},
      {"nine_positions", "c1", {1, 9, 16}, {7, 3, 16}, {1, 1, 1}, false},
      {"float_input", "c1", {1, 4, 32}, {17, 2, 32}, {1, 0, 1}, true},
      {"two_d", "c2", {1, 3, 4, 6}, {9, 2, 3, 6}, {1, 0, 1}, false},
      {"tr_overlap", "ct1", {1, 2, 24}, {10, 16, 24}, {8, 4, 1, 0}, false},
      {"tr_gaps_batch", "ct1", {2, 3, 5}, {4, 2, 5}, {3, 0, 1, 1}, false},
      {"tr_dilated", "ct1", {1, 4, 7}, {6, 3, 7}, {2, 1, 2, 0}, false},
  };
  for (Dtype t : {Dtype::Float32, Dtype::Float16, Dtype::BFloat16}) {
    std::map<std::string, Array> in;
    std::string script = kTorchConv;
    std::vector<std::string> outs;
    uint32_t seed = 70;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      const std::string k = std::to_string(i);
      Array x = test_array(c.x, seed++), w = astype(test_array(c.w, seed++), t);
      in["x" + k] = c.float_input ? x : astype(x, t);
      in["w" + k] = w;
      std::string args;
      for (int v : c.args) args += ", " + std::to_string(v);
      if (std::string(c.kind) == "c2") {
        const int s = c.args[0], p = c.args[1], d = c.args[2];
        args = ", " + std::to_string(s) + ", " + std::to_string(p) + ", " + std::to_string(d);
      }
      script += "r" + k + " = " + c.kind + "(x" + k + ", w" + k + args + ", 1)\n";
      outs.push_back("r" + k);
    }
    const auto ref = run_oracle(in, script, outs);
    ASSERT_EQ(ref.size(), outs.size());
    const double eps = t == Dtype::Float32 ? 1e-5 : t == Dtype::Float16 ? 1.0 / 1024 : 1.0 / 128;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      const std::string k = std::to_string(i);
      const Array &x = in.at("x" + k), &w = in.at("w" + k);
      const auto& a = c.args;
      Array y = std::string(c.kind) == "c1"   ? conv1d(x, w, a[0], a[1], a[2])
                : std::string(c.kind) == "c2" ? conv2d(x, w, {a[0], a[0]}, {a[1], a[1]}, {a[2], a[2]})
                                              : conv_transpose1d(x, w, a[0], a[1], a[2], a[3]);
      const Array& want = ref.at("r" + k);
      ASSERT_EQ(y.shape(), want.shape()) << c.name;
      EXPECT_EQ(y.dtype(), c.float_input ? Dtype::Float32 : t) << c.name;
      const double scale = std::max(1.0, max(abs(want)).item<double>());
      const double tol = c.float_input ? 1e-5 * scale : eps * scale;
      EXPECT_LT(max_abs_diff(y, want), tol) << c.name << " " << dtype_name(t);
    }
  }
}

TEST(Conv, RejectsBadArguments) {
  EXPECT_EQ(error_of([] { conv1d(zeros({1, 2, 3}), zeros({4, 3, 3})); })
                .rfind("[conv] Spatial dimensions of input after padding cannot be smaller than "
                       "weight spatial dimensions.", 0),
            0u);
  EXPECT_NE(error_of([] { conv1d(zeros({1, 8, 6}), zeros({4, 3, 2}), 1, 0, 1, 4); }).find("divisible"),
            std::string::npos);
  EXPECT_NE(error_of([] { conv1d(zeros({1, 8, 6}), zeros({4, 3, 2}), 1, 0, 1, 1); })
                .find("Expect the input channels in the input and weight array to match"),
            std::string::npos);
  EXPECT_NE(error_of([] { conv1d(zeros({8, 6}), zeros({4, 3, 6})); }).find("[conv] Invalid input"),
            std::string::npos);
  EXPECT_NE(error_of([] { conv2d(zeros({1, 4, 4, 2}), zeros({2, 2, 2, 2}), {0, 1}); }), "no error");
  EXPECT_NE(error_of([] { conv_transpose1d(zeros({1, 4, 2}), zeros({2, 3, 2}), 1, 0, 1, -1); }),
            "no error");
  EXPECT_NE(error_of([] { conv_transpose1d(zeros({1, 1, 2}), zeros({2, 1, 2}), 1, 1); }), "no error");
}

}  // namespace
}  // namespace tensor
