#pragma once

// The kernel seam of the element-wise and reduction families. Ops look kernels up here by op and
// input dtype; a null entry means the combination is unsupported and the op reports it. A faster
// kernel replaces the default for one (op, dtype) with set_*_kernel, at start-up, without touching
// any op. Kernels receive arrays whose layout the op has prepared (see each signature).

#include <cstdint>
#include <string_view>

#include "Tensor/Array.h"

namespace tensor::cpu {

enum class UnaryOp : uint8_t {
  Abs, Negative, Sign, Square, Floor, Ceil, Round, Exp, Expm1, Log, Log2, Log10, Log1p, Sqrt,
  Rsqrt, Reciprocal, Sin, Cos, Tan, Arcsin, Arccos, Arctan, Sinh, Cosh, Tanh, Arcsinh, Arccosh,
  Arctanh, Sigmoid, Erf, Erfinv, Softplus, LogicalNot, BitwiseInvert, IsNan, IsInf, IsPosInf,
  IsNegInf, Real, Imag, Conjugate,
  Count
};

enum class BinaryOp : uint8_t {
  Add, Subtract, Multiply, Divide, FloorDivide, Remainder, Power, Maximum, Minimum, Equal,
  NotEqual, Less, LessEqual, Greater, GreaterEqual, LogicalAnd, LogicalOr, BitwiseAnd, BitwiseOr,
  BitwiseXor, LeftShift, RightShift, Arctan2, LogAddExp,
  Count
};

enum class ReduceOp : uint8_t { Sum, Prod, Max, Min, All, Any, Count };

std::string_view op_name(UnaryOp op);
std::string_view op_name(BinaryOp op);
std::string_view op_name(ReduceOp op);

/// `out` is freshly allocated (row-contiguous) with the input's shape and the op's output dtype;
/// `in` may have any strides.
using UnaryKernel = void (*)(const Array& in, Array& out);
/// `a` and `b` have the common input dtype and `out`'s shape (broadcast views, stride 0 where
/// broadcast); `out` is freshly allocated, row-contiguous.
using BinaryKernel = void (*)(const Array& a, const Array& b, Array& out);
/// `in` is row-contiguous of shape [outer, inner]; out[i] reduces row i (out has `outer`
/// elements, row-contiguous).
using ReduceKernel = void (*)(const Array& in, Array& out, int64_t outer, int64_t inner);

UnaryKernel unary_kernel(UnaryOp op, Dtype in);
BinaryKernel binary_kernel(BinaryOp op, Dtype in);
ReduceKernel reduce_kernel(ReduceOp op, Dtype in);
void set_unary_kernel(UnaryOp op, Dtype in, UnaryKernel k);
void set_binary_kernel(BinaryOp op, Dtype in, BinaryKernel k);
void set_reduce_kernel(ReduceOp op, Dtype in, ReduceKernel k);

// Row kernels: `in` is row-contiguous [outer, inner] and each row is processed on its own.

/// uint32 index of the first maximum (or minimum) of each row.
void arg_reduce_rows(const Array& in, Array& out, int64_t outer, int64_t inner, bool is_max);
/// Softmax of each row into `out` (same shape, floating dtype of `in`).
void softmax_rows(const Array& in, Array& out, int64_t outer, int64_t inner, bool precise);
/// Sequential scan (sum) of each row, in `out`'s dtype which equals `in`'s.
void cumsum_rows(const Array& in, Array& out, int64_t outer, int64_t inner, bool reverse,
                 bool inclusive);
enum class SortKind { Sort, ArgSort, Partition, ArgPartition };
/// Stable ascending sort (or partition at kth) of each row, NaNs last. Arg kinds write uint32.
void sort_rows(const Array& in, Array& out, int64_t outer, int64_t inner, SortKind kind, int kth);

/// out = in with NaN, +inf and −inf replaced by the given values (already of in's type, read
/// back as double); complex parts are replaced one by one. `in` floating or complex64, any
/// strides; `out` freshly allocated like it.
void nan_to_num(const Array& in, Array& out, double nan, double posinf, double neginf);

/// Copies `src` into `dst` (same shape, any strides, `dst` writable), converting the dtype.
void copy_into(const Array& src, Array& dst);

}  // namespace tensor::cpu
