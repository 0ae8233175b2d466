// Our float32 product for matrices of at least a few rows, compiled for every x86 target
// Highway knows and picked at run time. op(a) is copied once, transposed, into a panel whose
// columns of k are contiguous runs of rows; the kernel then keeps a strip of rows × a few
// output columns in registers over the whole of K, loading vectors of a's panel and
// broadcasting b's elements where they lie (a linear layer's weight is read row by row, with
// no packing). Outputs are gathered per block in a small buffer and written row by row.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/gemms/gemm_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/gemms/gemm_simd.h"

#ifndef TENSOR_GEMM_SIMD_ONCE
#define TENSOR_GEMM_SIMD_ONCE
namespace tensor::cpu::gemm_detail {

// Rows of the panel are padded to this many (a multiple of every target's strip of rows).
inline constexpr int64_t kRowAlign = 16;
// Output columns gathered in the buffer before they are written to `out`.
inline constexpr int64_t kColumnBlock = 128;
// Steps of k per pass over a column block: the panel's piece of a strip (64 rows) is 32 KiB
// and stays in the first-level cache while every column of the block reads it.
inline constexpr int64_t kDepthBlock = 128;
// Tiles of the output handed to the pool are this many rows (a multiple of every strip).
inline constexpr int64_t kTileRows = 64;

struct Operand {
  const float* p;
  int64_t sn, sk;  // element (k, n) at p[n·sn + k·sk]
};

}  // namespace tensor::cpu::gemm_detail
#endif

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using gemm_detail::kColumnBlock;
using gemm_detail::kDepthBlock;
using gemm_detail::Operand;

#if HWY_TARGET <= HWY_AVX3
// 32 registers: 4 vectors of rows × 6 columns of accumulators, 4 of the panel, 1 broadcast.
constexpr int kStripVectors = 4, kColumns = 6;
#else
// 16 registers: 2 × 4 accumulators.
constexpr int kStripVectors = 2, kColumns = 4;
#endif

// acc[j][v] = Σ_k panel[k·mp + v·L + lane] · b(k, n0 + j), stored to buf[j·ldbuf + v·L ...],
// added to what buf holds when `accumulate`.
template <int MV, int NR, bool kUnitK>
HWY_NOINLINE void strip_kernel(const float* panel, int64_t mp, const Operand& b, int64_t n0,
                               int64_t K, float* buf, int64_t ldbuf, bool accumulate) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  hn::Vec<decltype(d)> acc[NR][MV];
  for (int j = 0; j < NR; ++j) {
    for (int v = 0; v < MV; ++v) {
      acc[j][v] = accumulate ? hn::LoadU(d, buf + j * ldbuf + v * L) : hn::Zero(d);
    }
  }
  if constexpr (kUnitK) {
    // b(k, n) = p[n·sn + k]: one stream per column, each read in order.
    const float* bp[NR];
    for (int j = 0; j < NR; ++j) bp[j] = b.p + (n0 + j) * b.sn;
    for (int64_t k = 0; k < K; ++k) {
      hn::Vec<decltype(d)> x[MV];
      for (int v = 0; v < MV; ++v) x[v] = hn::LoadU(d, panel + k * mp + v * L);
      for (int j = 0; j < NR; ++j) {
        const auto w = hn::Set(d, bp[j][k]);
        for (int v = 0; v < MV; ++v) acc[j][v] = hn::MulAdd(x[v], w, acc[j][v]);
      }
    }
  } else {
    const float* bp = b.p + n0 * b.sn;
    for (int64_t k = 0; k < K; ++k, bp += b.sk) {
      hn::Vec<decltype(d)> x[MV];
      for (int v = 0; v < MV; ++v) x[v] = hn::LoadU(d, panel + k * mp + v * L);
      for (int j = 0; j < NR; ++j) {
        const auto w = hn::Set(d, bp[j * b.sn]);
        for (int v = 0; v < MV; ++v) acc[j][v] = hn::MulAdd(x[v], w, acc[j][v]);
      }
    }
  }
  for (int j = 0; j < NR; ++j) {
    for (int v = 0; v < MV; ++v) hn::StoreU(acc[j][v], d, buf + j * ldbuf + v * L);
  }
}

template <int MV, int NR>
void strip_columns(const float* panel, int64_t mp, const Operand& b, int64_t n0, int64_t K,
                   float* buf, int64_t ldbuf, bool accumulate) {
  if (b.sk == 1) {
    strip_kernel<MV, NR, true>(panel, mp, b, n0, K, buf, ldbuf, accumulate);
  } else {
    strip_kernel<MV, NR, false>(panel, mp, b, n0, K, buf, ldbuf, accumulate);
  }
}

