#include "Tensor/OpsElementwise.h"

#include <algorithm>
#include <cmath>

#include "Tensor/OpsCommon.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor {

using cpu::BinaryOp;
using cpu::UnaryOp;
using detail::fail;

namespace {

enum class UnaryMode { Same, Float };

Dtype unary_out_dtype(UnaryOp op, Dtype in) {
  switch (op) {
    case UnaryOp::LogicalNot:
    case UnaryOp::IsNan:
    case UnaryOp::IsInf:
    case UnaryOp::IsPosInf:
    case UnaryOp::IsNegInf: return Dtype::Bool;
    case UnaryOp::Abs:
    case UnaryOp::Real:
    case UnaryOp::Imag: return in == Dtype::Complex64 ? Dtype::Float32 : in;
    default: return in;
  }
}

Array unary(UnaryOp op, std::string_view name, const Array& a, UnaryMode mode) {
  Dtype in = mode == UnaryMode::Float ? at_least_float(a.dtype()) : a.dtype();
  auto kernel = cpu::unary_kernel(op, in);
  if (!kernel) fail(name, "Not supported for " + std::string(dtype_name(in)) + ".");
  Array x = astype(a, in);
  Array out = Array::allocate(a.shape(), unary_out_dtype(op, in));
  kernel(x, out);
  return out;
}

enum class BinaryMode { Same, Float, Compare, Logical, Integer };

Array binary(BinaryOp op, std::string_view name, const Array& a, const Array& b,
             BinaryMode mode) {
  Dtype dtype = detail::result_type(a, b);
  switch (mode) {
    case BinaryMode::Float: dtype = at_least_float(dtype); break;
    case BinaryMode::Logical: dtype = Dtype::Bool; break;
    case BinaryMode::Integer:
      if (!is_integral(dtype)) {
        fail(name, "Only integer and bool types are supported, not " +
                       std::string(dtype_name(dtype)) + ".");
      }
      break;
    default: break;
  }
  if ((op == BinaryOp::LeftShift || op == BinaryOp::RightShift) && dtype == Dtype::Bool) {
    dtype = Dtype::UInt8;
  }
  auto kernel = cpu::binary_kernel(op, dtype);
  if (!kernel) fail(name, "Not supported for " + std::string(dtype_name(dtype)) + ".");
  Shape shape;
  try {
    shape = broadcast_shapes(a.shape(), b.shape());
  } catch (const std::invalid_argument&) {
    fail(name, "Shapes " + shape_to_string(a.shape()) + " and " + shape_to_string(b.shape()) +
                   " cannot be broadcast.");
  }
  Array x = broadcast_to(astype(detail::settle_weak(a, b), dtype), shape);
  Array y = broadcast_to(astype(detail::settle_weak(b, a), dtype), shape);
  bool to_bool = mode == BinaryMode::Compare || mode == BinaryMode::Logical;
  Array out = Array::allocate(shape, to_bool ? Dtype::Bool : dtype);
  kernel(x, y, out);
  return out;
}

Array passthrough(const Array& a) { return astype(a, a.dtype()); }

}  // namespace

Array abs(const Array& a) {
  if (a.dtype() == Dtype::Bool) return passthrough(a);
  return unary(UnaryOp::Abs, "abs", a, UnaryMode::Same);
}
Array negative(const Array& a) { return unary(UnaryOp::Negative, "negative", a, UnaryMode::Same); }
Array sign(const Array& a) {
  if (a.dtype() == Dtype::Bool) return passthrough(a);
  return unary(UnaryOp::Sign, "sign", a, UnaryMode::Same);
}
Array square(const Array& a) { return unary(UnaryOp::Square, "square", a, UnaryMode::Same); }
Array floor(const Array& a) {
  if (is_integral(a.dtype())) return passthrough(a);
  return unary(UnaryOp::Floor, "floor", a, UnaryMode::Same);
}
Array ceil(const Array& a) {
  if (is_integral(a.dtype())) return passthrough(a);
  return unary(UnaryOp::Ceil, "ceil", a, UnaryMode::Same);
}
Array round(const Array& a, int decimals) {
  if (is_integral(a.dtype())) return passthrough(a);
  if (decimals == 0) return unary(UnaryOp::Round, "round", a, UnaryMode::Same);
  Dtype t = at_least_float(a.dtype());
  double s = std::pow(10.0, decimals);
  Array scaled = multiply(astype(a, t), Array(s, t));
  return astype(multiply(unary(UnaryOp::Round, "round", scaled, UnaryMode::Same),
                         Array(1.0 / s, t)),
                a.dtype());
}

