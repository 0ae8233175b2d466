#include <gtest/gtest.h>

#include <cmath>

#include "Tensor/Linalg.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::numpy_products;
using testing::run_oracle;
using testing::test_array;

// Products with one row or one column go to the matrix-vector kernels: eight rows at a time,
// then four, then one, vectors plus a scalar tail, split over the pool above a size. The cases
// cover each of those edges, every way the matrix can lie, and x strided or misaligned.
struct RowCase {
  const char* name;
  Array a, b;
};

std::vector<RowCase> row_cases() {
  auto wt = [](int n, int k, uint32_t s) { return swapaxes(test_array({n, k}, s), 0, 1); };
  Array wide = test_array({300, 1100}, 9);
  Array xs = test_array({2, 2100}, 10);
  return {
      {"k1", test_array({1, 1}, 1), wt(7, 1, 2)},
      {"k17_rows5", test_array({1, 17}, 3), wt(5, 17, 4)},
      {"k15_rows3", test_array({1, 15}, 5), wt(3, 15, 6)},
      {"k15_rows13", test_array({1, 15}, 27), wt(13, 15, 28)},
      {"parallel_rows_tail", test_array({1, 1000}, 7), wt(1023, 1000, 8)},
      {"row_stride_gt_k", test_array({1, 1000}, 11), swapaxes(slice(wide, {0, 50}, {300, 1050}), 0, 1)},
      {"strided_x", slice(xs, {0, 0}, {1, 2100}, {1, 2}), wt(600, 1050, 12)},
      {"misaligned_x", slice(xs, {1, 1}, {2, 1001}), wt(400, 1000, 13)},
      {"batched_row", test_array({1, 1, 1024}, 14), wt(515, 1024, 15)},
      {"cols_small", test_array({1, 9}, 16), test_array({9, 70}, 17)},
      {"cols_parallel_tail", test_array({1, 513}, 18), test_array({513, 1037}, 19)},
      {"cols_row_split", test_array({1, 2000}, 25), test_array({2000, 300}, 26)},
      {"cols_row_stride", test_array({1, 300}, 20), slice(wide, {0, 3}, {300, 1090})},
      {"matrix_times_column", test_array({777, 700}, 21), test_array({700, 1}, 22)},
      {"transposed_matrix_times_column", transpose(test_array({700, 777}, 23)),
       test_array({700}, 24)},
  };
}

TEST(OneRowProduct, MatchesNumpyForEveryLayout) {
  const auto cases = row_cases();
  const auto ref = numpy_products(cases);
  ASSERT_EQ(ref.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Array& want = ref.at("r" + std::to_string(i));
    Array got = matmul(cases[i].a, cases[i].b);
    EXPECT_LT(max_abs_diff(got, want), 1e-4) << cases[i].name;
    // alpha and beta: 2·(a @ b) - 1·c, and beta 0 ignores a NaN addend.
    Array c = test_array(want.shape(), 30);
    Array scaled = addmm(c, cases[i].a, cases[i].b, 2.0f, -1.0f);
    EXPECT_LT(max_abs_diff(scaled, subtract(multiply(want, Array(2.0)), c)), 2e-4)
        << cases[i].name;
    Array nan_c = full(want.shape(), Array(std::nanf("")));
    EXPECT_LT(max_abs_diff(addmm(nan_c, cases[i].a, cases[i].b, 1.0f, 0.0f), want), 1e-4)
        << cases[i].name;
  }
}

