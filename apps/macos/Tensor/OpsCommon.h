#pragma once

// Helpers shared by the op sources (not part of the public API).

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::detail {

[[noreturn]] inline void fail(std::string_view op, const std::string& msg) {
  throw std::invalid_argument("[" + std::string(op) + "] " + msg);
}

inline int normalize_axis(int axis, int ndim, std::string_view op) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    fail(op, "Axis " + std::to_string(axis) + " is out of bounds for array with " +
                 std::to_string(ndim) + " dimensions.");
  }
  return a;
}

/// Sorted, de-duplicated (duplicates throw) non-negative axes.
std::vector<int> normalize_axes(const std::vector<int>& axes, int ndim, std::string_view op);

inline int64_t shape_size(const Shape& s) {
  int64_t n = 1;
  for (int d : s) n *= d;
  return n;
}

/// Result dtype of a binary op, honouring weak scalars (they take the other operand's dtype).
Dtype result_type(const Array& a, const Array& b);

/// `x` as it enters a binary op with `other`: a weak scalar is first cast to result_type(x,
/// other), so ops that then compute in float see the same value as every other op.
Array settle_weak(const Array& x, const Array& other);

}  // namespace tensor::detail
