#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <hwy/targets.h>

#include "Tensor/Fast.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::run_oracle;
using testing::test_array;

// Fused and unfused forms round at the same places; they may differ by the order of float32
// sums, which for half types can move a result by one unit in the last place.
double half_tolerance(Dtype t, double magnitude) {
  switch (t) {
    case Dtype::Float16: return magnitude * std::ldexp(1.0, -10);
    case Dtype::BFloat16: return magnitude * std::ldexp(1.0, -7);
    default: return magnitude * 1e-6;
  }
}

using testing::error_of;

TEST(Norms, MatchNumpyAndTheUnfusedForm) {
  Array x = test_array({3, 5, 48}, 1) * Array(4.0f) + Array(0.5f);
  Array w = test_array({48}, 2), b = test_array({48}, 3);
  auto ref = run_oracle({{"x", x}, {"w", w}, {"b", b}}, R"(
x64 = x.astype(np.float64)
rms = x64 / np.sqrt((x64 ** 2).mean(-1, keepdims=True) + 1e-5) * w
mu = x64.mean(-1, keepdims=True); var = ((x64 - mu) ** 2).mean(-1, keepdims=True)
ln = (x64 - mu) / np.sqrt(var + 1e-5) * w + b
ln_plain = (x64 - mu) / np.sqrt(var + 1e-5)
)", {"rms", "ln", "ln_plain"});
  ASSERT_EQ(ref.size(), 3u);
  EXPECT_LT(max_abs_diff(fast::rms_norm(x, w, 1e-5f), ref.at("rms")), 1e-5);
  EXPECT_LT(max_abs_diff(fast::layer_norm(x, w, b, 1e-5f), ref.at("ln")), 1e-5);
  EXPECT_LT(max_abs_diff(fast::layer_norm(x, std::nullopt, std::nullopt, 1e-5f), ref.at("ln_plain")), 1e-5);
  // A transposed (non-contiguous) input.
  Array xt = swapaxes(test_array({48, 5}, 4), 0, 1);
  EXPECT_LT(max_abs_diff(fast::rms_norm(xt, w, 1e-5f), fast::unfused::rms_norm(xt, w, 1e-5f)), 1e-6);

  struct Case {
    Dtype x, w;
    bool weight, bias;
  };
  const Case cases[] = {
      {Dtype::Float32, Dtype::Float32, true, true},   {Dtype::Float16, Dtype::Float16, true, true},
      {Dtype::BFloat16, Dtype::BFloat16, true, false}, {Dtype::Float16, Dtype::Float32, true, true},
      {Dtype::BFloat16, Dtype::BFloat16, false, false}, {Dtype::Float64, Dtype::Float32, true, true},
  };
  for (const auto& c : cases) {
    Array xc = astype(x, c.x);
    std::optional<Array> wc, bc;
    if (c.weight) wc = astype(w, c.w);
    if (c.bias) bc = astype(b, c.w);
    const std::string name = std::string(dtype_name(c.x)) + "/" + std::string(dtype_name(c.w)) +
                             (c.weight ? "+w" : "") + (c.bias ? "+b" : "");
    Array r = fast::rms_norm(xc, wc, 1e-5f), ru = fast::unfused::rms_norm(xc, wc, 1e-5f);
    EXPECT_EQ(r.dtype(), ru.dtype()) << name;
    EXPECT_LE(max_abs_diff(r, ru), half_tolerance(r.dtype(), 4.0)) << name;
    Array l = fast::layer_norm(xc, wc, bc, 1e-5f), lu = fast::unfused::layer_norm(xc, wc, bc, 1e-5f);
    EXPECT_EQ(l.dtype(), lu.dtype()) << name;
    EXPECT_LE(max_abs_diff(l, lu), half_tolerance(l.dtype(), 4.0)) << name;
  }
  EXPECT_EQ(fast::rms_norm(astype(x, Dtype::Float16), astype(w, Dtype::Float32), 1e-5f).dtype(),
            Dtype::Float32);
  // Integer input with a float weight normalises in float32.
  Array xi = astype(x * Array(10.0f), Dtype::Int32);
  EXPECT_LT(max_abs_diff(fast::rms_norm(xi, w, 1e-5f), fast::unfused::rms_norm(xi, w, 1e-5f)), 1e-6);
  EXPECT_LT(max_abs_diff(fast::layer_norm(xi, w, b, 1e-5f), fast::unfused::layer_norm(xi, w, b, 1e-5f)), 1e-5);
}

