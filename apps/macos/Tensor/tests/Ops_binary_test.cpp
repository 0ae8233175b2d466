#include <cmath>
#include "Tensor/tests/Fixtures.h"

namespace tensor {
namespace {

using testing::json;
using testing::OpFn;

TEST(OpsBinary, MatchesReference) {
  std::map<std::string, OpFn> ops;
#define BINARY(fn) \
  ops[#fn] = [](const std::vector<Array>& in, const json&) { return fn(in[0], in[1]); };
  BINARY(add) BINARY(subtract) BINARY(multiply) BINARY(divide) BINARY(floor_divide)
  BINARY(remainder) BINARY(power) BINARY(maximum) BINARY(minimum) BINARY(arctan2)
  BINARY(logaddexp) BINARY(equal) BINARY(not_equal) BINARY(less) BINARY(less_equal)
  BINARY(greater) BINARY(greater_equal) BINARY(logical_and) BINARY(logical_or)
  BINARY(bitwise_and) BINARY(bitwise_or) BINARY(bitwise_xor) BINARY(left_shift)
  BINARY(right_shift)
#undef BINARY
  EXPECT_GT(testing::run_cases(ops), 40);
}

TEST(OpsBinary, IntegerDivisionSigns) {
  // floor_divide truncates toward zero for integers; remainder takes the divisor's sign.
  Array a({-7, 7, -7, 7});
  Array b({2, 2, -2, -2});
  EXPECT_EQ(floor_divide(a, b).to_vector<int>(), (std::vector<int>{-3, 3, 3, -3}));
  EXPECT_EQ(remainder(a, b).to_vector<int>(), (std::vector<int>{1, 1, -1, -1}));
  EXPECT_EQ((a % b).to_vector<int>(), (std::vector<int>{1, 1, -1, -1}));
  EXPECT_EQ(floor_divide(Array({-7.0f}), Array({2.0f})).to_vector<float>()[0], -4.0f);
  // Division by zero and INT_MIN / -1 must not trap.
  EXPECT_EQ(floor_divide(Array({5, INT32_MIN}), Array({0, -1})).to_vector<int>(),
            (std::vector<int>{0, INT32_MIN}));
  EXPECT_EQ(remainder(Array({5, INT32_MIN}), Array({0, -1})).to_vector<int>(),
            (std::vector<int>{0, 0}));
}

TEST(OpsBinary, ScalarsTakeTheArrayType) {
  struct Case {
    Array got;
    Dtype want;
  };
  Array f16 = Array({1.0f, 2.0f}, {2}, float16);
  Array u8 = Array({250, 3}, {2}, uint8);
  Array i32 = Array({1, 2});
  Array b = Array({true, false});
  const Case cases[] = {
      {f16 * 0.5, float16},  {f16 + 1, float16},      {u8 + 300, uint8},
      {i32 * 0.5, float32},  {b + 1, int32},          {b + true, bool_},
      {i32 + true, int32},   {Array(2) + Array(1.5), float32},
      {maximum(f16, 0.0f), float16}, {i32 * int64_t{3}, int32},
      {f16 + Array(1.0f, float32), float32},  // an explicit dtype is not weak
  };
  for (const auto& c : cases) EXPECT_EQ(dtype_name(c.got.dtype()), dtype_name(c.want));
  // uint8 + 300 converts 300 to uint8 (44) first.
  EXPECT_EQ((u8 + 300).to_vector<int>(), (std::vector<int>{38, 47}));
  EXPECT_EQ((i32 * 0.5).to_vector<float>(), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ((2 - i32).to_vector<int>(), (std::vector<int>{1, 0}));
}

// Ops that compute in float take a weak integer scalar in the array's dtype first, like every
// other op: with uint8, 300 is 44; with int8, 200 is -56.
TEST(OpsBinary, WeakIntegerScalarsInFloatOpsTakeTheArrayType) {
  Array u8 = Array({10, 200}, {2}, uint8);
  Array i8 = Array({-56, 3}, {2}, int8);
  struct Case {
    const char* name;
    Array got;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"divide", u8 / 300, {10.0 / 44, 200.0 / 44}},
      {"divide reversed", 300 / u8, {44.0 / 10, 44.0 / 200}},
      {"arctan2", arctan2(u8, Array(300)), {std::atan2(10.0, 44.0), std::atan2(200.0, 44.0)}},
      {"logaddexp", logaddexp(i8, Array(200)),
       {std::log(2 * std::exp(-56.0)), std::log(std::exp(3.0) + std::exp(-56.0))}},
      {"isclose", isclose(i8, Array(200)), {1, 0}},
      {"float scalar keeps its value", u8 / 0.5, {20, 400}},
  };
  for (const auto& c : cases) {
    auto got = astype(c.got, float64).to_vector<double>();
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6 * std::abs(c.want[i])) << c.name;
  }
  EXPECT_EQ((u8 / 300).dtype(), float32);
}

TEST(OpsBinary, BroadcastsSizeOneAxesAndViews) {
  Array col = reshape(arange(3), {3, 1});
  Array row = reshape(arange(4), {1, 4});
  Array s = col * 10 + row;
  EXPECT_EQ(s.shape(), (Shape{3, 4}));
  EXPECT_EQ(s.to_vector<int>(), (std::vector<int>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
  // A transposed operand against a broadcast one.
  Array t = transpose(s);  // (4, 3), non-contiguous
  Array u = t - reshape(Array({1, 2, 3}), {1, 3});
  EXPECT_EQ(u.to_vector<int>(),
            (std::vector<int>{-1, 8, 17, 0, 9, 18, 1, 10, 19, 2, 11, 20}));
  Array e = zeros({0, 4}) + row;
  EXPECT_EQ(e.shape(), (Shape{0, 4}));
  EXPECT_THROW(add(zeros({2, 3}), zeros({3, 2})), std::invalid_argument);
  try {
    multiply(zeros({2, 3}), zeros({4}));
    FAIL();
  } catch (const std::invalid_argument& err) {
    EXPECT_EQ(std::string(err.what()), "[multiply] Shapes (2,3) and (4) cannot be broadcast.");
  }
}

TEST(OpsBinary, LargeInputsUseTheParallelPathCorrectly) {
  const int n = 300000;
  Array a = arange(0.0, n, 1.0, float32);
  Array s = a * 2.0f + 1.0f;
  auto v = s.to_vector<float>();
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[n / 2], static_cast<float>(n + 1));
  EXPECT_EQ(v[n - 1], static_cast<float>(2 * (n - 1) + 1));
}

TEST(OpsBinary, ClipAndCloseness) {
  Array x({-2.0f, 0.5f, 7.0f});
  EXPECT_EQ(clip(x, 0.0f, 6.0f).to_vector<float>(), (std::vector<float>{0, 0.5f, 6}));
  EXPECT_EQ(clip(x, std::nullopt, 1.0f).to_vector<float>(), (std::vector<float>{-2, 0.5f, 1}));
  EXPECT_THROW(clip(x, std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_TRUE(allclose(Array({1.0f, 2.0f}), Array({1.0f + 1e-6f, 2.0f})));
  EXPECT_FALSE(allclose(Array({1.0f, NAN}), Array({1.0f, NAN})));
  EXPECT_TRUE(allclose(Array({1.0f, NAN}), Array({1.0f, NAN}), 1e-5, 1e-8, true));
  EXPECT_TRUE(array_equal(Array({1, 2}), Array({1.0f, 2.0f})));
  EXPECT_FALSE(array_equal(Array({1, 2}), Array({1, 2, 3})));
  EXPECT_THROW(bitwise_and(Array({1.0f}), Array({1.0f})), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
