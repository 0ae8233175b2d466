// The decoding kernels of the affine 4- and 8-bit product (one to three rows of x), on every
// vector target this machine runs, against a numpy product of the unpacked codes in float64.

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Tensor/Gather.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Quantized.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::error_of;
using testing::run_oracle;
using testing::test_array;

// Arbitrary words, so that every code value occurs, including the top ones.
Array random_words(int rows, int words, uint32_t seed) {
  std::vector<uint32_t> v(static_cast<size_t>(rows) * words);
  uint32_t s = seed * 2654435761u + 7u;
  for (auto& w : v) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    w = s;
  }
  return Array(v, Shape{rows, words});
}

struct MatvecCase {
  int bits, group, K, N, M;
  bool strided;  // x a view of every other column
};

std::string name_of(const MatvecCase& c) {
  return std::to_string(c.bits) + " bits, group " + std::to_string(c.group) + ", K " +
         std::to_string(c.K) + ", N " + std::to_string(c.N) + ", M " + std::to_string(c.M) +
         (c.strided ? ", strided x" : "");
}

TEST(QuantizedMatvec, MatchesNumpyOnEveryTarget) {
  std::vector<MatvecCase> cases;
  for (int bits : {4, 8}) {
    for (int group : {32, 64, 128}) {
      // One group, and several with a count that is not a multiple of 16 (the bias dot's
      // vector); 37 rows end in a partial block of rows.
      cases.push_back({bits, group, group, 37, 1, false});
      cases.push_back({bits, group, 18 * 64, 37, 3, true});
    }
    // Enough rows to be split over the pool, in chunks that do not end on a block of rows.
    cases.push_back({bits, 64, 4096, 67, 1, false});
    cases.push_back({bits, 64, 4096, 70, 2, true});
  }
  std::map<std::string, Array> inputs;
  std::string script = "def ref(w, s, b, x, bits, g):\n"
                       "    per = 32 // bits\n"
                       "    sh = (np.arange(per, dtype=np.uint32) * bits)\n"
                       "    q = ((w[:, :, None] >> sh) & np.uint32(2**bits - 1)).reshape(w.shape[0], -1)\n"
                       "    wd = q.astype(np.float64) * np.repeat(s.astype(np.float64), g, 1) + "
                       "np.repeat(b.astype(np.float64), g, 1)\n"
                       "    xd = x.astype(np.float64)\n"
                       "    return xd @ wd.T, np.abs(xd) @ np.abs(wd).T\n";
  std::vector<std::string> outs;
  std::vector<Array> xs, ws, ss, bs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const MatvecCase& c = cases[i];
    const std::string k = std::to_string(i);
    Array w = random_words(c.N, c.K * c.bits / 32, static_cast<uint32_t>(11 + i));
    Array s = test_array({c.N, c.K / c.group}, static_cast<uint32_t>(100 + i));
    Array b = test_array({c.N, c.K / c.group}, static_cast<uint32_t>(200 + i));
    Array xfull = test_array({c.M, c.strided ? 2 * c.K : c.K}, static_cast<uint32_t>(300 + i));
    Array x = c.strided ? slice(xfull, {0, 0}, {c.M, 2 * c.K}, {1, 2}) : xfull;
    xs.push_back(x);
    ws.push_back(w);
    ss.push_back(s);
    bs.push_back(b);
    inputs.emplace("w" + k, w);
    inputs.emplace("s" + k, s);
    inputs.emplace("b" + k, b);
    inputs.emplace("x" + k, contiguous(x));
    script += "y" + k + ", m" + k + " = ref(w" + k + ", s" + k + ", b" + k + ", x" + k + ", " +
              std::to_string(c.bits) + ", " + std::to_string(c.group) + ")\n";
    outs.push_back("y" + k);
    outs.push_back("m" + k);
  }
  auto ref = run_oracle(inputs, script, outs);
  ASSERT_EQ(ref.size(), outs.size());

  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (size_t i = 0; i < cases.size(); ++i) {
      const MatvecCase& c = cases[i];
      const std::string k = std::to_string(i);
      Array got = quantized_matmul(xs[i], ws[i], ss[i], bs[i], true, c.group, c.bits);
      ASSERT_EQ(got.shape(), (Shape{c.M, c.N})) << name_of(c);
      const auto y = got.to_vector<double>();
      const auto want = ref.at("y" + k).to_vector<double>();
      const auto mag = ref.at("m" + k).to_vector<double>();
      double worst = 0.0;  // in units of the sum of the terms' magnitudes
      for (size_t j = 0; j < y.size(); ++j) {
        worst = std::max(worst, std::fabs(y[j] - want[j]) / (mag[j] + 1e-30));
      }
      // Float accumulation loses a few ulps of the terms' size; a wrong code or scale costs a
      // whole term.
      EXPECT_LT(worst, 2e-6) << hwy::TargetName(target) << ": " << name_of(c);
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Code planes summed in one product: numpy unpacks each plane and adds the products in float64.
TEST(QuantizedMatvec, SumOfPlanesMatchesNumpyOnEveryTarget) {
  struct MatvecCase {
    int bits, group, M, planes;
  };
  // Rows from 4 up widen the planes' codes with the vector kernel of every target: 2, 4 and
  // 8 bits, one to three planes.
  const MatvecCase cases[] = {{2, 128, 1, 2}, {2, 128, 3, 2}, {2, 128, 70, 2}, {4, 64, 9, 3},
                        {2, 32, 5, 1},  {8, 64, 6, 2},  {4, 32, 13, 1}};
  constexpr int K = 512, N = 37;
  std::map<std::string, Array> inputs;
  std::string script = "def planes(ws, ss, bs, x, bits, g):\n"
                       "    per = 32 // bits\n"
                       "    sh = np.arange(per, dtype=np.uint32) * bits\n"
                       "    y = 0\n"
                       "    for w, s, b in zip(ws, ss, bs):\n"
                       "        q = ((w[:, :, None] >> sh) & np.uint32(2**bits - 1)).reshape(w.shape[0], -1)\n"
                       "        wd = q * np.repeat(s.astype(np.float64), g, 1) + np.repeat(b.astype(np.float64), g, 1)\n"
                       "        y = y + x.astype(np.float64) @ wd.T\n"
                       "    return y\n";
  std::vector<std::vector<QuantizedMatrix>> all;
  std::vector<Array> xs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const MatvecCase& c = cases[i];
    const std::string k = std::to_string(i);
    std::vector<QuantizedMatrix> ps;
    std::string ws = "[", ss = "[", bs = "[";
    for (int p = 0; p < c.planes; ++p) {
      const std::string n = k + "_" + std::to_string(p);
      const uint32_t seed = static_cast<uint32_t>(40 + 7 * i + p);
      // The second plane takes biases = -scales, as a ternary plane does (codes 0, 1, 2 for -s, 0, s).
      Array sc = test_array({N, K / c.group}, seed + 100);
      Array bi = p == 1 ? -sc : test_array({N, K / c.group}, seed + 200);
      ps.push_back({random_words(N, K * c.bits / 32, seed), sc, bi});
      inputs.emplace("w" + n, ps.back().wq);
      inputs.emplace("s" + n, sc);
      inputs.emplace("b" + n, bi);
      ws += "w" + n + ",";
      ss += "s" + n + ",";
      bs += "b" + n + ",";
    }
    Array xfull = test_array({c.M, 2 * K}, static_cast<uint32_t>(700 + i));
    xs.push_back(slice(xfull, {0, 0}, {c.M, 2 * K}, {1, 2}));  // strided
    inputs.emplace("x" + k, contiguous(xs.back()));
    script += "y" + k + " = planes(" + ws + "], " + ss + "], " + bs + "], x" + k + ", " +
              std::to_string(c.bits) + ", " + std::to_string(c.group) + ")\n";
    all.push_back(ps);
  }
  std::vector<std::string> outs;
  for (size_t i = 0; i < std::size(cases); ++i) outs.push_back("y" + std::to_string(i));
  auto ref = run_oracle(inputs, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const MatvecCase& c = cases[i];
      SCOPED_TRACE(std::string(hwy::TargetName(target)) + ", case " + std::to_string(i));
      Array got = quantized_matmul_sum(xs[i], all[i], c.group, c.bits);
      ASSERT_EQ(got.shape(), (Shape{c.M, N}));
      // 8-bit codes make sums near 1e4, whose float32 rounding is a few 1e-4; one wrong code
      // still costs about 0.1.
      EXPECT_LT(testing::max_abs_diff(got, ref.at(outs[i])), c.bits == 8 ? 2e-3 : 2e-4);
    }
  }
  hwy::SetSupportedTargetsForTest(0);
  // Planes of different shapes, or a group size without a kernel, are refused.
  std::vector<QuantizedMatrix> mixed = {all[0][0], {random_words(N, 8, 1), test_array({N, 1}, 2), test_array({N, 1}, 3)}};
  EXPECT_THROW(quantized_matmul_sum(xs[0], mixed, 128, 2), std::invalid_argument);
  EXPECT_THROW(quantized_matmul_sum(xs[0], all[0], 16, 2), std::invalid_argument);
}

