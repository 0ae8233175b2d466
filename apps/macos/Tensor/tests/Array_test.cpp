#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Tensor/Tensor.h"

namespace tensor {
namespace {

TEST(Dtype, PromotionTable) {
  struct Case {
    Dtype a, b, want;
  };
  const Case cases[] = {
      {bool_, int8, int8},          {uint8, int8, int16},       {uint8, int16, int16},
      {uint8, int32, int32},        {uint8, int64, int64},      {uint16, int8, int32},
      {uint16, int16, int32},       {uint16, int32, int32},     {uint16, int64, int64},
      {uint32, int8, int64},        {uint32, int64, int64},     {uint64, int8, float32},
      {uint64, int64, float32},     {uint8, uint32, uint32},    {int8, int64, int64},
      {int32, float16, float16},    {int64, bfloat16, bfloat16}, {uint64, float32, float32},
      {float16, bfloat16, float32}, {bfloat16, float32, float32}, {float16, float64, float64},
      {int64, float64, float64},    {complex64, float64, complex64}, {bool_, complex64, complex64},
      {bool_, bool_, bool_},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promote_types(c.a, c.b), c.want) << dtype_name(c.a) << "+" << dtype_name(c.b);
    EXPECT_EQ(promote_types(c.b, c.a), c.want) << dtype_name(c.b) << "+" << dtype_name(c.a);
  }
  EXPECT_EQ(size_of(bfloat16), 2u);
  EXPECT_EQ(size_of(complex64), 8u);
  EXPECT_EQ(dtype_name(bfloat16), "bfloat16");
  EXPECT_EQ(kind(uint16), DtypeKind::Unsigned);
  EXPECT_EQ(at_least_float(int32), float32);
  EXPECT_EQ(at_least_float(float16), float16);
}

TEST(Half, Float16RoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t bits;
  };
  const Case cases[] = {
      {1.0f, 0x3c00},
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},       // just under the rounding boundary
      {65520.0f, 0x7c00},       // half-way to the next binade rounds to inf
      {1e6f, 0x7c00},
      {-1e6f, 0xfc00},
      {1.0f + 1.0f / 2048, 0x3c00},      // tie between 1 and 1+2^-10 goes to even
      {1.0f + 3.0f / 2048, 0x3c02},      // tie goes up to even
      {std::ldexp(1.0f, -24), 0x0001},   // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},   // tie to even (zero)
      {std::ldexp(3.0f, -25), 0x0002},   // 1.5 ulp rounds to 2
      {std::ldexp(1.0f, -14), 0x0400},   // smallest normal
      {-0.0f, 0x8000},
      {std::numeric_limits<float>::infinity(), 0x7c00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float16_t(c.in).bits, c.bits) << c.in;
  }
  EXPECT_TRUE(std::isnan(static_cast<float>(float16_t(std::nanf("")))));
  EXPECT_EQ(static_cast<float>(float16_t::from_bits(0x0001)), std::ldexp(1.0f, -24));
  EXPECT_EQ(static_cast<float>(float16_t::from_bits(0xfbff)), -65504.0f);
}

TEST(Half, BFloat16RoundsToNearestEven) {
  auto bits = [](uint32_t f) { return bfloat16_t(std::bit_cast<float>(f)).bits; };
  EXPECT_EQ(bits(0x3f800000), 0x3f80);  // 1.0
  EXPECT_EQ(bits(0x3f808000), 0x3f80);  // tie, even stays
  EXPECT_EQ(bits(0x3f818000), 0x3f82);  // tie, odd rounds up
  EXPECT_EQ(bits(0x3f808001), 0x3f81);  // above the tie
  EXPECT_EQ(bits(0x7f7fffff), 0x7f80);  // max float rounds to inf
  EXPECT_EQ(bits(0xffc00001), 0x7fc0);  // every NaN becomes 0x7FC0
  EXPECT_EQ(static_cast<float>(bfloat16_t::from_bits(0x4049)), 3.140625f);
}

// Doubles and wide integers round once: through float32 with round-to-nearest they would round
// twice, and a value just off a half-type tie would land on the wrong side.
TEST(Half, RoundsOnceFromDoublesAndIntegers) {
  struct Case {
    double in;
    float f16, bf16;  // correctly rounded (numpy for float16, exact arithmetic for bfloat16)
  };
  const Case cases[] = {
      {116.65625023291564, 116.6875f, 116.5f},
      {90.74999998610095, 90.75f, 90.5f},
      {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 1.0f + std::ldexp(1.0f, -10), 1.0f},
      {1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -40), 1.00390625f, 1.0f + std::ldexp(1.0f, -7)},
      {-(1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -40)), -1.00390625f, -(1.0f + std::ldexp(1.0f, -7))},
      {1e300, INFINITY, INFINITY},
      {std::ldexp(1.0, -25) + std::ldexp(1.0, -60), std::ldexp(1.0f, -24), std::ldexp(1.0f, -25)},
      {0.1, 0.0999755859375f, 0.10009765625f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<float>(float16_t(c.in)), c.f16) << c.in;
    EXPECT_EQ(static_cast<float>(bfloat16_t(c.in)), c.bf16) << c.in;
    // The same through astype.
    EXPECT_EQ(astype(astype(Array({c.in}, {1}, float64), float16), float32).item<float>(), c.f16);
    EXPECT_EQ(astype(astype(Array({c.in}, {1}, float64), bfloat16), float32).item<float>(), c.bf16);
  }
  // 2^24 + 2^16 + 1 rounds to 2^24 + 2^16 in float32, a bfloat16 tie that goes down to even.
  const int32_t i32 = (1 << 24) + (1 << 16) + 1;
  EXPECT_EQ(static_cast<float>(bfloat16_t(i32)), 16908288.0f);
  EXPECT_EQ(astype(astype(Array({i32}), bfloat16), float32).item<float>(), 16908288.0f);
  const int64_t i64 = (int64_t{1} << 60) + (int64_t{1} << 52) + 1;  // the same far above 2^53
  EXPECT_EQ(static_cast<double>(static_cast<float>(bfloat16_t(i64))), std::ldexp(1.0, 60) + std::ldexp(1.0, 53));
  EXPECT_EQ(static_cast<float>(bfloat16_t(-i64)), -static_cast<float>(bfloat16_t(i64)));
  EXPECT_TRUE(std::isnan(static_cast<float>(float16_t(std::nan("")))));
}

