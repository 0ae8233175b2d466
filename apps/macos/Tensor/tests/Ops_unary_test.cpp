#include "Tensor/tests/Fixtures.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::json;
using testing::OpFn;

TEST(OpsUnary, MatchesReference) {
  std::map<std::string, OpFn> ops;
#define UNARY(fn) ops[#fn] = [](const std::vector<Array>& in, const json&) { return fn(in[0]); };
  UNARY(abs) UNARY(negative) UNARY(sign) UNARY(square) UNARY(floor) UNARY(ceil) UNARY(exp)
  UNARY(expm1) UNARY(log) UNARY(log2) UNARY(log10) UNARY(log1p) UNARY(sqrt) UNARY(rsqrt)
  UNARY(reciprocal) UNARY(sin) UNARY(cos) UNARY(tan) UNARY(arcsin) UNARY(arccos) UNARY(arctan)
  UNARY(sinh) UNARY(cosh) UNARY(tanh) UNARY(arcsinh) UNARY(arccosh) UNARY(arctanh)
  UNARY(sigmoid) UNARY(erf) UNARY(erfinv) UNARY(softplus) UNARY(isnan) UNARY(isinf)
  UNARY(isposinf) UNARY(isneginf) UNARY(isfinite) UNARY(logical_not) UNARY(bitwise_invert)
#undef UNARY
  ops["round"] = [](const std::vector<Array>& in, const json& args) {
    return round(in[0], args.value("decimals", 0));
  };
  EXPECT_GT(testing::run_cases(ops), 100);
}

TEST(OpsUnary, RoundHalfToEven) {
  Array x({-2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, 3.5f});
  EXPECT_EQ(round(x).to_vector<float>(), (std::vector<float>{-2, -2, -0, 0, 2, 2, 4}));
  Array h = astype(x, float16);
  EXPECT_EQ(round(h).dtype(), float16);
  EXPECT_EQ(round(h).to_vector<float>(), (std::vector<float>{-2, -2, -0, 0, 2, 2, 4}));
}

TEST(OpsUnary, HalfResultsRoundOnceAndOverflow) {
  // exp(12) = 162754.8 overflows float16 to inf; bfloat16 holds it rounded to 8 bits.
  Array h = exp(Array({12.0f, 1.0f}, {2}, float16));
  EXPECT_EQ(h.dtype(), float16);
  EXPECT_TRUE(std::isinf(h.to_vector<float>()[0]));
  EXPECT_EQ(h.to_vector<float>()[1], static_cast<float>(float16_t(std::exp(1.0f))));
  Array b = exp(Array({12.0f}, {1}, bfloat16));
  EXPECT_EQ(b.to_vector<float>()[0], static_cast<float>(bfloat16_t(std::exp(12.0f))));
  EXPECT_EQ(b.to_vector<float>()[0], 162816.0f);  // 159 * 2^10
}

TEST(OpsUnary, TypeRules) {
  EXPECT_EQ(sqrt(Array({4, 9})).dtype(), float32);
  EXPECT_EQ(sqrt(Array({4, 9})).to_vector<float>(), (std::vector<float>{2, 3}));
  EXPECT_EQ(abs(Array({-3, 4}, {2}, int8)).dtype(), int8);
  EXPECT_EQ(isnan(Array({1.0f})).dtype(), bool_);
  EXPECT_EQ(floor(Array({3, -3})).dtype(), int32);
  EXPECT_EQ(sigmoid(Array({-1000.0f, 1000.0f})).to_vector<float>(), (std::vector<float>{0, 1}));
  Array c = Array(std::vector<complex64_t>{{3, 4}, {0, -1}}, {2});
  EXPECT_EQ(abs(c).dtype(), float32);
  EXPECT_EQ(abs(c).to_vector<float>(), (std::vector<float>{5, 1}));
  // Magnitudes whose squares overflow float32, and hypot's rules for infinite and NaN parts.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  Array big = Array(std::vector<complex64_t>{{3e30f, 4e30f}, {inf, nan}, {nan, -inf}, {nan, 1}}, {4});
  std::vector<float> m = abs(big).to_vector<float>();
  EXPECT_EQ(m[0], 5e30f);
  EXPECT_EQ(m[1], inf);
  EXPECT_EQ(m[2], inf);
  EXPECT_TRUE(std::isnan(m[3]));
  EXPECT_EQ(imag(c).to_vector<float>(), (std::vector<float>{4, -1}));
}

TEST(OpsUnary, IntegersWrapInsteadOfOverflowing) {
  EXPECT_EQ(negative(Array({INT32_MIN})).item<int>(), INT32_MIN);
  EXPECT_EQ(abs(Array({INT32_MIN, -5})).to_vector<int>(), (std::vector<int>{INT32_MIN, 5}));
  EXPECT_EQ(square(Array({65536, -3})).to_vector<int>(), (std::vector<int>{0, 9}));
  EXPECT_EQ(negative(Array({1, 200}, {2}, uint8)).to_vector<int>(), (std::vector<int>{255, 56}));
}

