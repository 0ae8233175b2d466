#include <gtest/gtest.h>

#include "Tensor/Linalg.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::run_oracle;
using testing::test_array;

// Operands are built in several layouts so that every BLAS entry (plain, transposed, copied)
// is reached; numpy's float64 product is the reference.
struct MatmulCase {
  const char* name;
  Array a, b;
};

std::vector<MatmulCase> matmul_cases() {
  Array big = test_array({4, 6, 5}, 1);
  return {
      {"plain", test_array({3, 4}, 2), test_array({4, 5}, 3)},
      {"vector_matrix", test_array({4}, 4), test_array({4, 3}, 5)},
      {"matrix_vector", test_array({3, 4}, 6), test_array({4}, 7)},
      {"vector_vector", test_array({7}, 8), test_array({7}, 9)},
      {"batched_2d_rhs", test_array({2, 3, 3, 4}, 10), test_array({4, 6}, 11)},
      {"broadcast_batch", test_array({2, 1, 3, 4}, 12), test_array({5, 4, 2}, 13)},
      {"transposed_lhs", transpose(test_array({4, 3}, 14)), test_array({4, 2}, 15)},
      {"transposed_rhs", test_array({3, 4}, 16), swapaxes(test_array({2, 5, 4}, 17), 1, 2)},
      {"sliced_rows", slice(big, {0, 0, 0}, {4, 6, 5}, {1, 2, 1}), test_array({5, 2}, 18)},
      {"reversed", slice(test_array({3, 4}, 19), {2, 0}, {-4, 4}, {-1, 1}), test_array({4, 2}, 20)},
      {"broadcast_operand", broadcast_to(test_array({1, 4}, 21), {3, 4}), test_array({4, 3}, 22)},
      {"batch_of_transposed", swapaxes(big, 1, 2), test_array({6, 2}, 23)},
      {"empty_k", zeros({2, 0}), zeros({0, 3})},
  };
}

TEST(Matmul, MatchesNumpyAcrossLayouts) {
  auto cases = matmul_cases();
  auto ref = testing::numpy_products(cases);
  ASSERT_EQ(ref.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    Array got = matmul(cases[i].a, cases[i].b);
    EXPECT_EQ(got.dtype(), Dtype::Float32) << cases[i].name;
    EXPECT_LT(max_abs_diff(got, ref.at("r" + std::to_string(i))), 1e-5) << cases[i].name;
  }
}

TEST(Matmul, TransposedAndStridedOperandsAreNotCopied) {
  // BLAS reads transposes and row strides in place: the only allocation is the result.
  Array a = test_array({96, 64}, 50), b = test_array({80, 96}, 51);
  Array big = test_array({64, 200}, 52);
  const Array at = transpose(a);                          // [64, 96], column-major
  const Array bt = transpose(b);                          // [96, 80]
  const Array rows = slice(big, {0, 0}, {64, 96});        // row stride 200
  for (const auto& [lhs, rhs] : {std::pair{at, bt}, std::pair{rows, bt}}) {
    reset_peak_memory();
    const size_t before = get_active_memory();
    Array c = matmul(lhs, rhs);
    EXPECT_LE(get_peak_memory() - before, c.nbytes());
    EXPECT_LT(max_abs_diff(c, matmul(contiguous(lhs), contiguous(rhs))), 1e-5);
  }
}

TEST(Matmul, HalfTypesAccumulateInFloat32) {
  // A float16 running sum of ones stalls at 2048 (2049 is not representable); float32
  // accumulation reaches 4096, which float16 holds exactly.
  Array a = ones({1, 4096}, Dtype::Float16);
  Array b = ones({4096, 1}, Dtype::Float16);
  Array c = matmul(a, b);
  EXPECT_EQ(c.dtype(), Dtype::Float16);
  EXPECT_EQ(c.item<float>(), 4096.0f);

  Array x = test_array({3, 16}, 30), y = test_array({16, 5}, 31);
  for (Dtype t : {Dtype::Float16, Dtype::BFloat16}) {
    Array got = matmul(astype(x, t), astype(y, t));
    EXPECT_EQ(got.dtype(), t);
    // Reference: products of the rounded inputs in float32, rounded once to t.
    Array want = astype(matmul(astype(astype(x, t), Dtype::Float32), astype(astype(y, t), Dtype::Float32)), t);
    EXPECT_TRUE(array_equal(got, want)) << dtype_name(t);
  }
  Array d = matmul(astype(x, Dtype::Float64), astype(y, Dtype::Float64));
  EXPECT_EQ(d.dtype(), Dtype::Float64);
  EXPECT_LT(max_abs_diff(d, matmul(x, y)), 1e-5);
}

TEST(Matmul, IntegersUseExactArithmetic) {
  Array a = Array({1, 2, 3, 4, 5, 6}, {2, 3});
  Array b = Array({7, -8, 9, 10, -11, 12}, {3, 2});
  Array c = matmul(a, b);
  EXPECT_EQ(c.dtype(), Dtype::Int32);
  EXPECT_EQ(c.to_vector<int>(), (std::vector<int>{-8, 48, 7, 90}));
  // int8 wraps like numpy: 100·100 + 100·100 = 20000 ≡ 32 (mod 256).
  Array i8 = full({1, 2}, Array(100), Dtype::Int8);
  EXPECT_EQ(matmul(i8, transpose(i8)).item<int>(), 32);
}

TEST(Matmul, RejectsBadShapesAndTypes) {
  auto msg = [](auto f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(msg([] { matmul(zeros({2, 3}), zeros({4, 2})); }),
            "[matmul] Last dimension of first input with shape (2,3) must match second to last "
            "dimension of second input with shape (4,2).");
  EXPECT_NE(msg([] { matmul(zeros({2, 2, 3}), zeros({3, 3, 2})); }).find("[matmul] Batch shapes"),
            std::string::npos);
  EXPECT_NE(msg([] { matmul(Array(1.0f), zeros({2})); }).find("[matmul]"), std::string::npos);
  EXPECT_NE(msg([] { matmul(zeros({2, 2}, Dtype::Bool), zeros({2, 2}, Dtype::Bool)); }).find("[matmul]"),
            std::string::npos);
}

TEST(Addmm, ScalesProductAndBroadcastAddend) {
  Array a = test_array({2, 3, 4}, 40), b = test_array({4, 5}, 41), c = test_array({5}, 42);
  auto ref = run_oracle({{"a", a}, {"b", b}, {"c", c}},
                        "r = 0.5 * (a.astype(np.float64) @ b) + (-2.0) * c", {"r"});
  ASSERT_EQ(ref.size(), 1u);
  EXPECT_LT(max_abs_diff(addmm(c, a, b, 0.5f, -2.0f), ref.at("r")), 1e-5);
  // beta = 0 ignores the addend, even a NaN one.
  Array nan_c = full({5}, Array(std::nanf("")));
  EXPECT_LT(max_abs_diff(addmm(nan_c, a, b, 1.0f, 0.0f), matmul(a, b)), 0.0 + 1e-7);
  // bfloat16: computed in float32 and rounded once.
  Array got = addmm(astype(c, Dtype::BFloat16), astype(a, Dtype::BFloat16), astype(b, Dtype::BFloat16));
  EXPECT_EQ(got.dtype(), Dtype::BFloat16);
  EXPECT_LT(max_abs_diff(got, addmm(c, a, b)), 0.05);
  EXPECT_THROW(addmm(zeros({3}), a, b), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
