#pragma once

// The bfloat16 product: both operands are read as bfloat16 and the sums kept in float32. One
// operand is copied, in pairs of k, into a panel of rows; the other is read where it lies, a pair
// of k at a time, so a linear layer's weight is streamed as it is stored, at half the bytes of a
// float32 one. On processors with the AVX-512 bfloat16 dot product each pair costs one
// instruction (gemm_bf16_dot.cpp); elsewhere the pairs are widened in registers
// (gemm_bf16_simd.cpp, every vector target).

#include <cstdint>

#include "Tensor/Half.h"

namespace tensor::cpu {

/// out[M, N] = alpha · op(a) · op(b) + beta · out, a and b bfloat16 bit patterns, with the
/// layout conventions of matmul<T> (gemm.h): op(a) is [M, K], stored [M, K] with row stride
/// lda, or [K, M] when `at`; likewise b. out is float32, or bfloat16 when `out_bf16` (each
/// element rounded once, from its float32 sum and addend). One of the operands must have unit
/// stride along k (a not transposed, or b transposed). Split over the thread pool.
void gemm_bf16(const uint16_t* a, const uint16_t* b, void* out, bool out_bf16, int64_t M, int64_t N,
               int64_t K, bool at, int64_t lda, bool bt, int64_t ldb, int64_t ldc, float alpha,
               float beta);

/// Whether gemm_bf16 uses the processor's bfloat16 dot product.
bool bf16_dot_in_use();

/// Lets tests run the widening kernels on a processor that has the dot product (false), or
/// restore the default (true, which uses it where the processor has it).
void allow_bf16_dot(bool allow);

namespace bf16_detail {

// The panel: pairs of k of op(x)[m, ·] as 32-bit words, pair p of row m at p·mp + m; rows past
// the last and the second half of a last odd pair are zero.

/// Where a tile's sums go: element (m, n) to p[m·rs + n·cs] as alpha · sum + beta · p[...],
/// float32 or rounded to bfloat16.
struct TileOut {
  void* p;
  bool bf16;
  int64_t rs, cs;
  float alpha, beta;
};

// The tile kernels: rows [m0, m1) of the panel times columns [n0, n1) of b, where b(k, n) =
// b[n·sn + k], K long, into `out`.
using TileFn = void (*)(const uint32_t* panel, int64_t mp, int64_t m0, int64_t m1,
                        const uint16_t* b, int64_t sn, int64_t n0, int64_t n1, int64_t K,
                        const TileOut& out);

/// The dot-product tile kernel, or nullptr where the processor has no bfloat16 dot product.
TileFn dot_tile();

/// The widening tile kernel for the best target Highway picks.
void widening_tile(const uint32_t* panel, int64_t mp, int64_t m0, int64_t m1, const uint16_t* b,
                   int64_t sn, int64_t n0, int64_t n1, int64_t K, const TileOut& out);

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

template <typename T>
inline void write_tile_typed(const float* buf, int64_t ldbuf, int64_t rows, int64_t cols,
                             const TileOut& o, int64_t m0, int64_t c0) {
  T* base = static_cast<T*>(o.p) + m0 * o.rs + c0 * o.cs;
  auto put = [&](T* dst, float s) {
    float v = o.alpha * s;
    if constexpr (sizeof(T) == 2) {
      if (o.beta != 0.0f) v += o.beta * tensor::detail::bfloat16_bits_to_float(*dst);
      *dst = tensor::detail::float_to_bfloat16_bits(v);
    } else {
      if (o.beta != 0.0f) v += o.beta * *dst;
      *dst = v;
    }
  };
  // Along whichever side of the output is contiguous.
  if (o.cs == 1) {
    for (int64_t r = 0; r < rows; ++r) {
      T* dst = base + r * o.rs;
      for (int64_t c = 0; c < cols; ++c) put(dst + c, buf[c * ldbuf + r]);
    }
  } else {
    for (int64_t c = 0; c < cols; ++c) {
      T* dst = base + c * o.cs;
      for (int64_t r = 0; r < rows; ++r) put(dst + r * o.rs, buf[c * ldbuf + r]);
    }
  }
}

/// Writes the sums of a tile, element (r, c) at buf[c·ldbuf + r], to rows m0 + r and columns
/// c0 + c of the output.
inline void write_tile(const float* buf, int64_t ldbuf, int64_t rows, int64_t cols,
                       const TileOut& o, int64_t m0, int64_t c0) {
  if (o.bf16) {
    write_tile_typed<uint16_t>(buf, ldbuf, rows, cols, o, m0, c0);
  } else {
    write_tile_typed<float>(buf, ldbuf, rows, cols, o, m0, c0);
  }
}

}  // namespace bf16_detail
}  // namespace tensor::cpu
