// The bfloat16 product's tile kernel for processors with the AVX-512 bfloat16 dot product
// (vdpbf16ps: each float32 lane adds the products of one pair of bfloat16s, twice the
// multiply-adds of a float32 instruction). Highway has no target for it, so the kernel is built
// for it alone and chosen at run time when the processor reports it.

#include "Tensor/backend/cpu/gemms/gemm_bf16.h"

#if defined(__x86_64__) && (defined(__clang__) || __GNUC__ >= 10)
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#define TENSOR_BF16_DOT 1
#define BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16,fma")))
#endif

namespace tensor::cpu::bf16_detail {

#ifdef TENSOR_BF16_DOT
namespace {

using bf16_detail::TileOut;

// 32 registers: 4 vectors of 16 rows × 6 columns of accumulators, 4 of the panel, 1 broadcast.
constexpr int kStripVectors = 4, kColumns = 6, kLanes = 16;

BF16_TARGET inline __m512 dot(__m512 acc, __m512i a, __m512i b) {
  return _mm512_dpbf16_ps(acc, reinterpret_cast<__m512bh>(a), reinterpret_cast<__m512bh>(b));
}

// buf[j·ldbuf + v·16 + lane] (+)= Σ over pairs q in [q0, q1) of the panel's pair q of the row
// times pair q of column n0 + j.
template <int MV, int NR>
BF16_TARGET __attribute__((noinline)) void strip_kernel(const uint32_t* panel, int64_t mp,
                                                        const uint16_t* b, int64_t sn, int64_t n0,
                                                        int64_t q0, int64_t q1, int64_t K,
                                                        float* buf, int64_t ldbuf,
                                                        bool accumulate) {
  __m512 acc[NR][MV];
  for (int j = 0; j < NR; ++j) {
    for (int v = 0; v < MV; ++v) {
      acc[j][v] = accumulate ? _mm512_loadu_ps(buf + j * ldbuf + v * kLanes) : _mm512_setzero_ps();
    }
  }
  const uint16_t* col[NR];
  for (int j = 0; j < NR; ++j) col[j] = b + (n0 + j) * sn;
  const int64_t whole = std::min(q1, K / 2);
  const uint32_t* p = panel + q0 * mp;
  int64_t q = q0;
  for (; q < whole; ++q, p += mp) {
    __m512i x[MV];
    for (int v = 0; v < MV; ++v) x[v] = _mm512_loadu_si512(p + v * kLanes);
    for (int j = 0; j < NR; ++j) {
      int32_t w;
      std::memcpy(&w, col[j] + 2 * q, 4);
      const __m512i wv = _mm512_set1_epi32(w);
      for (int v = 0; v < MV; ++v) acc[j][v] = dot(acc[j][v], x[v], wv);
    }
  }
  for (; q < q1; ++q, p += mp) {  // a last odd k
    __m512i x[MV];
    for (int v = 0; v < MV; ++v) x[v] = _mm512_loadu_si512(p + v * kLanes);
    for (int j = 0; j < NR; ++j) {
      const __m512i wv = _mm512_set1_epi32(static_cast<int32_t>(pair_at(col[j], q, K)));
      for (int v = 0; v < MV; ++v) acc[j][v] = dot(acc[j][v], x[v], wv);
    }
  }
  for (int j = 0; j < NR; ++j) {
    for (int v = 0; v < MV; ++v) _mm512_storeu_ps(buf + j * ldbuf + v * kLanes, acc[j][v]);
  }
}

template <int MV>
BF16_TARGET void strip(const uint32_t* panel, int64_t mp, const uint16_t* b, int64_t sn, int64_t n0,
                       int64_t n1, int64_t q0, int64_t q1, int64_t K, float* buf, int64_t ldbuf,
                       bool acc) {
  int64_t n = n0;
  for (; n + kColumns <= n1; n += kColumns) {
    strip_kernel<MV, kColumns>(panel, mp, b, sn, n, q0, q1, K, buf + (n - n0) * ldbuf, ldbuf, acc);
  }
  float* rest = buf + (n - n0) * ldbuf;
  switch (n1 - n) {
    case 1:
      strip_kernel<MV, 1>(panel, mp, b, sn, n, q0, q1, K, rest, ldbuf, acc);
      break;
    case 2:
      strip_kernel<MV, 2>(panel, mp, b, sn, n, q0, q1, K, rest, ldbuf, acc);
      break;
    case 3:
      strip_kernel<MV, 3>(panel, mp, b, sn, n, q0, q1, K, rest, ldbuf, acc);
      break;
    case 4:
      strip_kernel<MV, 4>(panel, mp, b, sn, n, q0, q1, K, rest, ldbuf, acc);
      break;
    case 5:
      strip_kernel<MV, 5>(panel, mp, b, sn, n, q0, q1, K, rest, ldbuf, acc);
      break;
    default:
      break;
  }
}

BF16_TARGET void dot_tile_kernel(const uint32_t* panel, int64_t mp, int64_t m0, int64_t m1,
                                 const uint16_t* b, int64_t sn, int64_t n0, int64_t n1, int64_t K,
                                 const TileOut& out) {
  constexpr int64_t strip_rows = kStripVectors * kLanes;
  const int64_t pairs = (K + 1) / 2;
  constexpr int64_t ldbuf = strip_rows;
  alignas(64) float buf[kColumnBlock * strip_rows];
  for (int64_t s0 = m0; s0 < m1; s0 += strip_rows) {
    const int64_t rows = std::min(strip_rows, m1 - s0);
    const int64_t vectors = (rows + kLanes - 1) / kLanes;
    for (int64_t c0 = n0; c0 < n1; c0 += kColumnBlock) {
      const int64_t c1 = std::min(n1, c0 + kColumnBlock);
      for (int64_t q0 = 0; q0 < pairs; q0 += kDepthPairs) {
        const int64_t q1 = std::min(pairs, q0 + kDepthPairs);
        const uint32_t* p = panel + s0;
        const bool acc = q0 > 0;
        switch (vectors) {
          case 1:
            strip<1>(p, mp, b, sn, c0, c1, q0, q1, K, buf, ldbuf, acc);
            break;
          case 2:
            strip<2>(p, mp, b, sn, c0, c1, q0, q1, K, buf, ldbuf, acc);
            break;
          case 3:
            strip<3>(p, mp, b, sn, c0, c1, q0, q1, K, buf, ldbuf, acc);
            break;
          default:
            strip<4>(p, mp, b, sn, c0, c1, q0, q1, K, buf, ldbuf, acc);
            break;
        }
      }
      bf16_detail::write_tile(buf, ldbuf, rows, c1 - c0, out, s0, c0);
    }
  }
}

}  // namespace

TileFn dot_tile() {
  static const bool has = __builtin_cpu_supports("avx512bf16") != 0;
  return has ? &dot_tile_kernel : nullptr;
}

#else

TileFn dot_tile() {
  return nullptr;
}

#endif

}  // namespace tensor::cpu::bf16_detail
