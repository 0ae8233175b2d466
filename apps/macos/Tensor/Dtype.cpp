#include "Tensor/Dtype.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace tensor {

namespace {

struct DtypeInfo {
  std::string_view name;
  size_t size;
  DtypeKind kind;
};

constexpr DtypeInfo kInfo[kDtypeCount] = {
    {"bool", 1, DtypeKind::Bool},          {"uint8", 1, DtypeKind::Unsigned},
    {"uint16", 2, DtypeKind::Unsigned},    {"uint32", 4, DtypeKind::Unsigned},
    {"uint64", 8, DtypeKind::Unsigned},    {"int8", 1, DtypeKind::Signed},
    {"int16", 2, DtypeKind::Signed},       {"int32", 4, DtypeKind::Signed},
    {"int64", 8, DtypeKind::Signed},       {"float16", 2, DtypeKind::Floating},
    {"bfloat16", 2, DtypeKind::Floating},  {"float32", 4, DtypeKind::Floating},
    {"float64", 8, DtypeKind::Floating},   {"complex64", 8, DtypeKind::Complex},
};

Dtype signed_of_size(size_t bytes) {
  switch (bytes) {
    case 1: return Dtype::Int8;
    case 2: return Dtype::Int16;
    case 4: return Dtype::Int32;
    default: return Dtype::Int64;
  }
}

}  // namespace

size_t size_of(Dtype t) { return kInfo[static_cast<int>(t)].size; }
std::string_view dtype_name(Dtype t) { return kInfo[static_cast<int>(t)].name; }
DtypeKind kind(Dtype t) { return kInfo[static_cast<int>(t)].kind; }

Dtype promote_types(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == Dtype::Complex64 || b == Dtype::Complex64) return Dtype::Complex64;
  DtypeKind ka = kind(a), kb = kind(b);
  if (ka == DtypeKind::Bool) return b;
  if (kb == DtypeKind::Bool) return a;
  if (ka == DtypeKind::Floating || kb == DtypeKind::Floating) {
    if (ka != DtypeKind::Floating) return b;
    if (kb != DtypeKind::Floating) return a;
    if (a == Dtype::Float64 || b == Dtype::Float64) return Dtype::Float64;
    if (a == Dtype::Float32 || b == Dtype::Float32) return Dtype::Float32;
    return Dtype::Float32;  // float16 with bfloat16
  }
  if (ka == kb) return size_of(a) >= size_of(b) ? a : b;
  Dtype u = ka == DtypeKind::Unsigned ? a : b;
  Dtype s = ka == DtypeKind::Unsigned ? b : a;
  if (u == Dtype::UInt64) return Dtype::Float32;
  return signed_of_size(std::max(2 * size_of(u), size_of(s)));
}

Dtype at_least_float(Dtype t) { return is_inexact(t) ? t : Dtype::Float32; }

double finfo_max(Dtype t) {
  switch (t) {
    case Dtype::Float16:
      return 65504.0;
    case Dtype::BFloat16:
      return 3.3895313892515355e38;
    case Dtype::Float32:
    case Dtype::Complex64:
      return std::numeric_limits<float>::max();
    case Dtype::Float64:
      return std::numeric_limits<double>::max();
    default:
      throw std::invalid_argument("[finfo] " + std::string(dtype_name(t)) +
                                  " is not a floating type.");
  }
}

}  // namespace tensor
