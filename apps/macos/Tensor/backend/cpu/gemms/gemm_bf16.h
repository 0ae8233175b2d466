#pragma once

// The bfloat16 product: both operands are read as bfloat16 and the sums kept in float32. One
// operand is copied, in pairs of k, into a panel of rows; the other is read where it lies, a pair
// of k at a time, so a linear layer's weight is streamed as it is stored, at half the bytes of a
// float32 one. On processors with the AVX-512 bfloat16 dot product each pair costs one
// instruction (gemm_bf16_dot.cpp); elsewhere the pairs are widened in registers
// (gemm_bf16_simd.cpp, every vector target).

#include <cstdint>

namespace tensor::cpu {

/// out[M, N] (float32) = alpha · op(a) · op(b) + beta · out, a and b bfloat16 bit patterns, with
/// the layout conventions of matmul<T> (gemm.h): op(a) is [M, K], stored [M, K] with row
/// stride lda, or [K, M] when `at`; likewise b. One of the operands must have unit stride
/// along k (a not transposed, or b transposed). Split over the thread pool.
void gemm_bf16(const uint16_t* a, const uint16_t* b, float* out, int64_t M, int64_t N, int64_t K,
               bool at, int64_t lda, bool bt, int64_t ldb, int64_t ldc, float alpha, float beta);

/// Whether gemm_bf16 uses the processor's bfloat16 dot product.
bool bf16_dot_in_use();

/// Lets tests run the widening kernels on a processor that has the dot product (false), or
/// restore the default (true, which uses it where the processor has it).
void allow_bf16_dot(bool allow);

namespace bf16_detail {

// The panel: pairs of k of op(x)[m, ·] as 32-bit words, pair p of row m at p·mp + m; rows past
// the last and the second half of a last odd pair are zero.
// The tile kernels: rows [m0, m1) of the panel times columns [n0, n1) of b, where b(k, n) =
// b[n·sn + k], K long; element (m, n) of the result goes to out[m·rs + n·cs].
using TileFn = void (*)(const uint32_t* panel, int64_t mp, int64_t m0, int64_t m1,
                        const uint16_t* b, int64_t sn, int64_t n0, int64_t n1, int64_t K,
                        float* out, int64_t rs, int64_t cs, float alpha, float beta);

/// The dot-product tile kernel, or nullptr where the processor has no bfloat16 dot product.
TileFn dot_tile();

/// The widening tile kernel for the best target Highway picks.
void widening_tile(const uint32_t* panel, int64_t mp, int64_t m0, int64_t m1, const uint16_t* b,
                   int64_t sn, int64_t n0, int64_t n1, int64_t K, float* out, int64_t rs,
                   int64_t cs, float alpha, float beta);

// Panel rows are padded to this many; tiles handed to the pool are kTileRows rows.
inline constexpr int64_t kRowAlign = 16;
inline constexpr int64_t kTileRows = 64;
// Output columns gathered in a tile's buffer before they are written to `out`.
inline constexpr int64_t kColumnBlock = 128;
// Pairs of k per pass over a column block: a strip's piece of the panel (64 rows) is 32 KiB.
inline constexpr int64_t kDepthPairs = 128;

/// Pair p of column n of b (b(k, n) = b[n·sn + k]), the second half zero past K.
inline uint32_t pair_at(const uint16_t* col, int64_t p, int64_t K) {
  const int64_t k = 2 * p;
  const uint32_t lo = col[k];
  const uint32_t hi = k + 1 < K ? col[k + 1] : 0u;
  return lo | (hi << 16);
}

}  // namespace bf16_detail
}  // namespace tensor::cpu
