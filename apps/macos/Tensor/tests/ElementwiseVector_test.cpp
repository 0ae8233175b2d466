#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::run_oracle;
using testing::test_array;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Element by element: NaN where the reference has NaN, the same infinities, else within rtol.
void expect_close(const Array& got, const Array& want, double rtol, const std::string& what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  auto g = got.to_vector<float>(), w = want.to_vector<float>();
  int bad = 0;
  for (size_t i = 0; i < g.size() && bad < 5; ++i) {
    const bool ok = std::isnan(w[i]) ? std::isnan(g[i])
                    : std::isinf(w[i])
                        ? g[i] == w[i]
                        : std::abs(double(g[i]) - w[i]) <= rtol * std::abs(double(w[i]));
    if (!ok) {
      ++bad;
      ADD_FAILURE() << what << " [" << i << "]: got " << g[i] << ", want " << w[i];
    }
  }
}

// Values of every magnitude, with the special ones scattered so that they land inside vectors
// as well as in the tail.
std::vector<float> mixed_values(size_t n, uint32_t seed) {
  std::vector<float> v = test_array({static_cast<int>(n)}, seed).to_vector<float>();
  const float specials[] = {0.0f,          -0.0f,
                            1e-30f,        3e30f,
                            kInf,          -kInf,
                            std::nanf(""), FLT_MIN,
                            FLT_MAX,       1e-41f /* subnormal */,
                            1.0f,          1.0f + FLT_EPSILON};
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = std::ldexp(v[i], static_cast<int>(i % 61) - 30);  // magnitudes 2^-30 .. 2^30
    if (i % 37 == 5) v[i] = specials[(i / 37) % std::size(specials)];
  }
  return v;
}