// Row widths around the vector sizes (tails), a mean far from zero (two-pass statistics).
TEST(Norms, OddWidthsMatchNumpy) {
  const int widths[] = {1, 7, 33, 1031};
  std::map<std::string, Array> in;
  std::string script = R"(
def norms(x, w, b):
    x64 = x.astype(np.float64)
    rms = x64 / np.sqrt((x64 ** 2).mean(-1, keepdims=True) + 1e-5) * w
    mu = x64.mean(-1, keepdims=True); var = ((x64 - mu) ** 2).mean(-1, keepdims=True)
    return rms, (x64 - mu) / np.sqrt(var + 1e-5) * w + b
)";
  std::vector<std::string> outs;
  for (int d : widths) {
    const std::string n = std::to_string(d);
    in["x" + n] = test_array({4, d}, 20 + static_cast<uint32_t>(d)) * Array(3.0f) + Array(100.0f);
    in["w" + n] = test_array({d}, 21);
    in["b" + n] = test_array({d}, 22);
    script += "rms" + n + ", ln" + n + " = norms(x" + n + ", w" + n + ", b" + n + ")\n";
    outs.push_back("rms" + n);
    outs.push_back("ln" + n);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (int d : widths) {
    const std::string n = std::to_string(d);
    const Array &x = in.at("x" + n), &w = in.at("w" + n), &b = in.at("b" + n);
    EXPECT_LT(max_abs_diff(fast::rms_norm(x, w, 1e-5f), ref.at("rms" + n)), 1e-5) << d;
    EXPECT_LT(max_abs_diff(fast::layer_norm(x, w, b, 1e-5f), ref.at("ln" + n)), 2e-4) << d;
  }
}

// The half rows' vector loops on every SIMD target. A row whose statistics any order of
// summation forms exactly (a pattern of small integers with mean 0) pins each step's rounding
// to the scalar conversions bit for bit, with weights that make halfway cases, products past
// the largest bfloat16 and a NaN bias; a second row holds a NaN. Random rows at widths around
// the vector sizes against float64 numpy and the unfused form, within the half type's roundings.
TEST(Norms, HalfRowsRoundAsTheScalarFormOnEveryTarget) {
  constexpr int D = 1031;
  constexpr float eps = 1e-5f;
  const float pattern[] = {-3.0f, -1.0f, 1.0f, 3.0f};
  std::vector<float> xv(2 * D, 0.0f), wv(D), bv(D);
  for (int i = 0; i < 4 * (D / 4); ++i) xv[i] = xv[D + i] = pattern[i % 4];
  xv[D + 5] = std::numeric_limits<float>::quiet_NaN();
  const auto wr = test_array({D}, 40).to_vector<float>(), br = test_array({D}, 41).to_vector<float>();
  for (int i = 0; i < D; ++i) {
    wv[i] = static_cast<float>(bfloat16_t(wr[i] * 3.0f));
    bv[i] = static_cast<float>(bfloat16_t(br[i]));
  }
  wv[10] = static_cast<float>(bfloat16_t(3.0e38f));
  wv[11] = -wv[10];
  bv[12] = std::numeric_limits<float>::quiet_NaN();
  const Array x = astype(Array(xv, {2, D}), Dtype::BFloat16), w = astype(Array(wv, {D}), Dtype::BFloat16),
              b = astype(Array(bv, {D}), Dtype::BFloat16);
  // The scalar form: float32 statistics of the exact row, each step rounded to bfloat16.
  const float inv_n = 1.0f / static_cast<float>(D);
  const float n = 1.0f / std::sqrt(5140.0f * inv_n + eps);
  std::vector<uint32_t> ln(2 * D), rms(2 * D);
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < D; ++i) {
      const float v = xv[r * D + i];
      const float s = r == 0 ? n : std::numeric_limits<float>::quiet_NaN();
      const float yl = bfloat16_t(bfloat16_t(bfloat16_t(v * s) * wv[i]) + bv[i]);
      const float yr = bfloat16_t(bfloat16_t(v * s) * wv[i]);
      ln[r * D + i] = std::bit_cast<uint32_t>(yl);
      rms[r * D + i] = std::bit_cast<uint32_t>(yr);
    }
  }
  int ties = 0;
  for (int i = 0; i < D; ++i) {
    const uint32_t p = std::bit_cast<uint32_t>(static_cast<float>(bfloat16_t(xv[i] * n)) * wv[i]);
    ties += (p & 0xffffu) == 0x8000u;
  }
  EXPECT_GT(ties, 0) << "no halfway case among the products";

  const int widths[] = {1, 7, 33, 1024, 1031};
  const Dtype types[][2] = {{Dtype::BFloat16, Dtype::BFloat16},
                            {Dtype::Float16, Dtype::Float16},
                            {Dtype::BFloat16, Dtype::Float32}};
  std::map<std::string, Array> in;
  std::string script = R"(
