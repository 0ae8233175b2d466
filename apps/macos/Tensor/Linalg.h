#pragma once

// Matrix products and the linear algebra the models call.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace tensor {

/// Numpy matmul: the last two axes are matrices and the leading axes broadcast. A 1-D first
/// operand is a row vector and a 1-D second operand a column vector; their axis is removed from
/// the result. Operands are promoted to a common type; float16/bfloat16 accumulate in float32
/// and are rounded once; integers wrap. bool and complex64 are refused.
Array matmul(const Array& a, const Array& b);

/// alpha · (a @ b) + beta · c, with c broadcast to the product's shape. The result type is the
/// common floating type of the three operands.
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f);

/// Einstein summation of one or two operands, as numpy's: "bhld,lrd->bhlr". Letters name axes;
/// letters absent from the output are summed; an axis of size 1 broadcasts against the same
/// letter of the other operand. Without "->" the output is the letters that occur once, in
/// alphabetical order. Lowered to sums, transposes, reshapes and one matmul; no ellipsis, and a
/// letter repeated within one operand (a diagonal) is refused.
Array einsum(const std::string& subscripts, const std::vector<Array>& operands);

/// The outer product of a and b flattened: [a.size, b.size].
Array outer(const Array& a, const Array& b);

/// The orthonormal Walsh-Hadamard transform along the last axis, whose size must be a power of
/// two: y = H·x · scale with H the Sylvester matrix (entry (i, j) is (-1)^popcount(i & j)) and
/// scale 1/√n unless given. Computed in float32; the result has x's floating type (float32 for
/// integers).
Array hadamard_transform(const Array& x, std::optional<float> scale = std::nullopt);

namespace linalg {

/// The 2-norm over `axes` (every axis when empty): sqrt(Σ |x|²), in x's floating type (float32
/// for integers), reduced axes kept as size 1 with keepdims.
Array norm(const Array& x, const std::vector<int>& axes = {}, bool keepdims = false);

/// Reduced QR of a float32 matrix stack [..., M, N]: Q [..., M, K] with orthonormal columns and
/// R [..., K, N] upper triangular, K = min(M, N), by Householder reflections with LAPACK's sign
/// choice (the diagonal of R is not made positive).
std::pair<Array, Array> qr(const Array& a);

}  // namespace linalg

}  // namespace tensor
