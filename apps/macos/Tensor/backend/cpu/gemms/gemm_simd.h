#pragma once

#include <cstdint>

#include "Tensor/backend/cpu/gemm.h"

namespace tensor::cpu {

/// out[M, N] = alpha · op(a) · op(b) + beta · out in float32, with the layout conventions of
/// matmul<T> (gemm.h), split over the thread pool. For M of at least a few rows.
void gemm_f32(const float* a, const float* b, float* out, int64_t M, int64_t N, int64_t K,
              bool at, int64_t lda, bool bt, int64_t ldb, int64_t ldc, float alpha, float beta);

/// matmul_row_source (gemm.h) with our kernel, a packed once, w widened `nb` rows at a time.
void gemm_f32_row_source(const float* a, int64_t M, int64_t K, int64_t lda, int64_t N, int64_t nb,
                         const RowSource& rows, float* out, int64_t ldc, float alpha, float beta);

}  // namespace tensor::cpu