def norms(x, w, b):
    x64 = x.astype(np.float64); w = w.astype(np.float64); b = b.astype(np.float64)
    rms = x64 / np.sqrt((x64 ** 2).mean(-1, keepdims=True) + 1e-5) * w
    mu = x64.mean(-1, keepdims=True); var = ((x64 - mu) ** 2).mean(-1, keepdims=True)
    return rms, (x64 - mu) / np.sqrt(var + 1e-5) * w + b
)";
  std::vector<std::string> outs;
  for (size_t t = 0; t < std::size(types); ++t) {
    for (int d : widths) {
      const std::string k = std::to_string(t) + "_" + std::to_string(d);
      // Half inputs are passed as the float32 values they hold.
      const uint32_t seed = 50 + static_cast<uint32_t>(10 * t) + static_cast<uint32_t>(d);
      in["x" + k] = astype(astype(test_array({3, d}, seed) + Array(2.0f), types[t][0]), Dtype::Float32);
      in["w" + k] = astype(astype(test_array({d}, seed + 1), types[t][1]), Dtype::Float32);
      in["b" + k] = astype(astype(test_array({d}, seed + 2), types[t][1]), Dtype::Float32);
      script += "rms" + k + ", ln" + k + " = norms(x" + k + ", w" + k + ", b" + k + ")\n";
      outs.push_back("rms" + k);
      outs.push_back("ln" + k);
    }
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());

  auto bits = [](const Array& a) {
    std::vector<uint32_t> out;
    for (float v : a.to_vector<float>()) out.push_back(std::bit_cast<uint32_t>(v));
    return out;
  };
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string tn = hwy::TargetName(target);
    const Array l = fast::layer_norm(x, w, b, eps), r = fast::rms_norm(x, w, eps);
    ASSERT_EQ(l.dtype(), Dtype::BFloat16);
    EXPECT_EQ(bits(l), ln) << "layer_norm on " << tn;
    EXPECT_EQ(bits(r), rms) << "rms_norm on " << tn;
    for (size_t t = 0; t < std::size(types); ++t) {
      for (int d : widths) {
        const std::string k = std::to_string(t) + "_" + std::to_string(d);
        const std::string name = std::string(dtype_name(types[t][0])) + "/" +
                                 std::string(dtype_name(types[t][1])) + " width " + std::to_string(d) + " on " + tn;
        const Array xk = astype(in.at("x" + k), types[t][0]), wk = astype(in.at("w" + k), types[t][1]),
                    bk = astype(in.at("b" + k), types[t][1]);
        const Array lk = fast::layer_norm(xk, wk, bk, eps), rk = fast::rms_norm(xk, wk, eps);
        const double tol = half_tolerance(lk.dtype() == Dtype::Float32 ? types[t][0] : lk.dtype(), 4.0);
        EXPECT_LE(max_abs_diff(lk, ref.at("ln" + k)), tol) << name;
        EXPECT_LE(max_abs_diff(rk, ref.at("rms" + k)), tol) << name;
        EXPECT_LE(max_abs_diff(lk, fast::unfused::layer_norm(xk, wk, bk, eps)), tol) << name;
        EXPECT_LE(max_abs_diff(rk, fast::unfused::rms_norm(xk, wk, eps)), tol) << name;
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(Norms, RejectBadWeights) {
  EXPECT_NE(error_of([] { fast::rms_norm(zeros({2, 4}), zeros({3}), 1e-5f); }).find("[rms_norm]"),
            std::string::npos);
  EXPECT_NE(error_of([] { fast::layer_norm(zeros({2, 4}), std::nullopt, zeros({2, 2}), 1e-5f); })
                .find("[layer_norm]"),
            std::string::npos);
  EXPECT_NE(error_of([] { fast::rms_norm(zeros({2, 4}, Dtype::Int32), std::nullopt, 1e-5f); }),
            "no error");
}

// numpy restatement of the rotation: positions (t + offset_b)·scale, rates base^(-2i/dims) or
// 1/freqs, halves or adjacent pairs rotated, the tail copied.
const char* kNumpyRope = R"(
def rope(x, dims, trad, base, scale, off, freqs):
    B, T, D = x.shape[0], x.shape[-2], x.shape[-1]
    half = dims // 2
    rates = 1.0 / freqs.astype(np.float64) if freqs is not None else base ** (-np.arange(half) * 2.0 / dims)
    off = np.broadcast_to(np.asarray(off).reshape(-1), (B,))
    pos = (np.arange(T)[None, :] + off[:, None]) * scale
    th = pos[:, :, None] * rates
    th = th.reshape((B,) + (1,) * (x.ndim - 3) + (T, half))
    c, s = np.cos(th), np.sin(th)
    y = x.astype(np.float64).copy()
    if trad:
        x1, x2 = x[..., 0:dims:2], x[..., 1:dims:2]
        y[..., 0:dims:2] = x1 * c - x2 * s
        y[..., 1:dims:2] = x1 * s + x2 * c
    else:
        x1, x2 = x[..., :half], x[..., half:dims]
        y[..., :half] = x1 * c - x2 * s
        y[..., half:dims] = x1 * s + x2 * c
    return y
)";

TEST(Rope, MatchesNumpyAndTheUnfusedForm) {
  struct Case {
    Shape shape;
    int dims;
    bool traditional;
    bool use_freqs;
    float scale;
    std::vector<int> offsets;  // one value, or one per batch row
  };
  const std::vector<Case> cases = {
      {{2, 3, 7, 16}, 16, false, false, 1.0f, {0}},
      {{2, 3, 7, 16}, 16, true, false, 1.0f, {5}},
      {{2, 7, 24}, 8, false, false, 0.5f, {3}},     // 3-D, partial dims
      {{2, 2, 5, 12}, 8, true, true, 1.0f, {1}},    // explicit periods, partial dims
      {{3, 2, 4, 8}, 8, false, false, 1.0f, {0, 4, 9}},  // per-batch offsets
      {{1, 2, 2, 3, 8}, 6, true, false, 2.0f, {2}}, // 5-D input
      {{2, 3, 5, 72}, 70, false, false, 1.0f, {2, 7}},  // halves wider than a vector, odd tail
  };
  std::map<std::string, Array> in;
  std::string script = kNumpyRope;
  std::vector<std::string> outs;
  std::vector<Array> freqs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string n = std::to_string(i);
    in["x" + n] = test_array(c.shape, 10 + static_cast<uint32_t>(i));
    in["f" + n] = astype(arange(1, c.dims / 2 + 1), Dtype::Float32) * Array(3.0f);
    in["o" + n] = Array(std::vector<int>(c.offsets), {static_cast<int>(c.offsets.size())});
    script += "r" + n + " = rope(x" + n + ", " + std::to_string(c.dims) + ", " +
              (c.traditional ? "True" : "False") + ", 10000.0, " + std::to_string(c.scale) +
              ", o" + n + ", " + (c.use_freqs ? "f" + n : std::string("None")) + ")\n";
    outs.push_back("r" + n);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string n = std::to_string(i);
    const Array& x = in.at("x" + n);
    std::optional<float> base = c.use_freqs ? std::nullopt : std::optional<float>(10000.0f);
    std::optional<Array> f = c.use_freqs ? std::optional<Array>(in.at("f" + n)) : std::nullopt;
    Array off = c.offsets.size() == 1 ? Array(c.offsets[0]) : in.at("o" + n);
    Array got = fast::rope(x, c.dims, c.traditional, base, c.scale, off, f);
    EXPECT_EQ(got.shape(), x.shape()) << n;
    EXPECT_LT(max_abs_diff(got, ref.at("r" + n)), 2e-5) << "case " << n;
    for (Dtype t : {Dtype::Float32, Dtype::Float16, Dtype::BFloat16}) {
      Array xt = astype(x, t);
      Array a = fast::rope(xt, c.dims, c.traditional, base, c.scale, off, f);
      Array u = fast::unfused::rope(xt, c.dims, c.traditional, base, c.scale, off, f);
      EXPECT_EQ(a.dtype(), t);
      EXPECT_LE(max_abs_diff(a, u), half_tolerance(t, 2.0)) << "case " << n << " " << dtype_name(t);
    }
  }
  // The int offset overload equals the scalar-array one.
  Array x = test_array({1, 4, 8}, 99);
  EXPECT_TRUE(array_equal(fast::rope(x, 8, false, 10000.0f, 1.0f, 3),
                          fast::rope(x, 8, false, 10000.0f, 1.0f, Array(3))));
}

