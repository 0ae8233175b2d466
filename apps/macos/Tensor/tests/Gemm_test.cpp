#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tensor
