#pragma once

// Element functors of the unary and binary families, defined once. Each takes values of the
// compute type (float for half types) and says which compute types it supports with `ok<C>`.

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "Tensor/DtypeDispatch.h"

namespace tensor::cpu::ops {

template <typename C>
inline constexpr bool is_real_float = std::is_floating_point_v<C>;
template <typename C>
inline constexpr bool is_cplx = std::is_same_v<C, complex64_t>;
template <typename C>
inline constexpr bool is_int = std::is_integral_v<C> && !std::is_same_v<C, bool>;
template <typename C>
inline constexpr bool is_bool = std::is_same_v<C, bool>;
template <typename C>
inline constexpr bool is_real = !is_cplx<C>;
template <typename C>
inline constexpr bool is_inexact_c = is_real_float<C> || is_cplx<C>;

float erfinv_f(float x);
double erfinv_d(double x);

// ---- unary ----

struct Negative {
  template <typename C> static constexpr bool ok = !is_bool<C>;
  template <typename C> C operator()(C x) const {
    // Integers wrap (the negation of the minimum is itself) instead of overflowing.
    if constexpr (is_int<C>) return static_cast<C>(0u - static_cast<std::make_unsigned_t<C>>(x));
    else return -x;
  }
};
struct Abs {
  template <typename C> static constexpr bool ok = !is_bool<C>;
  template <typename C> auto operator()(C x) const {
    if constexpr (is_cplx<C>) {
      // The squares summed in double neither overflow nor lose bits, and cost far less than
      // hypot; an infinite part wins over a NaN one, as in hypot.
      const double re = x.real(), im = x.imag();
      if (std::isinf(re) || std::isinf(im)) return std::numeric_limits<float>::infinity();
      return static_cast<float>(std::sqrt(re * re + im * im));
    } else if constexpr (std::is_unsigned_v<C>) {
      return x;
    } else if constexpr (is_int<C>) {
      return x < C(0) ? Negative{}(x) : x;
    } else {
      return std::abs(x);
    }
  }
};
struct Sign {
  template <typename C> static constexpr bool ok = !is_bool<C>;
  template <typename C> C operator()(C x) const {
    if constexpr (is_cplx<C>) return x == C(0) ? C(0) : x / std::abs(x);
    else if constexpr (std::is_unsigned_v<C>) return x != 0 ? C(1) : C(0);
    else if constexpr (is_real_float<C>) return std::isnan(x) ? x : C((x > 0) - (x < 0));
    else return static_cast<C>((x > 0) - (x < 0));
  }
};
struct Multiply;
struct Square {
  template <typename C> static constexpr bool ok = !is_bool<C>;
  template <typename C> C operator()(C x) const;
};

#define TENSOR_FLOAT_UNARY(Name, expr)                                      \
  struct Name {                                                             \
    template <typename C> static constexpr bool ok = is_real_float<C>;      \
    template <typename C> C operator()(C x) const { return expr; }          \
  };
#define TENSOR_INEXACT_UNARY(Name, expr)                                    \
  struct Name {                                                             \
    template <typename C> static constexpr bool ok = is_inexact_c<C>;       \
    template <typename C> C operator()(C x) const { return expr; }          \
  };

TENSOR_FLOAT_UNARY(Floor, std::floor(x))
TENSOR_FLOAT_UNARY(Ceil, std::ceil(x))
TENSOR_FLOAT_UNARY(Round, std::nearbyint(x))
TENSOR_INEXACT_UNARY(Exp, std::exp(x))
TENSOR_FLOAT_UNARY(Expm1, std::expm1(x))
TENSOR_INEXACT_UNARY(Log, std::log(x))
TENSOR_FLOAT_UNARY(Log2, std::log2(x))
TENSOR_INEXACT_UNARY(Log10, std::log10(x))
TENSOR_FLOAT_UNARY(Log1p, std::log1p(x))
TENSOR_INEXACT_UNARY(Sqrt, std::sqrt(x))
TENSOR_INEXACT_UNARY(Rsqrt, C(1) / std::sqrt(x))
TENSOR_INEXACT_UNARY(Reciprocal, C(1) / x)
TENSOR_INEXACT_UNARY(Sin, std::sin(x))
TENSOR_INEXACT_UNARY(Cos, std::cos(x))
TENSOR_INEXACT_UNARY(Tan, std::tan(x))
TENSOR_FLOAT_UNARY(Arcsin, std::asin(x))
TENSOR_FLOAT_UNARY(Arccos, std::acos(x))
TENSOR_FLOAT_UNARY(Arctan, std::atan(x))
TENSOR_INEXACT_UNARY(Sinh, std::sinh(x))
TENSOR_INEXACT_UNARY(Cosh, std::cosh(x))
TENSOR_INEXACT_UNARY(Tanh, std::tanh(x))
TENSOR_FLOAT_UNARY(Arcsinh, std::asinh(x))
TENSOR_FLOAT_UNARY(Arccosh, std::acosh(x))
TENSOR_FLOAT_UNARY(Arctanh, std::atanh(x))
TENSOR_FLOAT_UNARY(Erf, std::erf(x))
#undef TENSOR_FLOAT_UNARY
#undef TENSOR_INEXACT_UNARY

struct Sigmoid {
  template <typename C> static constexpr bool ok = is_real_float<C>;
  template <typename C> C operator()(C x) const {
    if (x >= C(0)) return C(1) / (C(1) + std::exp(-x));
    C e = std::exp(x);
    return e / (C(1) + e);
  }
};
struct Erfinv {
  template <typename C> static constexpr bool ok = is_real_float<C>;
  template <typename C> C operator()(C x) const {
    if constexpr (std::is_same_v<C, double>) return erfinv_d(x);
    else return erfinv_f(x);
  }
};
struct Softplus {
  template <typename C> static constexpr bool ok = is_real_float<C>;
  template <typename C> C operator()(C x) const {
    if (std::isnan(x)) return x;
    return std::max(x, C(0)) + std::log1p(std::exp(-std::abs(x)));
  }
};
struct LogicalNot {
  template <typename C> static constexpr bool ok = true;
  template <typename C> bool operator()(C x) const { return x == C(0); }
};
struct BitwiseInvert {
  template <typename C> static constexpr bool ok = is_int<C> || is_bool<C>;
  template <typename C> C operator()(C x) const {
    if constexpr (is_bool<C>) return !x;
    else return static_cast<C>(~x);
  }
};
struct IsNan {
  template <typename C> static constexpr bool ok = true;
  template <typename C> bool operator()(C x) const {
    if constexpr (is_real_float<C>) return std::isnan(x);
    else if constexpr (is_cplx<C>) return std::isnan(x.real()) || std::isnan(x.imag());
    else return false;
  }
};
struct IsInf {
  template <typename C> static constexpr bool ok = true;
  template <typename C> bool operator()(C x) const {
    if constexpr (is_real_float<C>) return std::isinf(x);
    else if constexpr (is_cplx<C>) return std::isinf(x.real()) || std::isinf(x.imag());
    else return false;
  }
};
struct IsPosInf {
  template <typename C> static constexpr bool ok = is_real<C>;
  template <typename C> bool operator()(C x) const {
    if constexpr (is_real_float<C>) return std::isinf(x) && x > 0;
    else return false;
  }
};
struct IsNegInf {
  template <typename C> static constexpr bool ok = is_real<C>;
  template <typename C> bool operator()(C x) const {
    if constexpr (is_real_float<C>) return std::isinf(x) && x < 0;
    else return false;
  }
};
struct Real {
  template <typename C> static constexpr bool ok = is_cplx<C>;
  template <typename C> float operator()(C x) const { return x.real(); }
};
struct Imag {
  template <typename C> static constexpr bool ok = is_cplx<C>;
  template <typename C> float operator()(C x) const { return x.imag(); }
};
struct Conjugate {
  template <typename C> static constexpr bool ok = is_cplx<C>;
  template <typename C> C operator()(C x) const { return std::conj(x); }
};

// ---- binary ----

struct Add {
  template <typename C> static constexpr bool ok = true;
  template <typename C> C operator()(C x, C y) const {
    if constexpr (is_bool<C>) return x || y;
    else if constexpr (is_int<C>) {
      using U = std::make_unsigned_t<C>;
      return static_cast<C>(static_cast<U>(x) + static_cast<U>(y));  // wraps like the hardware
    } else return x + y;
  }
};
struct Subtract {
  template <typename C> static constexpr bool ok = !is_bool<C>;
  template <typename C> C operator()(C x, C y) const {
    if constexpr (is_int<C>) {
      using U = std::make_unsigned_t<C>;
      return static_cast<C>(static_cast<U>(x) - static_cast<U>(y));
    } else return x - y;
  }
};
struct Multiply {
  template <typename C> static constexpr bool ok = true;
  template <typename C> C operator()(C x, C y) const {
    if constexpr (is_bool<C>) return x && y;
    else if constexpr (is_int<C>) {
      using U = std::conditional_t<(sizeof(C) < sizeof(unsigned)), unsigned, std::make_unsigned_t<C>>;
      return static_cast<C>(static_cast<U>(x) * static_cast<U>(y));
    } else return x * y;
  }
};
template <typename C> C Square::operator()(C x) const { return Multiply{}(x, x); }

struct Divide {
  template <typename C> static constexpr bool ok = is_inexact_c<C>;
  template <typename C> C operator()(C x, C y) const { return x / y; }
};
struct FloorDivide {
  template <typename C> static constexpr bool ok = is_real<C> && !is_bool<C>;
  template <typename C> C operator()(C x, C y) const {
    if constexpr (is_int<C>) {
      // C division, truncating. Division by zero gives 0 instead of trapping.
      if (y == 0) return 0;
      if constexpr (std::is_signed_v<C>) {
        if (y == -1) return Negative{}(x);
      }
      return static_cast<C>(x / y);
    } else {
      return std::floor(x / y);
    }
  }
};
struct Remainder {
  template <typename C> static constexpr bool ok = is_real<C> && !is_bool<C>;
  template <typename C> C operator()(C x, C y) const {
    if constexpr (is_int<C>) {
      if (y == 0) return 0;
      if constexpr (std::is_signed_v<C>) {
        if (y == -1) return 0;
        C r = static_cast<C>(x % y);
        if (r != 0 && ((r < 0) != (y < 0))) r = static_cast<C>(r + y);
        return r;
      } else {
        return static_cast<C>(x % y);
      }
    } else {
      C r = std::fmod(x, y);
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      return r;
    }
  }
};
struct Power {
  template <typename C> static constexpr bool ok = !is_bool<C>;
  template <typename C> C operator()(C x, C y) const {
    if constexpr (is_int<C>) {
      // Negative exponents give the truncated integer result (0 unless |x| == 1).
      if constexpr (std::is_signed_v<C>) {
        if (y < 0) {
          if (x == 1) return 1;
          if (x == -1) return (y % 2 == 0) ? C(1) : C(-1);
          return 0;
        }
      }
      C result = 1, base = x;
      auto e = y;
      while (e) {
        if (e & 1) result = Multiply{}(result, base);
        base = Multiply{}(base, base);
        e = static_cast<C>(e >> 1);
      }
      return result;
    } else {
      return std::pow(x, y);
    }
  }
};
struct Maximum {
  template <typename C> static constexpr bool ok = is_real<C>;
  template <typename C> C operator()(C x, C y) const {
    if constexpr (is_real_float<C>) {
      if (std::isnan(x)) return x;
    }
    return x > y ? x : y;
  }
};
struct Minimum {
  template <typename C> static constexpr bool ok = is_real<C>;
  template <typename C> C operator()(C x, C y) const {
    if constexpr (is_real_float<C>) {
      if (std::isnan(x)) return x;
    }
    return x < y ? x : y;
  }
};

#define TENSOR_COMPARE(Name, okexpr, expr)                                  \
  struct Name {                                                             \
    template <typename C> static constexpr bool ok = okexpr;                \
    template <typename C> bool operator()(C x, C y) const { return expr; }  \
  };
TENSOR_COMPARE(Equal, true, x == y)
TENSOR_COMPARE(NotEqual, true, x != y)
TENSOR_COMPARE(Less, is_real<C>, x < y)
TENSOR_COMPARE(LessEqual, is_real<C>, x <= y)
TENSOR_COMPARE(Greater, is_real<C>, x > y)
TENSOR_COMPARE(GreaterEqual, is_real<C>, x >= y)
TENSOR_COMPARE(LogicalAnd, true, (x != C(0)) && (y != C(0)))
TENSOR_COMPARE(LogicalOr, true, (x != C(0)) || (y != C(0)))
#undef TENSOR_COMPARE

struct BitwiseAnd {
  template <typename C> static constexpr bool ok = is_int<C> || is_bool<C>;
  template <typename C> C operator()(C x, C y) const { return static_cast<C>(x & y); }
};
struct BitwiseOr {
  template <typename C> static constexpr bool ok = is_int<C> || is_bool<C>;
  template <typename C> C operator()(C x, C y) const { return static_cast<C>(x | y); }
};
struct BitwiseXor {
  template <typename C> static constexpr bool ok = is_int<C> || is_bool<C>;
  template <typename C> C operator()(C x, C y) const { return static_cast<C>(x ^ y); }
};
struct LeftShift {
  template <typename C> static constexpr bool ok = is_int<C>;
  template <typename C> C operator()(C x, C y) const {
    // Shifting by the width or more (or a negative amount) gives 0 rather than undefined bits.
    if (y < 0 || static_cast<uint64_t>(y) >= sizeof(C) * 8) return 0;
    using U = std::make_unsigned_t<C>;
    return static_cast<C>(static_cast<U>(x) << y);
  }
};
struct RightShift {
  template <typename C> static constexpr bool ok = is_int<C>;
  template <typename C> C operator()(C x, C y) const {
    if (y < 0 || static_cast<uint64_t>(y) >= sizeof(C) * 8) return (x < 0) ? C(-1) : C(0);
    return static_cast<C>(x >> y);
  }
};
struct Arctan2 {
  template <typename C> static constexpr bool ok = is_real_float<C>;
  template <typename C> C operator()(C x, C y) const { return std::atan2(x, y); }
};
struct LogAddExp {
  template <typename C> static constexpr bool ok = is_real_float<C>;
  template <typename C> C operator()(C x, C y) const {
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<C>::quiet_NaN();
    C hi = std::max(x, y), lo = std::min(x, y);
    if (std::isinf(hi)) return hi;  // +inf, or both -inf
    return hi + std::log1p(std::exp(lo - hi));
  }
};

}  // namespace tensor::cpu::ops