// Affine group sizes the kernels have no layout for used to be read with the 128-group layout
// (wrong sums) or past the end of the words. Every product and packed layer refuses them,
// whichever target runs and however many rows x has.
TEST(QuantizedMatvec, RefusesAffineGroupSizesWithoutAKernelOnEveryTarget) {
  struct Bad {
    int bits, group;
  };
  const std::vector<Bad> bad = {{4, 16}, {8, 16}, {4, 256}, {8, 256}, {2, 16}, {3, 8}};
  constexpr int K = 512, N = 8;
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (const Bad& c : bad) {
      const std::string label = std::string(hwy::TargetName(target)) + ": " +
                                std::to_string(c.bits) + " bits, group " + std::to_string(c.group);
      const std::string group = "group size " + std::to_string(c.group);
      Array w = random_words(N, K * c.bits / 32, 5);
      Array s = test_array({N, K / c.group}, 6), b = test_array({N, K / c.group}, 7);
      auto refused = [&](const std::string& op, const std::function<void()>& f) {
        const std::string e = error_of(f);
        EXPECT_EQ(e.rfind("[" + op + "]", 0), 0u) << label << ": " << e;
        EXPECT_NE(e.find(group), std::string::npos) << label << ": " << e;
      };
      for (int M : {1, 3, 8}) {
        refused("quantized_matmul",
                [&] { quantized_matmul(test_array({M, K}, 8), w, s, b, true, c.group, c.bits); });
      }
      refused("quantized_matmul", [&] {
        quantized_matmul(test_array({2, N}, 8), w, s, b, false, c.group, c.bits);
      });
      Array w3 = expand_dims(w, 0), s3 = expand_dims(s, 0), b3 = expand_dims(b, 0);
      refused("gather_qmm", [&] {
        gather_qmm(test_array({2, 1, K}, 9), w3, s3, b3, std::nullopt, Array({0, 0}, {2}), true,
                   c.group, c.bits);
      });
      refused("gather_qmm", [&] {
        gather_qmm(test_array({0, 1, K}, 9), w3, s3, b3, std::nullopt, zeros({0}, Dtype::Int32),
                   true, c.group, c.bits);
      });
      refused("QuantizedLinear",
              [&] { nn::QuantizedLinear(w, s, b, std::nullopt, c.group, c.bits); });
      refused("QuantizedEmbedding", [&] { nn::QuantizedEmbedding(w, s, b, c.group, c.bits); });
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace tensor