TEST(Rope, RejectsBadArguments) {
  Array x = zeros({1, 2, 4, 8});
  EXPECT_EQ(error_of([&] { fast::rope(x, 8, false, 10000.0f, 1.0f, 0, ones({4})); }),
            "[rope] Only one of base or freqs can have a value.");
  EXPECT_EQ(error_of([&] { fast::rope(x, 8, false, std::nullopt, 1.0f, 0); }),
            "[rope] Neither base nor freqs has a value.");
  EXPECT_NE(error_of([&] { fast::rope(x, 7, false, 10000.0f, 1.0f, 0); }), "no error");
  EXPECT_NE(error_of([&] { fast::rope(zeros({4, 8}), 8, false, 10000.0f, 1.0f, 0); }), "no error");
  EXPECT_NE(error_of([&] { fast::rope(x, 8, false, 10000.0f, 1.0f, Array({1, 2, 3})); }), "no error");
  EXPECT_NE(error_of([&] { fast::rope(x, 8, false, std::nullopt, 1.0f, 0, ones({3})); }), "no error");
}

// Attention in float64 numpy: kv heads repeated for grouped queries, causal aligned to the last
// key, boolean masks filled with float32's most negative finite value, sinks as an extra column.
const char* kNumpyAttention = R"(
def sdpa(q, k, v, scale, mode, m=None, sinks=None):
    q, k, v = (a.astype(np.float64) for a in (q, k, v))
    rep = q.shape[1] // k.shape[1]
    k = np.repeat(k, rep, axis=1); v = np.repeat(v, rep, axis=1)
    s = scale * q @ np.swapaxes(k, -1, -2)
    Lq, Lk = q.shape[2], k.shape[2]
    lowest = np.finfo(np.float32).min
    if mode == 'causal':
        vis = np.arange(Lk)[None, :] <= np.arange(Lq)[:, None] + (Lk - Lq)
        s = np.where(vis, s, lowest)
    elif mode == 'bool':
        s = np.where(m, s, lowest)
    elif mode == 'add':
        s = s + m
    if sinks is not None:
        col = np.broadcast_to(sinks.astype(np.float64)[None, :, None, None], s.shape[:3] + (1,))
        s = np.concatenate([col, s], -1)
    s = s - s.max(-1, keepdims=True)
    p = np.exp(s); p = p / p.sum(-1, keepdims=True)
    if sinks is not None: p = p[..., 1:]
    return p @ v
)";

