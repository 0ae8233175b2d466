#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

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

TEST(ElementwiseVector, ComplexAbsAndLogMatchNumpy) {
  // Lengths below, at and above a vector, and one long enough to be split across threads.
  const std::vector<int> lengths = {3, 16, 37, 1003, 200001};
  std::map<std::string, Array> in;
  std::string script;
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
    script += "a" + k + " = np.abs(z" + k + ".astype(np.complex128)).astype(np.float32)\n";
    script += "with np.errstate(all='ignore'):\n";
    script += "    l" + k + " = np.log(x" + k + ".astype(np.float64)).astype(np.float32)\n";
    script += "    m" + k + " = np.log(y" + k + ".astype(np.float64)).astype(np.float32)\n";
    outs.insert(outs.end(), {"a" + k, "l" + k, "m" + k});
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (size_t c = 0; c < lengths.size(); ++c) {
    const std::string k = std::to_string(c);
    expect_close(abs(in.at("z" + k)), ref.at("a" + k), 2e-7, "abs complex, n = " + std::to_string(lengths[c]));
    expect_close(log(in.at("x" + k)), ref.at("l" + k), 1e-6, "log, n = " + std::to_string(lengths[c]));
    expect_close(log(in.at("y" + k)), ref.at("m" + k), 1e-6, "log signed, n = " + std::to_string(lengths[c]));
  }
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