TEST(Array, DeferredValuesAreComputedOnFirstReadOnly) {
  int runs = 0;
  auto make = [&runs] {
    ++runs;
    return reshape(astype(arange(6), float32), {2, 3});
  };
  {  // replaced before any read: never computed
    Array a = Array::deferred({2, 3}, float32, make);
    EXPECT_EQ(a.shape(), (Shape{2, 3}));
    EXPECT_EQ(a.dtype(), float32);
    EXPECT_TRUE(a.pending());
    Array v = transpose(a);  // views and shape ops read no elements
    EXPECT_TRUE(v.pending());
    a = ones({2, 3});
  }
  EXPECT_EQ(runs, 0);
  {  // a view read first computes the whole array once; every handle then sees the values
    Array a = Array::deferred({2, 3}, float32, make);
    Array col = a[{Slice(), 1}];
    EXPECT_EQ(col.to_vector<float>(), (std::vector<float>{1, 4}));
    EXPECT_FALSE(a.pending());
    EXPECT_EQ(add(a, Array(1.0f)).to_vector<float>(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(runs, 1);
    // The only handle left on a computed array can still be written in place.
    col = Array();
    const void* buffer = a.raw_data();
    a = slice_update(std::move(a), Array({9.0f}, {1, 1}), {0, 0}, {1, 1});
    EXPECT_EQ(a.raw_data(), buffer);
    EXPECT_EQ(a.to_vector<float>()[0], 9.0f);
  }
  {  // a maker that hands out an array someone else holds: a donated write goes into a copy
    Array held = zeros({2});
    Array a = Array::deferred({2}, float32, [held] { return held; });
    a = slice_update(std::move(a), Array({1.0f}), {0}, {1});
    EXPECT_EQ(held.to_vector<float>(), (std::vector<float>{0, 0}));
    EXPECT_EQ(a.to_vector<float>(), (std::vector<float>{1, 0}));
  }
  // A maker that breaks its promise is reported when it runs.
  Array bad = Array::deferred({3}, float32, [] { return zeros({2}); });
  EXPECT_THROW(bad.to_vector<float>(), std::logic_error);
}

TEST(Array, ConstructionAndReadBack) {
  Array a({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(a.dtype(), int32);
  EXPECT_EQ(a.shape(), (Shape{2, 3}));
  EXPECT_EQ(a.strides(), (Strides{3, 1}));
  EXPECT_EQ(a.size(), 6);
  EXPECT_EQ(a.nbytes(), 24u);
  EXPECT_TRUE(a.flags().row_contiguous);
  EXPECT_FALSE(a.flags().col_contiguous);
  EXPECT_EQ(a.data<int32_t>()[4], 5);
  EXPECT_EQ(a.to_vector<float>(), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  Array h(std::vector<double>{0.1, 2.5}, {2}, float16);
  EXPECT_EQ(h.dtype(), float16);
  EXPECT_EQ(h.data<float16_t>()[0].bits, float16_t(0.1f).bits);

  EXPECT_EQ(Array(3).dtype(), int32);
  EXPECT_EQ(Array(3.5).dtype(), float32);
  EXPECT_EQ(Array(int64_t{3}).dtype(), int64);
  EXPECT_EQ(Array(true).dtype(), bool_);
  EXPECT_EQ(Array(2.5f).item<int>(), 2);
  EXPECT_EQ(Array(7, uint8).dtype(), uint8);
  EXPECT_EQ(Array(std::vector<bool>{true, false, true}, {3}).to_vector<int>(),
            (std::vector<int>{1, 0, 1}));

  EXPECT_EQ(Array(std::vector<int64_t>{4, 5}).shape(), Shape{2});
  EXPECT_EQ(Array(std::vector<int64_t>{4, 5}).dtype(), int64);
  EXPECT_EQ(Array({0.0f, 2.0f}).astype(bool_).to_vector<bool>(), (std::vector<bool>{false, true}));
  EXPECT_THROW(Array({1, 2, 3}, {2, 2}), std::invalid_argument);
  EXPECT_THROW(a.item<int>(), std::invalid_argument);
  EXPECT_THROW(a.data<double>(), std::invalid_argument);
}

TEST(Array, FromBytesAnyType) {
  const uint16_t raw[] = {0x3c00, 0xc000, 0x7c00};  // 1, -2, inf as float16
  Array h = Array::from_bytes(raw, sizeof(raw), {3}, float16);
  auto v = h.to_vector<float>();
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], -2.0f);
  EXPECT_TRUE(std::isinf(v[2]));
  const uint16_t braw[] = {0x3f80, 0x4049};
  EXPECT_EQ(Array::from_bytes(braw, 4, {2}, bfloat16).to_vector<float>(),
            (std::vector<float>{1.0f, 3.140625f}));
  EXPECT_THROW(Array::from_bytes(raw, 5, {3}, float16), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