TEST(Attention, MatchesNumpyAndTheUnfusedForm) {
  struct Case {
    const char* name;
    int B, Hq, Hkv, Lq, Lk, D, Dv;
    const char* mode;  // none, causal, bool, add
    bool sinks;
  };
  const Case cases[] = {
      {"plain", 2, 4, 4, 5, 5, 8, 8, "none", false},
      {"gqa", 1, 6, 2, 3, 7, 8, 4, "none", false},
      {"causal_longer_keys", 2, 4, 2, 3, 8, 8, 8, "causal", false},
      {"causal_square", 1, 2, 1, 6, 6, 4, 4, "causal", false},
      {"causal_more_queries", 1, 2, 2, 5, 3, 4, 4, "causal", false},  // first rows fully masked
      {"bool_mask", 2, 2, 1, 4, 6, 8, 8, "bool", false},
      {"additive_mask", 1, 4, 2, 4, 9, 8, 8, "add", false},
      {"sinks", 2, 4, 2, 3, 5, 8, 8, "causal", true},
  };
  std::map<std::string, Array> in;
  std::string script = kNumpyAttention;
  std::vector<std::string> outs;
  const float scale = 0.35f;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string n = std::to_string(i);
    const uint32_t seed = 100 + 10 * static_cast<uint32_t>(i);
    in["q" + n] = test_array({c.B, c.Hq, c.Lq, c.D}, seed) * Array(2.0f);
    in["k" + n] = test_array({c.B, c.Hkv, c.Lk, c.D}, seed + 1) * Array(2.0f);
    in["v" + n] = test_array({c.B, c.Hkv, c.Lk, c.Dv}, seed + 2);
    in["s" + n] = test_array({c.Hq}, seed + 3);
    // Masks broadcast from [Lq, Lk] and [B, 1, Lq, Lk]; the boolean one hides a whole row.
    Array bm = test_array({c.B, 1, c.Lq, c.Lk}, seed + 4) > Array(-0.3f);
    if (std::string(c.mode) == "bool") bm = where(reshape(arange(0, c.Lq), {1, 1, c.Lq, 1}) == Array(1), Array(false), bm);
    in["m" + n] = std::string(c.mode) == "add" ? test_array({c.Lq, c.Lk}, seed + 5) * Array(3.0f) : bm;
    script += "r" + n + " = sdpa(q" + n + ", k" + n + ", v" + n + ", " + std::to_string(scale) +
              ", '" + c.mode + "', m" + n + ", " + (c.sinks ? "s" + n : std::string("None")) + ")\n";
    outs.push_back("r" + n);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string n = std::to_string(i);
    fast::AttentionMask mask;
    const std::string mode = c.mode;
    if (mode == "causal") mask = fast::AttentionMask::causal();
    if (mode == "bool" || mode == "add") mask = fast::AttentionMask(in.at("m" + n));
    std::optional<Array> sinks = c.sinks ? std::optional<Array>(in.at("s" + n)) : std::nullopt;
    const Array &q = in.at("q" + n), &k = in.at("k" + n), &v = in.at("v" + n);
    Array got = fast::scaled_dot_product_attention(q, k, v, scale, mask, sinks);
    EXPECT_EQ(got.shape(), (Shape{c.B, c.Hq, c.Lq, c.Dv})) << c.name;
    EXPECT_LT(max_abs_diff(got, ref.at("r" + n)), 1e-5) << c.name;
    EXPECT_LT(max_abs_diff(fast::unfused::scaled_dot_product_attention(q, k, v, scale, mask, sinks),
                           ref.at("r" + n)),
              1e-5)
        << c.name;
    for (Dtype t : {Dtype::Float16, Dtype::BFloat16}) {
      std::optional<Array> st = sinks ? std::optional<Array>(astype(*sinks, t)) : std::nullopt;
      fast::AttentionMask mt = mask;
      if (mode == "add") mt = fast::AttentionMask(astype(in.at("m" + n), t));
      Array a = fast::scaled_dot_product_attention(astype(q, t), astype(k, t), astype(v, t), scale, mt, st);
      Array u = fast::unfused::scaled_dot_product_attention(astype(q, t), astype(k, t), astype(v, t), scale, mt, st);
      EXPECT_EQ(a.dtype(), t);
      EXPECT_LE(max_abs_diff(a, u), half_tolerance(t, 4.0)) << c.name << " " << dtype_name(t);
    }
  }
}

