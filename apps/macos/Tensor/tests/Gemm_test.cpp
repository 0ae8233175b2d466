#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>

#include "Tensor/Linalg.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/Tensor.h"
#include "Tensor/backend/cpu/gemms/gemm_bf16.h"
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
      {"tall_transposed", transpose(test_array({65, 301}, 23)),
       transpose(test_array({257, 65}, 24))},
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
  Array y = nn::Linear(astype(w, Dtype::Float16),
                       astype(bias, Dtype::Float16))(astype(x, Dtype::Float16));
  EXPECT_EQ(y.dtype(), Dtype::Float16);
  EXPECT_LT(max_abs_diff(y, ref.at("r")), 0.05);
}

// Half-precision products with more rows than the matrix-vector kernels take: float16 weights
// are widened a block of rows at a time, bfloat16 ones read in pairs of k by the pair kernels
// (with the processor's dot product where it has one, and widened in registers on every vector
// target). Both storage layouts of the weight, a transposed first operand, odd depths (a last
// pair of one), row counts on either side of a tile and a strip, ragged column blocks, batches
// with and without a broadcast weight, the attention shapes of scores and values over whole
// sequences and for one step (fewer rows than a vector), and an addend, against numpy's float64
// product of the rounded inputs.
TEST(TiledProduct, HalfMatrixMatchesNumpyOnEveryTarget) {
  struct Case {
    const char* name;
    int M, K, N;
    bool transposed;  // the weight stored [N, K], as a linear layer's
    Dtype dtype;
    bool a_transposed = false;
    int batch = 0;               // 0: a single matrix
    bool shared_weight = false;  // with a batch: one weight for every matrix
  };
  std::vector<Case> cases;
  for (Dtype t : {Dtype::BFloat16, Dtype::Float16}) {
    cases.push_back({"linear", 70, 1030, 300, true, t});
    cases.push_back({"plain", 70, 129, 300, false, t});
    cases.push_back({"twelve_rows", 12, 64, 40, true, t});
    cases.push_back({"nine_rows", 9, 1030, 300, true, t});
    cases.push_back({"tall_linear", 200, 1030, 270, true, t});
    cases.push_back({"tall_plain", 170, 129, 300, false, t});
    cases.push_back({"odd_depth_linear", 33, 257, 71, true, t});
    cases.push_back({"depth_one", 20, 1, 9, true, t});
    cases.push_back({"a_transposed_linear", 67, 95, 130, true, t, true});
    cases.push_back({"a_transposed_plain", 45, 33, 29, false, t, true});
    cases.push_back({"batched_scores", 37, 64, 37, true, t, false, 3});
    cases.push_back({"batched_values", 37, 37, 64, false, t, false, 3});
    cases.push_back({"batched_shared_weight", 19, 77, 50, true, t, false, 2, true});
    cases.push_back({"step_scores", 1, 64, 37, true, t, false, 4});
    cases.push_back({"step_values", 1, 37, 64, false, t, false, 4});
    cases.push_back({"step_transposed", 3, 21, 300, true, t, true, 2});
  }
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  std::vector<Array> as, bs, cs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    const auto seed = static_cast<uint32_t>(50 + 3 * i);
    Shape lead, wlead;
    if (c.batch > 0) lead = {c.batch};
    if (c.batch > 0 && !c.shared_weight) wlead = {c.batch};
    auto shaped = [](Shape s, int r, int q) {
      s.push_back(r);
      s.push_back(q);
      return s;
    };
    const int nd = static_cast<int>(lead.size()) + 2, wnd = static_cast<int>(wlead.size()) + 2;
    as.push_back(c.a_transposed
                     ? swapaxes(test_array(shaped(lead, c.K, c.M), seed, c.dtype), nd - 2, nd - 1)
                     : test_array(shaped(lead, c.M, c.K), seed, c.dtype));
    bs.push_back(c.transposed ? swapaxes(test_array(shaped(wlead, c.N, c.K), seed + 1, c.dtype),
                                         wnd - 2, wnd - 1)
                              : test_array(shaped(wlead, c.K, c.N), seed + 1, c.dtype));
    cs.push_back(test_array({c.N}, seed + 2, c.dtype));
    in["a" + n] = astype(contiguous(as.back()), Dtype::Float32);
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
  const bool has_dot = cpu::bf16_dot_in_use();
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (bool dot : {false, true}) {
      cpu::allow_bf16_dot(dot);
      if (dot && !cpu::bf16_dot_in_use()) continue;
      for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (dot && c.dtype != Dtype::BFloat16) continue;
        const std::string n = std::to_string(i);
        const std::string label = std::string(hwy::TargetName(target)) + (dot ? " dot: " : ": ") +
                                  c.name + " " + std::string(dtype_name(c.dtype));
        const double ulp = c.dtype == Dtype::BFloat16 ? std::ldexp(1.0, -8) : std::ldexp(1.0, -11);
        const Array p = matmul(as[i], bs[i]);
        ASSERT_EQ(p.dtype(), c.dtype) << label;
        ASSERT_EQ(p.shape(), ref.at("r" + n).shape()) << label;
        EXPECT_LE(worst(p, ref.at("r" + n), ref.at("m" + n), ulp), 1.0) << label;
        const Array q = addmm(cs[i], as[i], bs[i], 0.5f, 2.0f);
        // The addend is rounded to the half type before it is scaled and the sum rounded again.
        EXPECT_LE(worst(q, ref.at("s" + n), ref.at("m" + n), 2 * ulp), 1.0) << label;
      }
    }
  }
  cpu::allow_bf16_dot(true);
  hwy::SetSupportedTargetsForTest(0);
  // Where the processor has the bfloat16 dot product, the products above ran through it too.
  if (!has_dot) GTEST_LOG_(INFO) << "no bfloat16 dot product on this processor";
}

}  // namespace
}  // namespace tensor
