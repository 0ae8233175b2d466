#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>

#include "Tensor/Linalg.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::run_oracle;
using testing::test_array;

// Products large enough to be cut into tiles over the pool, with sizes that leave ragged last
// strips of rows and columns, in every combination of transposed operands, plus a batch and a
// linear layer; row counts cover both our kernel (12 to 159 rows) and oneDNN's.
TEST(TiledProduct, MatchesNumpyForEveryLayout) {
  struct Case {
    const char* name;
    Array a, b;
  };
  const std::vector<Case> cases = {
      {"plain", test_array({141, 70}, 1), test_array({70, 257}, 2)},
      {"a_transposed", transpose(test_array({70, 109}, 3)), test_array({70, 257}, 4)},
      {"b_transposed", test_array({141, 70}, 5), transpose(test_array({257, 70}, 6))},
      {"both_transposed", transpose(test_array({70, 82}, 7)), transpose(test_array({257, 70}, 8))},
      {"wide", test_array({64, 129}, 9), transpose(test_array({1031, 129}, 10))},
      {"tall", test_array({1100, 65}, 11), test_array({65, 40}, 12)},
      {"tall_transposed", transpose(test_array({65, 301}, 23)), transpose(test_array({257, 65}, 24))},
      {"row_strided", slice(test_array({200, 300}, 13), {0, 0}, {200, 290}, {1, 1}),
       test_array({290, 150}, 14)},
      {"batched", test_array({3, 130, 90}, 15), test_array({3, 90, 170}, 16)},
      {"short_rows", test_array({20, 33}, 17), test_array({33, 7}, 18)},
      {"sixteen_rows", test_array({16, 50}, 19), transpose(test_array({300, 50}, 20))},
      {"column_blocks", test_array({150, 64}, 21), transpose(test_array({400, 64}, 22))},
  };
  const auto ref = testing::numpy_products(cases);
  ASSERT_EQ(ref.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Array& want = ref.at("r" + std::to_string(i));
    EXPECT_LT(max_abs_diff(matmul(cases[i].a, cases[i].b), want), 1e-4) << cases[i].name;
    Array c = test_array({want.shape().back()}, 20);
    EXPECT_LT(max_abs_diff(addmm(c, cases[i].a, cases[i].b, 0.5f, 2.0f),
                           add(multiply(want, Array(0.5)), multiply(c, Array(2.0)))),
              1e-4)
        << cases[i].name;
  }
}

TEST(TiledProduct, LinearLayerAddsBiasOnce) {
  Array w = test_array({1030, 515}, 30), bias = test_array({1030}, 31);
  Array x = test_array({2, 33, 515}, 32);
  auto ref = run_oracle({{"w", w}, {"b", bias}, {"x", x}},
                        "r = x.astype(np.float64) @ w.astype(np.float64).T + b\n"
                        "s = x.astype(np.float64) @ w.astype(np.float64).T",
                        {"r", "s"});
  ASSERT_EQ(ref.size(), 2u);
  EXPECT_LT(max_abs_diff(nn::Linear(w, bias)(x), ref.at("r")), 1e-4);
  EXPECT_LT(max_abs_diff(nn::Linear(w)(x), ref.at("s")), 1e-4);
  // float16 weights and input: computed in float32 and rounded once.
  Array y = nn::Linear(astype(w, Dtype::Float16), astype(bias, Dtype::Float16))(
      astype(x, Dtype::Float16));
  EXPECT_EQ(y.dtype(), Dtype::Float16);
  EXPECT_LT(max_abs_diff(y, ref.at("r")), 0.05);
}

// Half-precision products with more rows than the matrix-vector kernels take, whose weight is
// widened a block of rows at a time: both storage layouts of the weight, row counts for our
// kernel (12 to 159) and oneDNN's on either side, blocks that end ragged (K 1030 makes blocks of
// 112 rows), and an addend, on every vector target, against numpy's float64 product of the
// rounded inputs.
TEST(TiledProduct, HalfMatrixMatchesNumpyOnEveryTarget) {
  struct Case {
    const char* name;
    int M, K, N;
    bool transposed;  // the weight stored [N, K], as a linear layer's
    Dtype dtype;
  };
  std::vector<Case> cases;
  for (Dtype t : {Dtype::BFloat16, Dtype::Float16}) {
    cases.push_back({"linear", 70, 1030, 300, true, t});
    cases.push_back({"plain", 70, 129, 300, false, t});
    cases.push_back({"twelve_rows", 12, 64, 40, true, t});
    cases.push_back({"nine_rows", 9, 1030, 300, true, t});
    cases.push_back({"tall_linear", 200, 1030, 270, true, t});
    cases.push_back({"tall_plain", 170, 129, 300, false, t});
  }
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  std::vector<Array> as, bs, cs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    const auto seed = static_cast<uint32_t>(50 + 3 * i);
    as.push_back(test_array({c.M, c.K}, seed, c.dtype));
    bs.push_back(c.transposed ? transpose(test_array({c.N, c.K}, seed + 1, c.dtype))
                              : test_array({c.K, c.N}, seed + 1, c.dtype));
    cs.push_back(test_array({c.N}, seed + 2, c.dtype));
    in["a" + n] = astype(as.back(), Dtype::Float32);
    in["b" + n] = astype(contiguous(bs.back()), Dtype::Float32);
    in["c" + n] = astype(cs.back(), Dtype::Float32);
    script += "p = a" + n + ".astype(np.float64) @ b" + n + ".astype(np.float64)\n" + "r" + n +
              " = p\n" + "s" + n + " = 0.5 * p + 2.0 * c" + n + "\n" + "m" + n + " = np.abs(a" + n +
              ".astype(np.float64)) @ np.abs(b" + n + ".astype(np.float64)) + 2.0 * np.abs(c" + n +
              ")\n";
    for (const char* o : {"r", "s", "m"}) outs.push_back(o + n);
  }
  const auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  // The result is rounded once to the half type: within half an ulp of the float64 value, plus
  // float32's accumulation of the terms; one wrong term costs about 1/K of the magnitude.
  const auto worst = [](const Array& got, const Array& want, const Array& mag, double ulp) {
    const auto y = got.to_vector<double>(), w = want.to_vector<double>(),
               m = mag.to_vector<double>();
    double e = 0.0;
    for (size_t j = 0; j < y.size(); ++j) {
      const double allowed = ulp * std::fabs(w[j]) + 1e-5 * m[j];
      e = std::max(e, std::fabs(y[j] - w[j]) / allowed);
    }
    return e;
  };
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string n = std::to_string(i);
      const std::string label = std::string(hwy::TargetName(target)) + ": " + c.name + " " +
                                std::string(dtype_name(c.dtype));
      const double ulp = c.dtype == Dtype::BFloat16 ? std::ldexp(1.0, -8) : std::ldexp(1.0, -11);
      const Array p = matmul(as[i], bs[i]);
      ASSERT_EQ(p.dtype(), c.dtype) << label;
      ASSERT_EQ(p.shape(), (Shape{c.M, c.N})) << label;
      EXPECT_LE(worst(p, ref.at("r" + n), ref.at("m" + n), ulp), 1.0) << label;
      const Array q = addmm(cs[i], as[i], bs[i], 0.5f, 2.0f);
      // The addend is rounded to the half type before it is scaled and the sum rounded again.
      EXPECT_LE(worst(q, ref.at("s" + n), ref.at("m" + n), 2 * ulp), 1.0) << label;
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace tensor