// The columns [n0, n1) of one strip of MV vectors of rows, kColumns at a time plus the rest.
template <int MV>
void strip(const float* panel, int64_t mp, const Operand& b, int64_t n0, int64_t n1, int64_t K,
           float* buf, int64_t ldbuf, bool acc) {
  int64_t n = n0;
  for (; n + kColumns <= n1; n += kColumns) {
    strip_columns<MV, kColumns>(panel, mp, b, n, K, buf + (n - n0) * ldbuf, ldbuf, acc);
  }
  float* rest = buf + (n - n0) * ldbuf;
  switch (n1 - n) {
    case 0: break;
    case 1: strip_columns<MV, 1>(panel, mp, b, n, K, rest, ldbuf, acc); break;
    case 2: strip_columns<MV, 2>(panel, mp, b, n, K, rest, ldbuf, acc); break;
    case 3: strip_columns<MV, 3>(panel, mp, b, n, K, rest, ldbuf, acc); break;
#if HWY_TARGET <= HWY_AVX3
    case 4: strip_columns<MV, 4>(panel, mp, b, n, K, rest, ldbuf, acc); break;
    case 5: strip_columns<MV, 5>(panel, mp, b, n, K, rest, ldbuf, acc); break;
#endif
    default: break;
  }
}

void GemmTile(const float* panel, int64_t mp, int64_t m0, int64_t m1, const float* bp,
              int64_t sn, int64_t sk, int64_t n0, int64_t n1, int64_t K, float* out,
              int64_t ldc, float alpha, float beta) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const int64_t strip_rows = kStripVectors * L;
  const Operand b{bp, sn, sk};
  // Rows of the strip are contiguous in the buffer, one run per output column.
  const int64_t ldbuf = strip_rows;
  HWY_ALIGN float buf[kColumnBlock * kStripVectors * 16];  // 32 KiB with AVX-512
  for (int64_t s0 = m0; s0 < m1; s0 += strip_rows) {
    const int64_t rows = std::min(strip_rows, m1 - s0);
    const int64_t vectors = (rows + L - 1) / L;
    for (int64_t c0 = n0; c0 < n1; c0 += kColumnBlock) {
      const int64_t c1 = std::min(n1, c0 + kColumnBlock);
      for (int64_t k0 = 0; k0 < K; k0 += kDepthBlock) {
        const int64_t kk = std::min(kDepthBlock, K - k0);
        const float* p = panel + k0 * mp + s0;
        const Operand bk{b.p + k0 * b.sk, b.sn, b.sk};
        const bool acc = k0 > 0;
        switch (vectors) {
          case 1: strip<1>(p, mp, bk, c0, c1, kk, buf, ldbuf, acc); break;
          case 2: strip<2>(p, mp, bk, c0, c1, kk, buf, ldbuf, acc); break;
#if HWY_TARGET <= HWY_AVX3
          case 3: strip<3>(p, mp, bk, c0, c1, kk, buf, ldbuf, acc); break;
          case 4: strip<4>(p, mp, bk, c0, c1, kk, buf, ldbuf, acc); break;
#endif
          default: break;
        }
      }
      for (int64_t r = 0; r < rows; ++r) {
        float* o = out + (s0 + r) * ldc;
        const float* src = buf + r;
        if (beta == 0.0f) {
          for (int64_t c = c0; c < c1; ++c) o[c] = alpha * src[(c - c0) * ldbuf];
        } else {
          for (int64_t c = c0; c < c1; ++c) o[c] = alpha * src[(c - c0) * ldbuf] + beta * o[c];
        }
      }
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(GemmTile);

namespace {

// The panel's buffer, kept per calling thread between products: a fresh one of a few hundred
// KiB comes from mmap and costs page faults on every call.
class Panel {
 public:
  static constexpr size_t kKeep = size_t{16} << 20;
  ~Panel() { std::free(p_); }
  float* get(size_t floats) {
    const size_t bytes = (floats * sizeof(float) + 63) / 64 * 64;
    if (bytes > capacity_) {
      std::free(p_);
      p_ = nullptr;
      capacity_ = 0;
      p_ = static_cast<float*>(std::aligned_alloc(64, std::max<size_t>(bytes, 64)));
      if (!p_) throw std::bad_alloc();
      capacity_ = bytes;
    }
    return p_;
  }
  // A buffer larger than kKeep is not held on to.
  void trim() {
    if (capacity_ > kKeep) {
      std::free(p_);
      p_ = nullptr;
      capacity_ = 0;
    }
  }

 private:
  float* p_ = nullptr;
  size_t capacity_ = 0;
};

thread_local Panel t_panel;

struct TrimOnExit {
  ~TrimOnExit() { t_panel.trim(); }
};

// panel[k·mp + m] = op(a)[m, k]; the padding rows are zero so that whole vectors can be read.
// The panel is the calling thread's buffer.
float* pack_panel(const float* a, int64_t M, int64_t K, bool at, int64_t lda, int64_t mp,
                  bool serial) {
  float* pp = t_panel.get(static_cast<size_t>(mp * K));
  constexpr int64_t kb = 16;
  auto pack = [&](int64_t b0, int64_t b1) {
    for (int64_t k0 = b0 * kb; k0 < std::min(K, b1 * kb); k0 += kb) {
      const int64_t k1 = std::min(K, k0 + kb);
      if (at) {  // op(a)[m, k] = a[k·lda + m]: rows of the panel are rows of a
        for (int64_t k = k0; k < k1; ++k) {
          std::copy(a + k * lda, a + k * lda + M, pp + k * mp);
        }
      } else {
        for (int64_t m = 0; m < M; ++m) {
          const float* src = a + m * lda;
          for (int64_t k = k0; k < k1; ++k) pp[k * mp + m] = src[k];
        }
      }
      for (int64_t k = k0; k < k1; ++k) std::fill(pp + k * mp + M, pp + (k + 1) * mp, 0.0f);
    }
  };
  const int64_t blocks = (K + kb - 1) / kb;
  if (serial) {
    pack(0, blocks);
  } else {
    parallel_for(blocks, pack, std::max<int64_t>(1, 8192 / (mp * kb)));
  }
  return pp;
}

}  // namespace

void gemm_f32(const float* a, const float* b, float* out, int64_t M, int64_t N, int64_t K,
              bool at, int64_t lda, bool bt, int64_t ldb, int64_t ldc, float alpha, float beta) {
  using gemm_detail::kRowAlign;
  using gemm_detail::kTileRows;
  if (K == 0) {
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t n = 0; n < N; ++n) {
        float& o = out[m * ldc + n];
        o = beta == 0.0f ? 0.0f : beta * o;
      }
    }
    return;
  }
  const int64_t mp = (M + kRowAlign - 1) / kRowAlign * kRowAlign;
  TrimOnExit trim;
  // Small products run on the calling thread.
  const bool serial = M * N * K < (int64_t{1} << 18);
  float* pp = pack_panel(a, M, K, at, lda, mp, serial);
  auto maybe_parallel = [serial](int64_t n, auto&& f, int64_t grain) {
    if (serial) {
      f(int64_t{0}, n);
    } else {
      parallel_for(n, f, grain);
    }
  };

  // b(k, n): op(b) is [K, N], stored [N, K] when bt.
  const int64_t sn = bt ? ldb : 1, sk = bt ? 1 : ldb;
  // Tiles of 64 rows × a column block; a few per thread so that a thread the system holds back
  // delays only a small share.
  const int threads = thread_count();
  const int64_t row_tiles = (M + kTileRows - 1) / kTileRows;
  int64_t nb = N;
  while (row_tiles * ((N + nb - 1) / nb) < 2 * threads && nb >= 2 * 48) nb = (nb + 1) / 2;
  const int64_t col_tiles = (N + nb - 1) / nb;
  maybe_parallel(
      row_tiles * col_tiles,
      [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t m0 = (t / col_tiles) * kTileRows, n0 = (t % col_tiles) * nb;
          HWY_DYNAMIC_DISPATCH(GemmTile)(pp, mp, m0, std::min(M, m0 + kTileRows), b, sn, sk, n0,
                                         std::min(N, n0 + nb), K, out, ldc, alpha, beta);
        }
      },
      1);
}