TEST(ElementwiseVector, TranscendentalsMatchNumpy) {
  // Lengths below, at and above a vector, and one long enough to be split across threads.
  const std::vector<int> lengths = {3, 16, 37, 1003, 200001};
  std::map<std::string, Array> in;
  std::string script = "import math\n";
  std::vector<std::string> outs;
  for (size_t c = 0; c < lengths.size(); ++c) {
    const auto n = static_cast<size_t>(lengths[c]);
    const std::string k = std::to_string(c);
    auto re = mixed_values(n, 10 + static_cast<uint32_t>(c));
    auto im = mixed_values(n, 20 + static_cast<uint32_t>(c));
    std::vector<complex64_t> z(n);
    for (size_t i = 0; i < n; ++i) z[i] = {re[i], i % 3 ? im[i] : 0.0f};
    in["z" + k] = Array(z, {static_cast<int>(n)});
    in["x" + k] = abs(Array(re, {static_cast<int>(n)}));
    in["y" + k] = Array(re, {static_cast<int>(n)});  // negative values too
    // Moderate values, where exp, tanh and sigmoid take their vector forms, with a few specials.
    std::vector<float> w =
        (test_array({static_cast<int>(n)}, 40 + static_cast<uint32_t>(c)) * Array(12.0f))
            .to_vector<float>();
    for (size_t i = 3; i < n; i += 97) w[i] = re[i];
    in["w" + k] = Array(w, {static_cast<int>(n)});
    script += "with np.errstate(all='ignore'):\n";
    for (const std::string v : {"y", "w"}) {
      const std::string x = v + k + ".astype(np.float64)";
      script += "    e" + v + k + " = np.exp(" + x + ").astype(np.float32)\n";
      script += "    t" + v + k + " = np.tanh(" + x + ").astype(np.float32)\n";
      script += "    s" + v + k + " = (1 / (1 + np.exp(-" + x + "))).astype(np.float32)\n";
      script += "    f" + v + k + " = np.vectorize(math.erf)(" + x + ").astype(np.float32)\n";
      outs.insert(outs.end(), {"e" + v + k, "t" + v + k, "s" + v + k, "f" + v + k});
    }
    script += "a" + k + " = np.abs(z" + k + ".astype(np.complex128)).astype(np.float32)\n";
    script += "with np.errstate(all='ignore'):\n";
    script += "    l" + k + " = np.log(x" + k + ".astype(np.float64)).astype(np.float32)\n";
    script += "    m" + k + " = np.log(y" + k + ".astype(np.float64)).astype(np.float32)\n";
    outs.insert(outs.end(), {"a" + k, "l" + k, "m" + k});
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (size_t c = 0; c < lengths.size(); ++c) {
      const std::string k = std::to_string(c), n = std::to_string(lengths[c]);
      expect_close(abs(in.at("z" + k)), ref.at("a" + k), 2e-7, "abs complex, n = " + n);
      expect_close(log(in.at("x" + k)), ref.at("l" + k), 1e-6, "log, n = " + n);
      expect_close(log(in.at("y" + k)), ref.at("m" + k), 1e-6, "log signed, n = " + n);
      for (const std::string v : {"y", "w"}) {
        const Array& x = in.at(v + k);
        expect_close(exp(x), ref.at("e" + v + k), 3e-7, "exp " + v + ", n = " + n);
        expect_close(tanh(x), ref.at("t" + v + k), 1e-6, "tanh " + v + ", n = " + n);
        expect_close(sigmoid(x), ref.at("s" + v + k), 1e-6, "sigmoid " + v + ", n = " + n);
        expect_close(erf(x), ref.at("f" + v + k), 1e-6, "erf " + v + ", n = " + n);
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// got within `allowed` float32 ulps of want (subnormal spacing at the bottom), NaN only against
// NaN and infinities only against the same infinity; the first few misses are reported with
// their inputs.
void expect_ulps(const Array& x, const Array& got, const Array& want, double allowed,
                 const std::string& what) {
  EXPECT_EQ(got.shape(), want.shape()) << what;
  auto in = x.to_vector<float>(), g = got.to_vector<float>(), w = want.to_vector<float>();
  int bad = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    double u = 0;
    if (std::isnan(w[i]) || std::isinf(w[i])) {
      u = (std::isnan(w[i]) ? std::isnan(g[i]) : g[i] == w[i]) ? 0 : INFINITY;
    } else {
      const int e = std::max(std::ilogb(std::max(std::abs(w[i]), FLT_MIN)), -126);
      u = std::abs(double(g[i]) - double(w[i])) / std::ldexp(1.0, e - 23);
      if (w[i] == 0 && std::signbit(w[i]) != std::signbit(g[i])) u = INFINITY;  // ±0 kept
    }
    if (!(u <= allowed) && bad++ < 5) {
      ADD_FAILURE() << what << ": x = " << in[i] << " got " << g[i] << ", want " << w[i] << " ("
                    << u << " ulp)";
    }
  }
}

// erf, sin and cos take float32 vector forms everywhere (erf) or for |x| <= 12800 (sin, cos;
// beyond, the scalar form): within 1 ulp of numpy's float64
// values rounded to float32, over a dense grid, the tails, ±0, subnormals, infinities, NaN and
// arguments up to 1e4 and past the vector range. The exact GELU's one pass gives the values of
// its composition (but for the composition's overflow near the largest float) and is within 2 ulp
// of torch's float64 GELU, plus, below 0, the rounding of 1 + erf (half an ulp of 1, times x / 2)
// that the formula itself carries.
TEST(ElementwiseVector, ErfSinCosAndGeluWithinUlpsOfNumpyOnEveryTarget) {
  const int grid = 120001;
  std::vector<float> e(grid), s(grid), big(grid);
  for (int i = 0; i < grid; ++i) {
    e[i] = -6.0f + 12.0f * static_cast<float>(i) / (grid - 1);  // erf's whole range and tails
    s[i] = -8.0f + 16.0f * static_cast<float>(i) / (grid - 1);  // several periods, densely
  }
  const std::vector<float> r = (test_array({grid}, 81)).to_vector<float>();
  for (int i = 0; i < grid; ++i)
    big[i] = r[i] * (i % 3 == 0 ? 1e4f : i % 3 == 1 ? 12800.0f : 300.0f);
  const float specials[] = {0.0f,      -0.0f,    1e-41f, -1e-41f, FLT_MIN,       -FLT_MIN,
                            1e-30f,    -3e-8f,   kInf,   -kInf,   std::nanf(""), 12800.0f,
                            -12800.0f, 12801.0f, 1e5f,   -3.3e7f, 3e30f,         FLT_MAX,
                            0.9375f,   -0.9375f, 4.0f,   -3.9f};
  // Specials inside vectors and in the tail (the grid's length is not a multiple of a vector).
  for (size_t k = 0; k < std::size(specials); ++k) {
    for (std::vector<float>* v : {&e, &s, &big}) {
      (*v)[7 + 131 * k] = specials[k];
      (*v)[grid - 1 - k % 3] = specials[k];
    }
  }
  std::map<std::string, Array> in = {{"e", Array(e, {grid})},
                                     {"s", Array(s, {grid})},
                                     {"b", Array(big, {grid})},
                                     {"m", Array(mixed_values(20011, 82), {20011})}};
  std::string script = "import math, torch\nwith np.errstate(all='ignore'):\n";
  std::vector<std::string> outs;
  for (const std::string k : {"e", "s", "b", "m"}) {
    const std::string x = k + ".astype(np.float64)";
    script += "    erf_" + k + " = np.vectorize(math.erf)(" + x + ").astype(np.float32)\n";
    script += "    sin_" + k + " = np.sin(" + x + ").astype(np.float32)\n";
    script += "    cos_" + k + " = np.cos(" + x + ").astype(np.float32)\n";
    script += "    gelu_" + k + " = torch.nn.functional.gelu(torch.from_numpy(" + x +
              ")).numpy().astype(np.float32)\n";
    outs.insert(outs.end(), {"erf_" + k, "sin_" + k, "cos_" + k, "gelu_" + k});
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (const std::string k : {"e", "s", "b", "m"}) {
      const Array& x = in.at(k);
      expect_ulps(x, erf(x), ref.at("erf_" + k), 1.0, "erf " + k);
      expect_ulps(x, sin(x), ref.at("sin_" + k), 1.0, "sin " + k);
      expect_ulps(x, cos(x), ref.at("cos_" + k), 1.0, "cos " + k);
      const Array g = nn::gelu(x);
      {
        auto xv = x.to_vector<float>(), gv = g.to_vector<float>(),
             wv = ref.at("gelu_" + k).to_vector<float>();
        int bad = 0;
        for (size_t i = 0; i < xv.size(); ++i) {
          const bool ok =
              std::isnan(wv[i]) ? std::isnan(gv[i])
              : std::isinf(wv[i])
                  ? gv[i] == wv[i]
                  : std::abs(double(gv[i]) - wv[i]) <=
                        2 * std::ldexp(1.0, std::max(std::ilogb(std::max(std::abs(wv[i]), FLT_MIN)),
                                                     -126) -
                                                23) +
                            (xv[i] < 0 ? std::abs(double(xv[i])) * std::ldexp(1.0, -25) : 0.0);
          if (!ok && bad++ < 5) {
            ADD_FAILURE() << "gelu " << k << ": x = " << xv[i] << " got " << gv[i] << ", want "
                          << wv[i];
          }
        }
      }
      // The composition overflows to inf for |x| near the largest float, the one pass does not.
      Array composed = x * (1.0f + erf(x / static_cast<float>(M_SQRT2))) / 2.0f;
      composed =
          where(logical_and(isinf(composed), logical_not(isinf(x))), ref.at("gelu_" + k), composed);
      expect_ulps(x, g, composed, 0.0, "gelu against its composition " + k);
      // A strided view goes through the same pass after its copy.
      const Array every_other = slice(x, {0}, {x.shape(0)}, {2});
      expect_ulps(every_other, nn::gelu(every_other), slice(composed, {0}, {x.shape(0)}, {2}), 0.0,
                  "gelu strided " + k);
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Element by element: NaN where the reference has NaN, the same infinities, else within
// atol + rtol·|want|.
void expect_within(const Array& got, const Array& want, double atol, double rtol,
                   const std::string& what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  auto g = got.to_vector<float>(), w = want.to_vector<float>();
  int bad = 0;
  for (size_t i = 0; i < g.size() && bad < 5; ++i) {
    const bool ok = std::isnan(w[i]) ? std::isnan(g[i])
                    : std::isinf(w[i])
                        ? g[i] == w[i]
                        : std::abs(double(g[i]) - w[i]) <= atol + rtol * std::abs(double(w[i]));
    if (!ok) {
      ++bad;
      ADD_FAILURE() << what << " [" << i << "]: got " << g[i] << ", want " << w[i];
    }
  }
}

// The one-pass ELU against numpy's float64 x > 0 ? x : alpha·expm1(x), and against the
// composition it replaces (comparison, exp, difference, product and select): equal on values
// where that composition takes the vector exp, else apart by exp's last bit near e^x = 1. In
// float32, e^x − 1 is off by up to an ulp of 1 (times alpha), whatever x.
TEST(ElementwiseVector, EluMatchesNumpyAndItsComposition) {
  const std::vector<int> lengths = {3, 16, 37, 1003, 200001};
  const float alpha = 1.25f;
  const double ulp_of_one = alpha * std::ldexp(1.0, -23);
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  for (size_t c = 0; c < lengths.size(); ++c) {
    const auto n = static_cast<size_t>(lengths[c]);
    const std::string k = std::to_string(c);
    // Every magnitude and the special values; and moderate values, where exp is all vector.
    in["y" + k] = Array(mixed_values(n, 50 + static_cast<uint32_t>(c)), {static_cast<int>(n)});
    in["w" + k] = test_array({static_cast<int>(n)}, 60 + static_cast<uint32_t>(c)) * Array(12.0f);
    for (const std::string v : {"y", "w"}) {
      const std::string x = v + k + ".astype(np.float64)";
      script += "with np.errstate(all='ignore'):\n    u" + v + k + " = np.where(" + x + " > 0, " +
                x + ", 1.25 * np.expm1(" + x + ")).astype(np.float32)\n";
      outs.push_back("u" + v + k);
    }
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (size_t c = 0; c < lengths.size(); ++c) {
      const std::string k = std::to_string(c), n = std::to_string(lengths[c]);
      for (const std::string v : {"y", "w"}) {
        const Array& x = in.at(v + k);
        const Array got = nn::elu(x, alpha);
        expect_within(got, ref.at("u" + v + k), 2 * ulp_of_one, 1e-6, "elu " + v + ", n = " + n);
        expect_within(got, where(x > 0.0f, x, alpha * (exp(x) - 1.0f)), v == "w" ? 0.0 : ulp_of_one,
                      0.0, "elu unfused " + v + ", n = " + n);
        // A dense array in another axis order is one run of memory: the result keeps its
        // strides (no copy for a channels-last signal seen channels-first).
        if (x.shape(0) > 1000) {  // 17 × 59 and 3 × 66667
          const int rows = x.shape(0) == 1003 ? 17 : 3;
          const Array m = reshape(slice(x, {0}, {x.shape(0) / rows * rows}), {rows, -1});
          const Array seen = transpose(m);
          const Array y = nn::elu(seen, alpha);
          EXPECT_EQ(y.strides(), seen.strides()) << n;
          expect_within(y, transpose(nn::elu(m, alpha)), 0.0, 0.0,
                        "elu transposed " + v + ", n = " + n);
        }
        // Any other view is copied and then takes the same pass.
        const Array every_other = slice(x, {0}, {x.shape(0)}, {2});
        expect_within(nn::elu(every_other, alpha),
                      slice(ref.at("u" + v + k), {0}, {x.shape(0)}, {2}), 2 * ulp_of_one, 1e-6,
                      "elu strided " + v + ", n = " + n);
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// float16 and bfloat16 inputs of the ops with a float32 vector loop take that loop a block at a
// time and are rounded once: within an ulp of the half type of numpy's float64 value of the
// rounded input (half an ulp for the rounding, the rest for float32's error), contiguous and
// strided alike.
TEST(ElementwiseVector, HalfTranscendentalsMatchNumpyOnEveryTarget) {
  const std::vector<int> lengths = {3, 37, 1003};
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  for (size_t c = 0; c < lengths.size(); ++c) {
    const std::string k = std::to_string(c);
    // Moderate values, whose exp is finite in float16 too.
    in["x" + k] = test_array({lengths[c]}, 70 + static_cast<uint32_t>(c)) * Array(8.0f);
    for (const char* t : {"h", "b"}) {
      const Array rounded = astype(
          astype(in.at("x" + k), t[0] == 'h' ? Dtype::Float16 : Dtype::BFloat16), Dtype::Float32);
      const std::string v = std::string(t) + k;
      in[v] = rounded;
      const std::string x = v + ".astype(np.float64)";
      script += "e" + v + " = np.exp(" + x + ")\n";
      script += "t" + v + " = np.tanh(" + x + ")\n";
      script += "s" + v + " = 1 / (1 + np.exp(-" + x + "))\n";
      script += "f" + v + " = np.vectorize(math.erf)(" + x + ")\n";
      script += "l" + v + " = np.log(np.abs(" + x + "))\n";
      script += "n" + v + " = np.sin(" + x + ")\n";
      script += "c" + v + " = np.cos(" + x + ")\n";
      for (const char* o : {"e", "t", "s", "f", "l", "n", "c"}) outs.push_back(o + v);
    }
  }
  auto ref = run_oracle(in, "import math\n" + script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (size_t c = 0; c < lengths.size(); ++c) {
      for (const char* t : {"h", "b"}) {
        const Dtype type = t[0] == 'h' ? Dtype::Float16 : Dtype::BFloat16;
        const std::string v = std::string(t) + std::to_string(c);
        const std::string what =
            std::string(dtype_name(type)) + ", n = " + std::to_string(lengths[c]);
        // An ulp of the half type, and float16's subnormal spacing for results near 0.
        const double rtol = type == Dtype::Float16 ? std::ldexp(1.0, -10) : std::ldexp(1.0, -7);
        const double atol = type == Dtype::Float16 ? 6e-8 : 0.0;
        const Array x = astype(in.at(v), type);
        const Array wide = concatenate({expand_dims(x, 1), expand_dims(x, 1)}, 1);
        const Array strided = squeeze(slice(wide, {0, 1}, {x.shape(0), 2}), 1);  // stride 2
        for (const Array& a : {x, strided}) {
          const std::string how = a.flags().row_contiguous ? "" : " strided";
          for (const auto& [name, op] :
               std::vector<std::pair<std::string, Array (*)(const Array&)>>{
                   {"e", exp}, {"t", tanh}, {"s", sigmoid}, {"f", erf}, {"n", sin}, {"c", cos}}) {
            const Array y = op(a);
            ASSERT_EQ(y.dtype(), type);
            expect_within(astype(y, Dtype::Float32), ref.at(name + v), atol, rtol,
                          name + " " + what + how);
          }
          expect_within(astype(log(abs(a)), Dtype::Float32), ref.at("l" + v), atol, rtol,
                        "log " + what + how);
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(ElementwiseVector, FloatArithmeticMatchesNumpyExactly) {
  // IEEE arithmetic and NaN-propagating maximum/minimum: every float32 result is exact, so the
  // comparison is too (NaN against NaN).
  const int n = 1003;
  Array a(mixed_values(n, 31), {n}), b(mixed_values(n, 32), {n});
  Array rows = reshape(slice(a, {0}, {33 * 30}), {33, 30});
  Array row = slice(b, {0}, {30});
  Array s = slice(b, {7}, {8});  // a scalar-sized operand, broadcast
  const std::vector<std::string> ops = {"add",    "subtract", "multiply",
                                        "divide", "maximum",  "minimum"};
  std::map<std::string, Array> in = {{"a", a}, {"b", b}, {"rows", rows}, {"row", row}, {"s", s}};
  std::string script = "with np.errstate(all='ignore'):\n";
  std::vector<std::string> outs = {"sq"};
  script += "    sq = np.square(a)\n";
  for (const auto& op : ops) {
    script += "    " + op + "_ab = np." + op + "(a, b)\n";
    script += "    " + op + "_as = np." + op + "(a, s)\n";
    script += "    " + op + "_sa = np." + op + "(s, a)\n";
    script += "    " + op + "_rr = np." + op + "(rows, row)\n";
    outs.insert(outs.end(), {op + "_ab", op + "_as", op + "_sa", op + "_rr"});
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  auto same = [](const Array& got, const Array& want, const std::string& what) {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    auto g = got.to_vector<float>(), w = want.to_vector<float>();
    int bad = 0;
    for (size_t i = 0; i < g.size() && bad < 5; ++i) {
      if (std::isnan(w[i]) ? !std::isnan(g[i]) : g[i] != w[i]) {
        ++bad;
        ADD_FAILURE() << what << " [" << i << "]: got " << g[i] << ", want " << w[i];
      }
    }
  };
  using Fn = Array (*)(const Array&, const Array&);
  const std::map<std::string, Fn> fns = {{"add", add},           {"subtract", subtract},
                                         {"multiply", multiply}, {"divide", divide},
                                         {"maximum", maximum},   {"minimum", minimum}};
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    same(square(a), ref.at("sq"), "square");
    for (const auto& op : ops) {
      const Fn f = fns.at(op);
      same(f(a, b), ref.at(op + "_ab"), op);
      same(f(a, s), ref.at(op + "_as"), op + " with a scalar");
      same(f(s, a), ref.at(op + "_sa"), "scalar " + op);
      same(f(rows, row), ref.at(op + "_rr"), op + " with a row");
      same(f(transpose(rows), transpose(broadcast_to(row, {33, 30}))),
           transpose(ref.at(op + "_rr")), op + " transposed");
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(ElementwiseVector, StridedAndBroadcastInputsMatchTheirCopies) {
  // A transposed view, a broadcast row and a reversed slice go through the strided loops and
  // must agree with the contiguous vector loops.
  Array x = exp(test_array({64, 40}, 3) * Array(8.0f));
  Array t = transpose(x);
  EXPECT_TRUE(array_equal(log(t), log(contiguous(t))));
  Array row = broadcast_to(slice(x, {0, 0}, {1, 40}), {33, 40});
  EXPECT_TRUE(array_equal(log(row), log(contiguous(row))));
  Array z = astype(test_array({40, 64}, 4), Dtype::Complex64) * Array(complex64_t(3.0f, -4.0f));
  Array zt = transpose(z);
  EXPECT_TRUE(array_equal(abs(zt), abs(contiguous(zt))));
}

}  // namespace
}  // namespace tensor