#define TENSOR_FLOAT_UNARY(fn, Op)                                      \
  Array fn(const Array& a) { return unary(UnaryOp::Op, #fn, a, UnaryMode::Float); }
TENSOR_FLOAT_UNARY(exp, Exp)
TENSOR_FLOAT_UNARY(expm1, Expm1)
TENSOR_FLOAT_UNARY(log, Log)
TENSOR_FLOAT_UNARY(log2, Log2)
TENSOR_FLOAT_UNARY(log10, Log10)
TENSOR_FLOAT_UNARY(log1p, Log1p)
TENSOR_FLOAT_UNARY(sqrt, Sqrt)
TENSOR_FLOAT_UNARY(rsqrt, Rsqrt)
TENSOR_FLOAT_UNARY(reciprocal, Reciprocal)
TENSOR_FLOAT_UNARY(sin, Sin)
TENSOR_FLOAT_UNARY(cos, Cos)
TENSOR_FLOAT_UNARY(tan, Tan)
TENSOR_FLOAT_UNARY(arcsin, Arcsin)
TENSOR_FLOAT_UNARY(arccos, Arccos)
TENSOR_FLOAT_UNARY(arctan, Arctan)
TENSOR_FLOAT_UNARY(sinh, Sinh)
TENSOR_FLOAT_UNARY(cosh, Cosh)
TENSOR_FLOAT_UNARY(tanh, Tanh)
TENSOR_FLOAT_UNARY(arcsinh, Arcsinh)
TENSOR_FLOAT_UNARY(arccosh, Arccosh)
TENSOR_FLOAT_UNARY(arctanh, Arctanh)
TENSOR_FLOAT_UNARY(sigmoid, Sigmoid)
TENSOR_FLOAT_UNARY(erf, Erf)
TENSOR_FLOAT_UNARY(erfinv, Erfinv)
TENSOR_FLOAT_UNARY(softplus, Softplus)
#undef TENSOR_FLOAT_UNARY

Array logical_not(const Array& a) {
  return unary(UnaryOp::LogicalNot, "logical_not", a, UnaryMode::Same);
}
Array bitwise_invert(const Array& a) {
  return unary(UnaryOp::BitwiseInvert, "bitwise_invert", a, UnaryMode::Same);
}
Array isnan(const Array& a) { return unary(UnaryOp::IsNan, "isnan", a, UnaryMode::Same); }
Array isinf(const Array& a) { return unary(UnaryOp::IsInf, "isinf", a, UnaryMode::Same); }
Array isposinf(const Array& a) { return unary(UnaryOp::IsPosInf, "isposinf", a, UnaryMode::Same); }
Array isneginf(const Array& a) { return unary(UnaryOp::IsNegInf, "isneginf", a, UnaryMode::Same); }
Array isfinite(const Array& a) { return logical_not(logical_or(isnan(a), isinf(a))); }
Array real(const Array& a) {
  if (a.dtype() != Dtype::Complex64) return passthrough(a);
  return unary(UnaryOp::Real, "real", a, UnaryMode::Same);
}
Array imag(const Array& a) {
  if (a.dtype() != Dtype::Complex64) return zeros(a.shape(), a.dtype());
  return unary(UnaryOp::Imag, "imag", a, UnaryMode::Same);
}
Array conjugate(const Array& a) {
  if (a.dtype() != Dtype::Complex64) return passthrough(a);
  return unary(UnaryOp::Conjugate, "conjugate", a, UnaryMode::Same);
}
Array stop_gradient(const Array& a) { return a; }

Array add(const Array& a, const Array& b) {
  return binary(BinaryOp::Add, "add", a, b, BinaryMode::Same);
}
Array subtract(const Array& a, const Array& b) {
  return binary(BinaryOp::Subtract, "subtract", a, b, BinaryMode::Same);
}
Array multiply(const Array& a, const Array& b) {
  return binary(BinaryOp::Multiply, "multiply", a, b, BinaryMode::Same);
}
Array divide(const Array& a, const Array& b) {
  return binary(BinaryOp::Divide, "divide", a, b, BinaryMode::Float);
}
Array floor_divide(const Array& a, const Array& b) {
  return binary(BinaryOp::FloorDivide, "floor_divide", a, b, BinaryMode::Same);
}
Array remainder(const Array& a, const Array& b) {
  return binary(BinaryOp::Remainder, "remainder", a, b, BinaryMode::Same);
}
Array power(const Array& a, const Array& b) {
  return binary(BinaryOp::Power, "power", a, b, BinaryMode::Same);
}
Array maximum(const Array& a, const Array& b) {
  return binary(BinaryOp::Maximum, "maximum", a, b, BinaryMode::Same);
}
Array minimum(const Array& a, const Array& b) {
  return binary(BinaryOp::Minimum, "minimum", a, b, BinaryMode::Same);
}
Array arctan2(const Array& a, const Array& b) {
  return binary(BinaryOp::Arctan2, "arctan2", a, b, BinaryMode::Float);
}
Array logaddexp(const Array& a, const Array& b) {
  return binary(BinaryOp::LogAddExp, "logaddexp", a, b, BinaryMode::Float);
}
Array equal(const Array& a, const Array& b) {
  return binary(BinaryOp::Equal, "equal", a, b, BinaryMode::Compare);
}
Array not_equal(const Array& a, const Array& b) {
  return binary(BinaryOp::NotEqual, "not_equal", a, b, BinaryMode::Compare);
}
Array less(const Array& a, const Array& b) {
  return binary(BinaryOp::Less, "less", a, b, BinaryMode::Compare);
}
Array less_equal(const Array& a, const Array& b) {
  return binary(BinaryOp::LessEqual, "less_equal", a, b, BinaryMode::Compare);
}
Array greater(const Array& a, const Array& b) {
  return binary(BinaryOp::Greater, "greater", a, b, BinaryMode::Compare);
}
Array greater_equal(const Array& a, const Array& b) {
  return binary(BinaryOp::GreaterEqual, "greater_equal", a, b, BinaryMode::Compare);
}
Array logical_and(const Array& a, const Array& b) {
  return binary(BinaryOp::LogicalAnd, "logical_and", a, b, BinaryMode::Logical);
}
Array logical_or(const Array& a, const Array& b) {
  return binary(BinaryOp::LogicalOr, "logical_or", a, b, BinaryMode::Logical);
}
Array bitwise_and(const Array& a, const Array& b) {
  return binary(BinaryOp::BitwiseAnd, "bitwise_and", a, b, BinaryMode::Integer);
}
Array bitwise_or(const Array& a, const Array& b) {
  return binary(BinaryOp::BitwiseOr, "bitwise_or", a, b, BinaryMode::Integer);
}
Array bitwise_xor(const Array& a, const Array& b) {
  return binary(BinaryOp::BitwiseXor, "bitwise_xor", a, b, BinaryMode::Integer);
}
Array left_shift(const Array& a, const Array& b) {
  return binary(BinaryOp::LeftShift, "left_shift", a, b, BinaryMode::Integer);
}
Array right_shift(const Array& a, const Array& b) {
  return binary(BinaryOp::RightShift, "right_shift", a, b, BinaryMode::Integer);
}

Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi) {
  if (!lo && !hi) fail("clip", "At least one of the bounds must be given.");
  Array out = a;
  if (lo) out = maximum(out, *lo);
  if (hi) out = minimum(out, *hi);
  return out;
}

Array nan_to_num(const Array& a, double nan, std::optional<double> posinf,
                 std::optional<double> neginf) {
  if (!is_floating(a.dtype()) && a.dtype() != Dtype::Complex64) return passthrough(a);
  const Dtype part = a.dtype() == Dtype::Complex64 ? Dtype::Float32 : a.dtype();
  const double top = finfo_max(part);
  Array out = Array::allocate(a.shape(), a.dtype());
  cpu::nan_to_num(a, out, nan, posinf.value_or(top), neginf.value_or(-top));
  return out;
}

Array isclose(const Array& a, const Array& b, double rtol, double atol, bool equal_nan) {
  Dtype t = at_least_float(detail::result_type(a, b));
  Array x = astype(detail::settle_weak(a, b), t), y = astype(detail::settle_weak(b, a), t);
  Array close = less_equal(abs(subtract(x, y)), add(Array(atol, t), multiply(Array(rtol, t), abs(y))));
  Array out = logical_or(equal(x, y), close);
  if (equal_nan) out = logical_or(out, logical_and(isnan(x), isnan(y)));
  return out;
}

bool allclose(const Array& a, const Array& b, double rtol, double atol, bool equal_nan) {
  auto v = isclose(a, b, rtol, atol, equal_nan).to_vector<uint8_t>();
  return std::all_of(v.begin(), v.end(), [](uint8_t x) { return x != 0; });
}

bool array_equal(const Array& a, const Array& b, bool equal_nan) {
  if (a.shape() != b.shape()) return false;
  Array eq = equal(a, b);
  if (equal_nan) eq = logical_or(eq, logical_and(isnan(a), isnan(b)));
  auto v = eq.to_vector<uint8_t>();
  return std::all_of(v.begin(), v.end(), [](uint8_t x) { return x != 0; });
}

Array operator-(const Array& a) { return negative(a); }
Array operator!(const Array& a) { return logical_not(a); }
Array operator~(const Array& a) { return bitwise_invert(a); }
Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator%(const Array& a, const Array& b) { return remainder(a, b); }
Array operator==(const Array& a, const Array& b) { return equal(a, b); }
Array operator!=(const Array& a, const Array& b) { return not_equal(a, b); }
Array operator<(const Array& a, const Array& b) { return less(a, b); }
Array operator<=(const Array& a, const Array& b) { return less_equal(a, b); }
Array operator>(const Array& a, const Array& b) { return greater(a, b); }
Array operator>=(const Array& a, const Array& b) { return greater_equal(a, b); }
Array operator&(const Array& a, const Array& b) { return bitwise_and(a, b); }
Array operator|(const Array& a, const Array& b) { return bitwise_or(a, b); }
Array operator^(const Array& a, const Array& b) { return bitwise_xor(a, b); }
Array operator<<(const Array& a, const Array& b) { return left_shift(a, b); }
Array operator>>(const Array& a, const Array& b) { return right_shift(a, b); }

}  // namespace tensor