void gemm_f32_row_source(const float* a, int64_t M, int64_t K, int64_t lda, int64_t N, int64_t nb,
                         const RowSource& rows, float* out, int64_t ldc, float alpha, float beta) {
  using gemm_detail::kRowAlign;
  using gemm_detail::kTileRows;
  const int64_t mp = (M + kRowAlign - 1) / kRowAlign * kRowAlign;
  TrimOnExit trim;
  const float* pp = pack_panel(a, M, K, false, lda, mp, false);
  // Each task widens one block of w's rows into its own buffer, which stays in the second-level
  // cache while every tile of rows of a passes over it.
  parallel_runs((N + nb - 1) / nb, 1, [&](int64_t t0, int64_t t1) {
    thread_local Panel t_rows;
    float* w = t_rows.get(static_cast<size_t>(nb * K));
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t n0 = t * nb, n = std::min(nb, N - n0);
      rows(n0, n0 + n, w);
      for (int64_t m0 = 0; m0 < M; m0 += kTileRows) {
        HWY_DYNAMIC_DISPATCH(GemmTile)
        (pp, mp, m0, std::min(M, m0 + kTileRows), w, K, 1, 0, n, K, out + n0, ldc, alpha, beta);
      }
    }
  });
}

}  // namespace tensor::cpu
#endif