// Keys and values as the prefix of a longer cache buffer (strided rows), with odd head sizes:
// the decoding path (one or a few queries) and the product path read them in place and must
// give numpy's numbers; a transposed layout goes through a copy.
TEST(Attention, ReadsStridedCachePrefixes) {
  const int B = 2, Hq = 4, Hkv = 2, Cap = 40, Lk = 37, D = 67, Dv = 19;
  Array kbuf = test_array({B, Hkv, Cap, D}, 501) * Array(2.0f);
  Array vbuf = test_array({B, Hkv, Cap, Dv}, 502);
  Array k = slice(kbuf, {0, 0, 0, 0}, {B, Hkv, Lk, D});
  Array v = slice(vbuf, {0, 0, 0, 0}, {B, Hkv, Lk, Dv});
  ASSERT_FALSE(k.flags().row_contiguous);
  Array sinks = test_array({Hq}, 503);
  Array bm = test_array({B, 1, 1, Lk}, 504) > Array(-0.5f);
  std::map<std::string, Array> in{{"k", contiguous(k)}, {"v", contiguous(v)}, {"s", sinks}, {"m", bm}};
  std::string script = kNumpyAttention;
  std::vector<std::string> outs;
  const int lqs[] = {1, 3, 7};
  for (int lq : lqs) {
    const std::string n = std::to_string(lq);
    in["q" + n] = test_array({B, Hq, lq, D}, 510 + static_cast<uint32_t>(lq));
    script += "c" + n + " = sdpa(q" + n + ", k, v, 0.2, 'causal', None, s)\n";
    script += "b" + n + " = sdpa(q" + n + ", k, v, 0.2, 'bool', m)\n";
    outs.push_back("c" + n);
    outs.push_back("b" + n);
  }
  auto ref = run_oracle(in, script, outs);
  for (int lq : lqs) {
    const std::string n = std::to_string(lq);
    const Array& q = in.at("q" + n);
    EXPECT_LT(max_abs_diff(fast::scaled_dot_product_attention(q, k, v, 0.2f, fast::AttentionMask::causal(), sinks),
                           ref.at("c" + n)), 1e-5) << lq;
    EXPECT_LT(max_abs_diff(fast::scaled_dot_product_attention(q, k, v, 0.2f, fast::AttentionMask(bm)),
                           ref.at("b" + n)), 1e-5) << lq;
    // Keys stored [B, Hkv, D, Lk] and swapped back: the last axis is not dense.
    Array kt = swapaxes(contiguous(swapaxes(k, 2, 3)), 2, 3);
    EXPECT_LT(max_abs_diff(fast::scaled_dot_product_attention(q, kt, v, 0.2f, fast::AttentionMask(bm)),
                           ref.at("b" + n)), 1e-5) << lq;
    for (Dtype t : {Dtype::Float16, Dtype::BFloat16}) {
      Array qt = astype(q, t), kh = slice(astype(kbuf, t), {0, 0, 0, 0}, {B, Hkv, Lk, D}),
            vh = slice(astype(vbuf, t), {0, 0, 0, 0}, {B, Hkv, Lk, Dv});
      Array a = fast::scaled_dot_product_attention(qt, kh, vh, 0.2f, fast::AttentionMask::causal(), astype(sinks, t));
      Array u = fast::unfused::scaled_dot_product_attention(qt, kh, vh, 0.2f, fast::AttentionMask::causal(), astype(sinks, t));
      EXPECT_EQ(a.dtype(), t);
      EXPECT_LE(max_abs_diff(a, u), half_tolerance(t, 4.0)) << lq << " " << dtype_name(t);
    }
  }
}

