#include <gtest/gtest.h>

#include "Tensor/Gather.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::run_oracle;
using testing::test_array;

int count(const Shape& s) {
  int n = 1;
  for (int d : s) n *= d;
  return n;
}

// numpy: flatten the batches, broadcast the indices, one product per index.
constexpr const char* kGatherScript = R"(
A = a.reshape((-1,) + a.shape[-2:]); Bm = b.reshape((-1,) + b.shape[-2:])
l, r = np.broadcast_arrays(lhs, rhs)
out = np.einsum('imk,ikn->imn', A[l.reshape(-1)], Bm[r.reshape(-1)]).reshape(l.shape + (A.shape[1], Bm.shape[2]))
)";

TEST(GatherMM, MatchesPerIndexProducts) {
  struct Case { Shape a, b, lhs, rhs; bool lhsGiven; };
  // Expert-layer layout: rows [T, 1, 1, K] against [E, K, N] picked by [T, k] indices.
  for (const Case& c : std::vector<Case>{{{5, 1, 1, 8}, {4, 8, 3}, {5, 1}, {5, 2}, false},
                                         {{3, 2, 8}, {4, 8, 6}, {3}, {3}, true},
                                         {{2, 2, 4, 8}, {2, 3, 8, 5}, {2, 1}, {1, 6}, true}}) {
    Array a = test_array(c.a, 1), b = test_array(c.b, 2);
    const int na = count(Shape(c.a.begin(), c.a.end() - 2)), nb = count(Shape(c.b.begin(), c.b.end() - 2));
    Array lhs = c.lhsGiven ? remainder(reshape(arange(0, 7 * count(c.lhs), 7), c.lhs), Array(na))
                           : reshape(arange(0, na, 1), c.lhs);
    Array rhs = remainder(reshape(arange(3, 3 + 5 * count(c.rhs), 5), c.rhs), Array(nb));
    auto ref = run_oracle({{"a", a}, {"b", b}, {"lhs", lhs}, {"rhs", rhs}}, kGatherScript, {"out"});
    ASSERT_EQ(ref.size(), 1u);
    Array out = gather_mm(a, b, c.lhsGiven ? std::optional<Array>(lhs) : std::nullopt, rhs, true);
    EXPECT_LT(max_abs_diff(out, ref.at("out")), 1e-5);
    // A transposed stack (the expert weight read as [E, in, out]) gives the same.
    Array bt = swapaxes(copy(swapaxes(b, -1, -2)), -1, -2);
    EXPECT_LT(max_abs_diff(gather_mm(a, bt, c.lhsGiven ? std::optional<Array>(lhs) : std::nullopt, rhs),
                           ref.at("out")), 1e-5);
  }
}

TEST(GatherMM, RejectsBadIndices) {
  Array a = test_array({2, 1, 4}, 1), b = test_array({3, 4, 2}, 2);
  EXPECT_THROW(gather_mm(a, b, std::nullopt, Array({0, 3})), std::invalid_argument);
  EXPECT_THROW(gather_mm(a, b, std::nullopt, Array({0.0f, 1.0f})), std::invalid_argument);
  EXPECT_THROW(gather_mm(a, test_array({3, 5, 2}, 2), std::nullopt, Array({0, 1})),
               std::invalid_argument);
}

TEST(GatherQMM, MatchesDequantizedPerIndexProducts) {
  Array x = test_array({6, 1, 1, 64}, 3);
  Array w = test_array({4, 5, 64}, 4);
  Array rhs = Array({0, 3, 1, 1, 2, 0, 3, 3, 2, 0, 1, 2}, {6, 2});
  for (auto [mode, group, bits] : std::vector<std::tuple<QuantizationMode, int, int>>{
           {QuantizationMode::Affine, 64, 4}, {QuantizationMode::Affine, 32, 8},
           {QuantizationMode::Nvfp4, 16, 4}}) {
    auto q = quantize(w, group, bits, mode);
    Array wd = dequantize(q.wq, q.scales, q.biases, group, bits, mode, std::nullopt, Dtype::Float32);
    auto ref = run_oracle({{"a", x}, {"b", swapaxes(wd, -1, -2)},
                           {"lhs", reshape(arange(0, 6, 1), {6, 1})}, {"rhs", rhs}},
                          kGatherScript, {"out"});
    ASSERT_EQ(ref.size(), 1u);
    Array out = gather_qmm(x, q.wq, q.scales, q.biases, std::nullopt, rhs, true, group, bits, mode);
    EXPECT_EQ(out.shape(), (Shape{6, 2, 1, 5}));
    EXPECT_LT(max_abs_diff(out, ref.at("out")), 1e-4) << to_string(mode) << bits;
  }
}

}  // namespace
}  // namespace tensor
