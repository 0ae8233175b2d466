#pragma once

// Element-wise operations. Binary ops broadcast their operands (numpy rules) and promote them to
// a common dtype; a scalar made from a C++ value takes the other operand's dtype (see Array's
// scalar constructor). float16/bfloat16 are computed in float32 and rounded back.

#include <optional>

#include "Tensor/Array.h"

namespace tensor {

// Unary. Math functions (exp ... erfinv) return at-least-float: integers become float32.
Array abs(const Array& a);  // complex64 -> float32 magnitude
Array negative(const Array& a);
Array sign(const Array& a);
Array square(const Array& a);
Array floor(const Array& a);
Array ceil(const Array& a);
/// Half to even; integers pass through. With decimals: round(a·10^d)·10^-d in at-least-float.
Array round(const Array& a, int decimals = 0);
Array exp(const Array& a);
Array expm1(const Array& a);
Array log(const Array& a);
Array log2(const Array& a);
Array log10(const Array& a);
Array log1p(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array reciprocal(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tan(const Array& a);
Array arcsin(const Array& a);
Array arccos(const Array& a);
Array arctan(const Array& a);
Array sinh(const Array& a);
Array cosh(const Array& a);
Array tanh(const Array& a);
Array arcsinh(const Array& a);
Array arccosh(const Array& a);
Array arctanh(const Array& a);
/// Evaluated stably: 1/(1+e^-x) for x >= 0, e^x/(1+e^x) otherwise.
Array sigmoid(const Array& a);
Array erf(const Array& a);
Array erfinv(const Array& a);
/// log(1 + e^x) = max(x, 0) + log1p(e^-|x|).
Array softplus(const Array& a);
Array logical_not(const Array& a);  // bool result
Array bitwise_invert(const Array& a);  // integers only
Array isnan(const Array& a);
Array isinf(const Array& a);
Array isposinf(const Array& a);
Array isneginf(const Array& a);
Array isfinite(const Array& a);
Array real(const Array& a);
Array imag(const Array& a);
Array conjugate(const Array& a);
/// Identity (no gradients here); kept so model code reads as written.
Array stop_gradient(const Array& a);

// Binary.
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
/// True division in at-least-float.
Array divide(const Array& a, const Array& b);
/// Integers: C division, truncating toward zero (-7 // 2 = -3). Floats: floor(a / b).
Array floor_divide(const Array& a, const Array& b);
/// Takes the sign of the divisor (-7 % 2 = 1), for integers and floats.
Array remainder(const Array& a, const Array& b);
Array power(const Array& a, const Array& b);
/// NaN propagates.
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
Array arctan2(const Array& a, const Array& b);
/// log(e^a + e^b), stable; at-least-float.
Array logaddexp(const Array& a, const Array& b);
// Comparisons promote, broadcast and return bool; NaN compares false except under not_equal.
Array equal(const Array& a, const Array& b);
Array not_equal(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array less_equal(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greater_equal(const Array& a, const Array& b);
Array logical_and(const Array& a, const Array& b);  // operands read as bool
Array logical_or(const Array& a, const Array& b);
// Bitwise ops and shifts take integer or bool operands.
Array bitwise_and(const Array& a, const Array& b);
Array bitwise_or(const Array& a, const Array& b);
Array bitwise_xor(const Array& a, const Array& b);
Array left_shift(const Array& a, const Array& b);
Array right_shift(const Array& a, const Array& b);

/// minimum(maximum(a, lo), hi) for the bounds given; at least one is required.
Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi);

/// NaN becomes `nan`, +inf `posinf` and −inf `neginf`, each cast to a's type; the infinities
/// default to the largest finite value of a's type and its negative (65504 for float16).
/// Complex values are replaced part by part; integer and bool arrays come back unchanged.
Array nan_to_num(const Array& a, double nan = 0.0, std::optional<double> posinf = std::nullopt,
                 std::optional<double> neginf = std::nullopt);

/// |a - b| <= atol + rtol·|b|, element-wise (bool); NaNs equal only with equal_nan.
Array isclose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8,
              bool equal_nan = false);
/// True iff every element of isclose holds (shapes must broadcast).
bool allclose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8,
              bool equal_nan = false);
/// True iff the shapes are equal and every element compares equal.
bool array_equal(const Array& a, const Array& b, bool equal_nan = false);

Array operator-(const Array& a);
Array operator!(const Array& a);
Array operator~(const Array& a);
Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator%(const Array& a, const Array& b);
Array operator==(const Array& a, const Array& b);
Array operator!=(const Array& a, const Array& b);
Array operator<(const Array& a, const Array& b);
Array operator<=(const Array& a, const Array& b);
Array operator>(const Array& a, const Array& b);
Array operator>=(const Array& a, const Array& b);
Array operator&(const Array& a, const Array& b);
Array operator|(const Array& a, const Array& b);
Array operator^(const Array& a, const Array& b);
Array operator<<(const Array& a, const Array& b);
Array operator>>(const Array& a, const Array& b);

}  // namespace tensor