// A long decoding row whose additive mask hides a run of keys with -inf (their weights must be
// exactly 0), and the sink as an extra logit of the row's softmax.
TEST(Attention, DecodingLongRowsMatchNumpy) {
  const int Lk = 300;
  Array q = test_array({1, 2, 1, 40}, 601) * Array(2.0f);
  Array k = test_array({1, 1, Lk, 40}, 602) * Array(2.0f);
  Array v = test_array({1, 1, Lk, 24}, 603);
  Array sinks = test_array({2}, 604);
  Array j = arange(Lk);
  Array add = where((j >= Array(60)) & (j < Array(230)), Array(-INFINITY), test_array({Lk}, 605));
  auto ref = run_oracle({{"q", q}, {"k", k}, {"v", v}, {"s", sinks}, {"m", add}},
                        std::string(kNumpyAttention) +
                            "a = sdpa(q, k, v, 0.3, 'add', m)\n"
                            "c = sdpa(q, k, v, 0.3, 'causal', None, s)\n",
                        {"a", "c"});
  ASSERT_EQ(ref.size(), 2u);
  EXPECT_LT(max_abs_diff(fast::scaled_dot_product_attention(q, k, v, 0.3f, fast::AttentionMask(add)),
                         ref.at("a")), 1e-5);
  EXPECT_LT(max_abs_diff(fast::scaled_dot_product_attention(q, k, v, 0.3f, fast::AttentionMask::causal(), sinks),
                         ref.at("c")), 1e-5);
}