// The 16-bit matrix is widened in registers; the sums are float32 and rounded once, so the
// result is within one rounding of the float64 product of the rounded inputs.
void expect_half_products_match(const std::vector<RowCase>& cases) {
  for (Dtype t : {Dtype::Float16, Dtype::BFloat16}) {
    std::vector<RowCase> half;
    for (const auto& c : cases) {
      // Views of rounded copies keep each case's layout.
      Array b = c.b;
      Array rounded = astype(contiguous(c.b), t);
      if (c.b.ndim() == 2 && c.b.strides()[0] == 1 && c.b.shape(0) > 1) {
        b = swapaxes(contiguous(swapaxes(astype(c.b, t), 0, 1)), 0, 1);
      } else {
        b = rounded;
      }
      half.push_back({c.name, astype(c.a, t), b});
    }
    const auto ref = numpy_products(half);
    ASSERT_EQ(ref.size(), half.size());
    const double eps = t == Dtype::Float16 ? 1.0 / 1024 : 1.0 / 128;
    for (size_t i = 0; i < half.size(); ++i) {
      const Array& want = ref.at("r" + std::to_string(i));
      Array got = matmul(half[i].a, half[i].b);
      EXPECT_EQ(got.dtype(), t);
      const double scale = std::max(1.0, max(abs(want)).item<double>());
      EXPECT_LT(max_abs_diff(got, want), eps * scale) << half[i].name << " " << dtype_name(t);
      // The addend is rounded to t, then added in float32.
      Array c = astype(test_array(want.shape(), 31), t);
      Array sum = addmm(c, half[i].a, half[i].b);
      EXPECT_LT(max_abs_diff(sum, add(want, astype(c, Dtype::Float64))), 2 * eps * (scale + 1))
          << half[i].name << " " << dtype_name(t);
    }
  }
}

TEST(OneRowProduct, HalfWeightsAreReadDirectly) { expect_half_products_match(row_cases()); }

// A few rows (a streamed decoder's two frames, a short convolution's windows) read a 16-bit
// matrix as it lies too, in blocks each row passes over: blocks of rows with a partial last
// one, column tiles with a partial last tile and several row tiles, batches of rows, strided
// matrices, and nine rows, past the limit, through the widened product.
TEST(FewRowProduct, HalfWeightsAreReadDirectly) {
  auto wt = [](int n, int k, uint32_t s) { return swapaxes(test_array({n, k}, s), 0, 1); };
  Array wide = test_array({300, 1100}, 40);
  expect_half_products_match({
      {"rows2_k17", test_array({2, 17}, 41), wt(5, 17, 42)},
      {"rows3_parallel_blocks", test_array({3, 1000}, 43), wt(1023, 1000, 44)},
      {"rows5_batched", test_array({1, 5, 300}, 45), wt(70, 300, 46)},
      {"rows4_row_stride_gt_k", test_array({4, 1000}, 47),
       swapaxes(slice(wide, {0, 50}, {300, 1050}), 0, 1)},
      {"rows8_cols_tiles", test_array({8, 513}, 48), test_array({513, 1037}, 49)},
      {"rows6_cols_row_stride", test_array({6, 300}, 50), slice(wide, {0, 3}, {300, 1090})},
      {"rows9_widened", test_array({9, 64}, 51), wt(33, 64, 52)},
  });
}

TEST(OneRowProduct, HalfSumsAccumulateInFloat32) {
  // 4096 ones: a float16 running sum would stall at 2048.
  for (Dtype t : {Dtype::Float16, Dtype::BFloat16}) {
    Array x = ones({1, 4096}, t);
    Array w = ones({8, 4096}, t);
    Array y = matmul(x, swapaxes(w, 0, 1));
    EXPECT_EQ(y.to_vector<float>(), std::vector<float>(8, 4096.0f)) << dtype_name(t);
  }
}

TEST(OneRowProduct, LinearLayerOnOneToken) {
  // A decoder's projection: [1, 1, in] through weight [out, in] and bias, float32 and bfloat16.
  Array w = test_array({1030, 1027}, 40), bias = test_array({1030}, 41);
  Array x = test_array({1, 1, 1027}, 42);
  auto ref = run_oracle({{"w", w}, {"b", bias}, {"x", x}},
                        "r = x.astype(np.float64) @ w.astype(np.float64).T + b", {"r"});
  ASSERT_EQ(ref.size(), 1u);
  nn::Linear layer(w, bias);
  EXPECT_LT(max_abs_diff(layer(x), ref.at("r")), 1e-4);
  nn::Linear half(astype(w, Dtype::BFloat16), astype(bias, Dtype::BFloat16));
  Array y = half(astype(x, Dtype::BFloat16));
  EXPECT_EQ(y.dtype(), Dtype::BFloat16);
  EXPECT_EQ(y.shape(), (Shape{1, 1, 1030}));
  // bfloat16 rounding of inputs (relative 2^-8 each) over 1027 terms of size <= 1.
  EXPECT_LT(max_abs_diff(y, ref.at("r")), 0.5);
}

}  // namespace
}  // namespace tensor
