#pragma once

#include <cstdint>

namespace tensor::cpu {

/// out[M, N] = alpha · op(a) · op(b) + beta · out in float32, with the layout conventions of
/// matmul<T> (gemm.h), split over the thread pool. For M of at least a few rows.
void gemm_f32(const float* a, const float* b, float* out, int64_t M, int64_t N, int64_t K,
              bool at, int64_t lda, bool bt, int64_t ldb, int64_t ldc, float alpha, float beta);

}  // namespace tensor::cpu
