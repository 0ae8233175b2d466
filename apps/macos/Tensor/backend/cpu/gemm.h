#pragma once

// The matrix-product seam. Every product in the framework (matmul, addmm, convolutions, the
// quantized and attention kernels) ends in matmul<T>. gemms/cblas.cpp routes the float types:
// one row or column to our matrix-vector kernels (gemms/gemv_simd.cpp), float32 products of
// 12 to 159 rows to our kernel (gemms/gemm_simd.cpp), the rest to oneDNN/BLAS in tiles over
// the pool; integers go to a plain loop (gemms/simple.cpp).

#include <cstdint>
#include <functional>

#include "Tensor/Array.h"

namespace tensor::cpu {

/// out[M, N] = alpha · op(a) · op(b) + beta · out, row-major. op(a) is [M, K]: a is stored
/// [M, K] with row stride lda, or [K, M] with row stride lda when a_transposed (likewise b,
/// [K, N] or [N, K]). out has row stride ldc. When beta is 0, out is not read.
template <typename T>
void matmul(const T* a, const T* b, T* out, int64_t M, int64_t N, int64_t K, bool a_transposed,
            int64_t lda, bool b_transposed, int64_t ldb, int64_t ldc, float alpha, float beta);

/// Writes rows [n0, n1) of a [N, K] float32 matrix to dst, with row stride K.
using RowSource = std::function<void(int64_t n0, int64_t n1, float* dst)>;

/// out[M, N] = alpha · a · wᵀ + beta · out, with a [M, K] of row stride lda, out of row stride
/// ldc, and w [N, K] given only by `rows`, which is called for blocks of rows on the thread
/// that multiplies them (concurrently for different blocks). A half-precision or packed weight
/// is thus widened a cache-sized block at a time instead of whole into a float32 copy first.
void matmul_row_source(const float* a, int64_t M, int64_t K, int64_t lda, int64_t N,
                       const RowSource& rows, float* out, int64_t ldc, float alpha, float beta);

/// Batched, broadcasting product of arrays of one dtype. a is [..., M, K] and b [..., K, N]
/// (any strides, batch axes broadcast against out's); out is row-contiguous [batch..., M, N]
/// and, when beta is not 0, holds the addend. float16/bfloat16 are computed in float32 and
/// rounded once.
void matmul_into(const Array& a, const Array& b, Array& out, float alpha, float beta);

}  // namespace tensor::cpu
