#pragma once

// 16-bit floating-point scalar types. Arithmetic happens in float32; conversions from float,
// double and integers round once to nearest, ties to even. Both are trivially copyable and exactly two bytes, so a buffer of them
// can be read as raw half/bfloat16 bits.

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace tensor {

namespace detail {

inline uint16_t float_to_half_bits(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) {  // inf or NaN; keep NaNs quiet
    return static_cast<uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x0200u | ((absx >> 13) & 0x3ffu) : 0u));
  }
  if (absx >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds past 65504
  if (absx < 0x38800000u) {
    // Below the smallest normal half: the result is a multiple of 2^-24. Scaling by 2^24 is exact,
    // and nearbyint rounds half to even.
    float scaled = std::bit_cast<float>(absx) * 16777216.0f;
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(std::nearbyint(scaled)));
  }
  uint32_t odd = (absx >> 13) & 1u;
  absx += 0xc8000000u + 0xfffu + odd;  // rebias the exponent by -112 and round
  return static_cast<uint16_t>(sign | (absx >> 13));
}

inline float half_bits_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    float v = static_cast<float>(mant) * (1.0f / 16777216.0f);
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (mant << 13));
}

inline uint16_t float_to_bfloat16_bits(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return 0x7fc0u;  // every NaN becomes the canonical one
  x += 0x7fffu + ((x >> 16) & 1u);
  return static_cast<uint16_t>(x >> 16);
}

inline float bfloat16_bits_to_float(uint16_t b) {
  return std::bit_cast<float>(static_cast<uint32_t>(b) << 16);
}

// Rounding a double to float and then to a half type can round twice the wrong way. Rounding
// to float with the last bit forced odd when inexact ("round to odd") keeps the information
// the second rounding needs, as float has more than two bits beyond either half type.
inline float round_to_odd_float(double d) {
  float f = static_cast<float>(d);
  if (static_cast<double>(f) == d || d != d) return f;
  if (std::fabs(static_cast<double>(f)) > std::fabs(d)) f = std::nextafter(f, 0.0f);
  return std::bit_cast<float>(std::bit_cast<uint32_t>(f) | 1u);
}

// An integer as a double rounded to odd (exact up to 2^53), for the same reason.
template <typename I>
inline double round_to_odd_double(I i) {
  if constexpr (sizeof(I) < 8) {
    return static_cast<double>(i);
  } else {
    const bool neg = std::is_signed_v<I> && i < 0;
    uint64_t u = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    const int shift = std::bit_width(u) - 53;
    if (shift > 0) {
      const bool inexact = (u & ((uint64_t{1} << shift) - 1)) != 0;
      u = (u >> shift) | (inexact ? 1u : 0u);
      const double d = std::ldexp(static_cast<double>(u), shift);
      return neg ? -d : d;
    }
    return neg ? -static_cast<double>(u) : static_cast<double>(u);
  }
}

}  // namespace detail

/// IEEE binary16.
struct float16_t {
  uint16_t bits = 0;

  constexpr float16_t() = default;
  float16_t(float f) : bits(detail::float_to_half_bits(f)) {}
  float16_t(double d) : float16_t(detail::round_to_odd_float(d)) {}
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  float16_t(I i) : float16_t(detail::round_to_odd_float(detail::round_to_odd_double(i))) {}
  static float16_t from_bits(uint16_t b) {
    float16_t h;
    h.bits = b;
    return h;
  }
  operator float() const { return detail::half_bits_to_float(bits); }
};

/// bfloat16: the upper half of a float32.
struct bfloat16_t {
  uint16_t bits = 0;

  constexpr bfloat16_t() = default;
  bfloat16_t(float f) : bits(detail::float_to_bfloat16_bits(f)) {}
  bfloat16_t(double d) : bfloat16_t(detail::round_to_odd_float(d)) {}
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>>
  bfloat16_t(I i) : bfloat16_t(detail::round_to_odd_float(detail::round_to_odd_double(i))) {}
  static bfloat16_t from_bits(uint16_t b) {
    bfloat16_t h;
    h.bits = b;
    return h;
  }
  operator float() const { return detail::bfloat16_bits_to_float(bits); }
};

static_assert(sizeof(float16_t) == 2 && sizeof(bfloat16_t) == 2);

template <typename T>
inline constexpr bool is_half_v = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

}  // namespace tensor
