#pragma once

// Matrix products.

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

}  // namespace tensor
