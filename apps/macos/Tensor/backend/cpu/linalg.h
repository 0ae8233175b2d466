#pragma once

// Kernels of the decompositions and transforms in Tensor/Linalg.h.

#include <cstdint>

namespace tensor::cpu {

/// In place over `rows` contiguous rows of n (a power of two) floats: y = H·x · scale.
void hadamard_rows(float* x, int64_t rows, int64_t n, float scale);

/// Reduced Householder QR of one row-major M×N matrix: q [M, K], r [K, N], K = min(M, N).
void householder_qr(const float* a, int64_t M, int64_t N, float* q, float* r);

}  // namespace tensor::cpu