TEST(OpsUnary, RejectsUnsupportedTypes) {
  Array c = Array(std::vector<complex64_t>{{1, 1}}, {1});
  EXPECT_THROW(floor(c), std::invalid_argument);
  EXPECT_THROW(negative(Array({true, false})), std::invalid_argument);
  EXPECT_THROW(bitwise_invert(Array({1.0f})), std::invalid_argument);
  try {
    erf(c);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "[erf] Not supported for complex64.");
  }
}

// NaN, both infinities and finite values (some near float16's limit), as [3, 4] read through
// a transposed view so the strided walk is covered too.
TEST(OpsUnary, NanToNumMatchesNumpyAndTorch) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  Array x = transpose(Array(
      {nan, inf, -inf, 1.5f, -0.0f, 3e38f, 65504.0f, -7.0f, nan, -inf, 2e-3f, -65000.0f}, {4, 3}));
  ASSERT_FALSE(x.flags().row_contiguous);
  // Complex values with the real parts of x and the imaginary parts of x's rows reversed.
  Array flipped = take(x, Array({2, 1, 0}), 0);
  Array c = astype(x, complex64) +
            astype(flipped, complex64) * Array(std::vector<complex64_t>{{0.0f, 1.0f}}, {1});
  auto ref =
      testing::run_oracle({{"x", contiguous(x)}, {"cx", c}},
                          "import torch\n"
                          "r32 = np.nan_to_num(x)\n"
                          "r16 = np.nan_to_num(x.astype(np.float16))\n"
                          "r64 = np.nan_to_num(x.astype(np.float64))\n"
                          "given = np.nan_to_num(x, nan=-1.0, posinf=9.0, neginf=-8.5)\n"
                          "half_given = np.nan_to_num(x.astype(np.float16), nan=0.25, posinf=1e6)\n"
                          "c = np.nan_to_num(cx, nan=4.0)\n"
                          "bf = torch.nan_to_num(torch.from_numpy(x).bfloat16()).float().numpy()\n",
                          {"r32", "r16", "r64", "given", "half_given", "c", "bf"});
  ASSERT_EQ(ref.size(), 7u);
  EXPECT_TRUE(array_equal(nan_to_num(x), ref.at("r32")));
  EXPECT_EQ(nan_to_num(x).to_vector<float>()[4],
            std::numeric_limits<float>::max());  // x[1][0] = inf
  Array h = nan_to_num(astype(x, float16));
  EXPECT_EQ(h.dtype(), float16);
  EXPECT_TRUE(array_equal(h, ref.at("r16")));
  Array d = nan_to_num(astype(x, float64));
  EXPECT_EQ(d.dtype(), float64);
  EXPECT_TRUE(array_equal(d, ref.at("r64")));
  EXPECT_TRUE(array_equal(nan_to_num(x, -1.0, 9.0, -8.5), ref.at("given")));
  // A replacement that float16 cannot hold becomes what a cast to float16 gives (inf).
  EXPECT_TRUE(array_equal(nan_to_num(astype(x, float16), 0.25, 1e6), ref.at("half_given")));
  Array b = nan_to_num(astype(x, bfloat16));
  EXPECT_EQ(b.dtype(), bfloat16);
  EXPECT_TRUE(array_equal(astype(b, float32), ref.at("bf")));
  Array cr = nan_to_num(c, 4.0);
  EXPECT_EQ(cr.dtype(), complex64);
  EXPECT_TRUE(array_equal(cr, ref.at("c")));

  // One pass against the same replacement built from comparisons and selections.
  for (Dtype t : {float32, float16, bfloat16, float64}) {
    SCOPED_TRACE(std::string(dtype_name(t)));
    Array a = astype(x, t);
    const double top = finfo_max(t);
    Array composed =
        where(isnan(a), Array(0.5, t),
              where(isposinf(a), Array(top, t), where(isneginf(a), Array(-top, t), a)));
    EXPECT_TRUE(array_equal(nan_to_num(a, 0.5), composed));
  }
  // Integers and bools have nothing to replace.
  EXPECT_EQ(nan_to_num(Array({3, -4})).to_vector<int>(), (std::vector<int>{3, -4}));
  EXPECT_EQ(nan_to_num(Array({3, -4})).dtype(), int32);
  EXPECT_EQ(nan_to_num(zeros({0, 2})).shape(), (Shape{0, 2}));
  EXPECT_EQ(testing::error_of([] { finfo_max(int32); }), "[finfo] int32 is not a floating type.");
}

TEST(OpsUnary, EmptyArrays) {
  Array e = zeros({0, 3});
  EXPECT_EQ(exp(e).shape(), (Shape{0, 3}));
  EXPECT_EQ(sqrt(e).size(), 0);
}

}  // namespace
}  // namespace tensor
