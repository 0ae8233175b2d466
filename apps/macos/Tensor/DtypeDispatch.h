#pragma once

// The one place where dtypes map to C++ element types. Kernels call
//   dispatch_all_types(dtype, [&](auto tag) { using T = typename decltype(tag)::type; ... });
// An unsupported dtype throws std::invalid_argument naming the op.

#include <stdexcept>
#include <string>
#include <string_view>

#include "Tensor/Array.h"

namespace tensor {

template <typename T>
struct TypeTag {
  using type = T;
};

namespace detail {
[[noreturn]] inline void unsupported_dtype(std::string_view op, Dtype t) {
  throw std::invalid_argument("[" + std::string(op) + "] Not supported for " +
                              std::string(dtype_name(t)) + ".");
}
}  // namespace detail

/// Calls f(TypeTag<T>{}) with the C++ type of `t`.
template <typename F>
decltype(auto) dispatch_all_types(Dtype t, F&& f) {
  switch (t) {
    case Dtype::Bool: return f(TypeTag<bool>{});
    case Dtype::UInt8: return f(TypeTag<uint8_t>{});
    case Dtype::UInt16: return f(TypeTag<uint16_t>{});
    case Dtype::UInt32: return f(TypeTag<uint32_t>{});
    case Dtype::UInt64: return f(TypeTag<uint64_t>{});
    case Dtype::Int8: return f(TypeTag<int8_t>{});
    case Dtype::Int16: return f(TypeTag<int16_t>{});
    case Dtype::Int32: return f(TypeTag<int32_t>{});
    case Dtype::Int64: return f(TypeTag<int64_t>{});
    case Dtype::Float16: return f(TypeTag<float16_t>{});
    case Dtype::BFloat16: return f(TypeTag<bfloat16_t>{});
    case Dtype::Float32: return f(TypeTag<float>{});
    case Dtype::Float64: return f(TypeTag<double>{});
    case Dtype::Complex64: return f(TypeTag<complex64_t>{});
  }
  detail::unsupported_dtype("dispatch", t);
}

/// Every type except complex64; `op` names the caller in the error.
template <typename F>
decltype(auto) dispatch_real_types(Dtype t, std::string_view op, F&& f) {
  if (t == Dtype::Complex64) detail::unsupported_dtype(op, t);
  return dispatch_all_types(t, [&](auto tag) -> decltype(auto) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, complex64_t>) {
      return f(TypeTag<float>{});  // unreachable
    } else {
      return f(tag);
    }
  });
}

/// float16, bfloat16, float32, float64.
template <typename F>
decltype(auto) dispatch_float_types(Dtype t, std::string_view op, F&& f) {
  switch (t) {
    case Dtype::Float16: return f(TypeTag<float16_t>{});
    case Dtype::BFloat16: return f(TypeTag<bfloat16_t>{});
    case Dtype::Float32: return f(TypeTag<float>{});
    case Dtype::Float64: return f(TypeTag<double>{});
    default: detail::unsupported_dtype(op, t);
  }
}

/// bool and the integer types.
template <typename F>
decltype(auto) dispatch_int_types(Dtype t, std::string_view op, F&& f) {
  switch (t) {
    case Dtype::Bool: return f(TypeTag<bool>{});
    case Dtype::UInt8: return f(TypeTag<uint8_t>{});
    case Dtype::UInt16: return f(TypeTag<uint16_t>{});
    case Dtype::UInt32: return f(TypeTag<uint32_t>{});
    case Dtype::UInt64: return f(TypeTag<uint64_t>{});
    case Dtype::Int8: return f(TypeTag<int8_t>{});
    case Dtype::Int16: return f(TypeTag<int16_t>{});
    case Dtype::Int32: return f(TypeTag<int32_t>{});
    case Dtype::Int64: return f(TypeTag<int64_t>{});
    default: detail::unsupported_dtype(op, t);
  }
}

/// The type an element is computed in: float for the half types, itself otherwise.
template <typename T>
using compute_type_t = std::conditional_t<is_half_v<T>, float, T>;

/// Converts between any two element types: C casts, float -> bool is x != 0, complex -> real
/// keeps the real part.
template <typename To, typename From>
inline To convert(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_same_v<From, complex64_t>) {
    if constexpr (std::is_same_v<To, bool>) return v != complex64_t(0.0f, 0.0f);
    else return convert<To>(v.real());
  } else if constexpr (std::is_same_v<To, complex64_t>) {
    return complex64_t(static_cast<float>(compute_type_t<From>(v)), 0.0f);
  } else if constexpr (std::is_same_v<To, bool>) {
    return static_cast<compute_type_t<From>>(v) != compute_type_t<From>(0);
  } else if constexpr (is_half_v<To>) {
    if constexpr (is_half_v<From>) return To(static_cast<float>(v));
    else return To(v);  // rounds once from double and integers
  } else if constexpr (is_half_v<From>) {
    return convert<To>(static_cast<float>(v));
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    // Truncates toward zero. NaN and out-of-range values get what x86 gives (the wrapped 64-bit
    // result, or INT64_MIN), so the conversion is defined on every input.
    if constexpr (std::is_same_v<To, uint64_t>) {
      if (v >= From(0) && v < From(18446744073709551616.0)) return static_cast<uint64_t>(v);
    }
    if (v > From(-9223372036854775808.0) && v < From(9223372036854775808.0))
      return static_cast<To>(static_cast<int64_t>(v));
    return static_cast<To>(INT64_MIN);
  } else {
    return static_cast<To>(v);
  }
}

}  // namespace tensor
