#pragma once

// Element types and the promotion rules between them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tensor {

/// Element type of an array. The order is part of the kernel tables (see backend/cpu/Kernels.h).
enum class Dtype : uint8_t {
  Bool,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float16,
  BFloat16,
  Float32,
  Float64,
  Complex64,
};
inline constexpr int kDtypeCount = 14;

inline constexpr Dtype bool_ = Dtype::Bool;
inline constexpr Dtype uint8 = Dtype::UInt8;
inline constexpr Dtype uint16 = Dtype::UInt16;
inline constexpr Dtype uint32 = Dtype::UInt32;
inline constexpr Dtype uint64 = Dtype::UInt64;
inline constexpr Dtype int8 = Dtype::Int8;
inline constexpr Dtype int16 = Dtype::Int16;
inline constexpr Dtype int32 = Dtype::Int32;
inline constexpr Dtype int64 = Dtype::Int64;
inline constexpr Dtype float16 = Dtype::Float16;
inline constexpr Dtype bfloat16 = Dtype::BFloat16;
inline constexpr Dtype float32 = Dtype::Float32;
inline constexpr Dtype float64 = Dtype::Float64;
inline constexpr Dtype complex64 = Dtype::Complex64;

enum class DtypeKind : uint8_t { Bool, Unsigned, Signed, Floating, Complex };

/// Bytes per element.
size_t size_of(Dtype t);
/// Lower-case name as numpy spells it: "bool", "uint8", ..., "bfloat16", "complex64".
std::string_view dtype_name(Dtype t);
DtypeKind kind(Dtype t);

inline bool is_floating(Dtype t) { return kind(t) == DtypeKind::Floating; }
inline bool is_complex(Dtype t) { return t == Dtype::Complex64; }
/// True for bool and every integer type.
inline bool is_integral(Dtype t) {
  auto k = kind(t);
  return k == DtypeKind::Bool || k == DtypeKind::Unsigned || k == DtypeKind::Signed;
}
/// True for floating and complex types (those with an inexact value).
inline bool is_inexact(Dtype t) { return is_floating(t) || is_complex(t); }

/// The largest finite value of a floating type (numpy's finfo(t).max): 65504 for float16,
/// (2 − 2^-7)·2^127 for bfloat16; for complex64 that of its float32 parts. Throws for other
/// types.
double finfo_max(Dtype t);

/// The common type of two operands (symmetric; u64 with a signed type gives float32).
Dtype promote_types(Dtype a, Dtype b);
/// float32 for a non-floating type, otherwise the type itself (complex stays complex).
Dtype at_least_float(Dtype t);

}  // namespace tensor
