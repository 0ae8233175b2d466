#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <hwy/targets.h>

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
    const bool ok = std::isnan(w[i])   ? std::isnan(g[i])
                    : std::isinf(w[i]) ? g[i] == w[i]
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
  const float specials[] = {0.0f, -0.0f, 1e-30f, 3e30f, kInf, -kInf, std::nanf(""), FLT_MIN,
                            FLT_MAX, 1e-41f /* subnormal */, 1.0f, 1.0f + FLT_EPSILON};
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
    std::vector<float> w = (test_array({static_cast<int>(n)}, 40 + static_cast<uint32_t>(c)) *
                            Array(12.0f)).to_vector<float>();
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

TEST(ElementwiseVector, FloatArithmeticMatchesNumpyExactly) {
  // IEEE arithmetic and NaN-propagating maximum/minimum: every float32 result is exact, so the
  // comparison is too (NaN against NaN).
  const int n = 1003;
  Array a(mixed_values(n, 31), {n}), b(mixed_values(n, 32), {n});
  Array rows = reshape(slice(a, {0}, {33 * 30}), {33, 30});
  Array row = slice(b, {0}, {30});
  Array s = slice(b, {7}, {8});  // a scalar-sized operand, broadcast
  const std::vector<std::string> ops = {"add", "subtract", "multiply", "divide", "maximum", "minimum"};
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
  const std::map<std::string, Fn> fns = {{"add", add},         {"subtract", subtract},
                                         {"multiply", multiply}, {"divide", divide},
                                         {"maximum", maximum}, {"minimum", minimum}};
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
      same(f(transpose(rows), transpose(broadcast_to(row, {33, 30}))), transpose(ref.at(op + "_rr")),
           op + " transposed");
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