TEST(Attention, FullyMaskedRowsAreUniform) {
  Array q = test_array({1, 1, 2, 4}, 7), k = test_array({1, 1, 3, 4}, 8);
  Array v = Array({1.f, 2.f, 3.f, 4.f, 5.f, 6.f}, {1, 1, 3, 2});
  Array m = Array(std::vector<bool>{false, false, false, true, true, true}, {2, 3});
  auto o = fast::scaled_dot_product_attention(q, k, v, 1.0f, fast::AttentionMask(m)).to_vector<float>();
  EXPECT_NEAR(o[0], 3.0f, 1e-6);  // mean of the values
  EXPECT_NEAR(o[1], 4.0f, 1e-6);
}

TEST(Attention, RejectsBadArguments) {
  Array q = zeros({1, 3, 2, 4}), k = zeros({1, 2, 2, 4});
  EXPECT_NE(error_of([&] { fast::scaled_dot_product_attention(q, k, k, 1.0f); }).find("n_heads must be a multiple of n_kv_heads"),
            std::string::npos);
  Array qh = zeros({1, 2, 2, 4}, Dtype::Float16), kh = zeros({1, 2, 2, 4}, Dtype::Float16);
  EXPECT_NE(error_of([&] { fast::scaled_dot_product_attention(qh, kh, kh, 1.0f, fast::AttentionMask(zeros({2, 2}))); })
                .find("Mask type must promote to output type"),
            std::string::npos);
  EXPECT_NE(error_of([&] { fast::scaled_dot_product_attention(zeros({2, 2, 4}), kh, kh, 1.0f); }), "no error");
  EXPECT_NE(error_of([&] { fast::scaled_dot_product_attention(qh, kh, kh, 1.0f, fast::AttentionMask(zeros({3, 2}, Dtype::Bool))); }),
            "no error");
  EXPECT_NE(error_of([&] { fast::scaled_dot_product_attention(qh, kh, kh, 1.0f, {}, zeros({3}, Dtype::Float16)); }), "no error");
}

}  // namespace
}  // namespace tensor
