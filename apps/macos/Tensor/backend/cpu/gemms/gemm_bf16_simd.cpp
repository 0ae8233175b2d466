// The bfloat16 product's widening tile kernel, compiled for every x86 target Highway knows and
// picked at run time, and the driver that packs the panel and hands tiles to the pool. A
// bfloat16 is the top half of a float32, so a pair of them in a 32-bit word widens with one
// shift (the even one) and one mask (the odd one).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/gemms/gemm_bf16_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/gemms/gemm_bf16.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using bf16_detail::kColumnBlock;
using bf16_detail::kDepthPairs;
using bf16_detail::TileOut;

#if HWY_TARGET <= HWY_AVX3
// 32 registers: 4 × 4 accumulators, 8 widened halves of the panel, 2 of the broadcast pair.
constexpr int kStripVectors = 4, kColumns = 4;
#else
// 16 registers: 2 × 4 accumulators, 4 halves of the panel, 2 of the pair.
constexpr int kStripVectors = 2, kColumns = 4;
#endif

// buf[j·ldbuf + v·L + lane] (+)= Σ over pairs q in [q0, q1) of the panel's pair q of the row
// times pair q of column n0 + j.
template <int MV, int NR>
HWY_NOINLINE void strip_kernel(const uint32_t* panel, int64_t mp, const uint16_t* b, int64_t sn,
                               int64_t n0, int64_t q0, int64_t q1, int64_t K, float* buf,
                               int64_t ldbuf, bool accumulate) {
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const auto high = hn::Set(du, 0xFFFF0000u);
  hn::Vec<decltype(df)> acc[NR][MV];
  for (int j = 0; j < NR; ++j) {
    for (int v = 0; v < MV; ++v) {
      acc[j][v] = accumulate ? hn::LoadU(df, buf + j * ldbuf + v * L) : hn::Zero(df);
    }
  }
  const uint16_t* col[NR];
  for (int j = 0; j < NR; ++j) col[j] = b + (n0 + j) * sn;
  auto step = [&](int64_t q, const uint32_t* pairs) HWY_ATTR {
    hn::Vec<decltype(df)> even[MV], odd[MV];
    for (int v = 0; v < MV; ++v) {
      const auto p = hn::LoadU(du, panel + q * mp + v * L);
      even[v] = hn::BitCast(df, hn::ShiftLeft<16>(p));
      odd[v] = hn::BitCast(df, hn::And(p, high));
    }
    for (int j = 0; j < NR; ++j) {
      const auto w = hn::Set(du, pairs[j]);
      const auto we = hn::BitCast(df, hn::ShiftLeft<16>(w));
      const auto wo = hn::BitCast(df, hn::And(w, high));
      for (int v = 0; v < MV; ++v) {
        acc[j][v] = hn::MulAdd(even[v], we, acc[j][v]);
        acc[j][v] = hn::MulAdd(odd[v], wo, acc[j][v]);
      }
    }
  };
  // Pairs wholly inside K are read as one word; a last odd k alone.
  const int64_t whole = std::min(q1, K / 2);
  for (int64_t q = q0; q < whole; ++q) {
    uint32_t pairs[NR];
    for (int j = 0; j < NR; ++j) std::memcpy(&pairs[j], col[j] + 2 * q, 4);
    step(q, pairs);
  }
  for (int64_t q = std::max(q0, whole); q < q1; ++q) {
    uint32_t pairs[NR];
    for (int j = 0; j < NR; ++j) pairs[j] = bf16_detail::pair_at(col[j], q, K);
    step(q, pairs);
  }
  for (int j = 0; j < NR; ++j) {
    for (int v = 0; v < MV; ++v) hn::StoreU(acc[j][v], df, buf + j * ldbuf + v * L);
  }
}

// The columns [n0, n1) of one strip of MV vectors of rows, kColumns at a time plus the rest.
template <int MV>
void strip(const uint32_t* panel, int64_t mp, const uint16_t* b, int64_t sn, int64_t n0, int64_t n1,
           int64_t q0, int64_t q1, int64_t K, float* buf, int64_t ldbuf, bool acc) {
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
    default:
      break;
  }
}

void Bf16Tile(const uint32_t* panel, int64_t mp, int64_t m0, int64_t m1, const uint16_t* b,
              int64_t sn, int64_t n0, int64_t n1, int64_t K, const TileOut& out) {
  const hn::ScalableTag<float> df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t strip_rows = kStripVectors * L;
  const int64_t pairs = (K + 1) / 2;
  const int64_t ldbuf = strip_rows;
  HWY_ALIGN float buf[kColumnBlock * kStripVectors * 16];
  for (int64_t s0 = m0; s0 < m1; s0 += strip_rows) {
    const int64_t rows = std::min(strip_rows, m1 - s0);
    const int64_t vectors = (rows + L - 1) / L;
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
#if HWY_TARGET <= HWY_AVX3
          case 3:
            strip<3>(p, mp, b, sn, c0, c1, q0, q1, K, buf, ldbuf, acc);
            break;
          case 4:
            strip<4>(p, mp, b, sn, c0, c1, q0, q1, K, buf, ldbuf, acc);
            break;
#endif
          default:
            break;
        }
      }
      bf16_detail::write_tile(buf, ldbuf, rows, c1 - c0, out, s0, c0);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(Bf16Tile);

namespace bf16_detail {

void widening_tile(const uint32_t* panel, int64_t mp, int64_t m0, int64_t m1, const uint16_t* b,
                   int64_t sn, int64_t n0, int64_t n1, int64_t K, const TileOut& out) {
  HWY_DYNAMIC_DISPATCH(Bf16Tile)(panel, mp, m0, m1, b, sn, n0, n1, K, out);
}

}  // namespace bf16_detail

namespace {

std::atomic<bool> g_allow_dot{true};

// The panel's buffer, kept per calling thread between products; one larger than 16 MiB is let
// go when the product ends.
struct PanelBuffer {
  static constexpr size_t kKeep = size_t{16} << 20;
  uint32_t* p = nullptr;
  size_t capacity = 0;
  ~PanelBuffer() { std::free(p); }
  uint32_t* get(size_t words) {
    const size_t bytes = (words * sizeof(uint32_t) + 63) / 64 * 64;
    if (bytes > capacity) {
      std::free(p);
      p = static_cast<uint32_t*>(std::aligned_alloc(64, std::max<size_t>(bytes, 64)));
      capacity = p ? bytes : 0;
      if (!p) throw std::bad_alloc();
    }
    return p;
  }
  void trim() {
    if (capacity > kKeep) {
      std::free(p);
      p = nullptr;
      capacity = 0;
    }
  }
};

thread_local PanelBuffer t_panel;

struct TrimOnExit {
  ~TrimOnExit() { t_panel.trim(); }
};

// panel[q·mp + r] = (x(r, 2q), x(r, 2q + 1)) for x(r, k) = x[r·sr + k·sk], zero past R and K.
uint32_t* pack_pairs(const uint16_t* x, int64_t R, int64_t K, int64_t sr, int64_t sk, int64_t mp,
                     bool serial) {
  const int64_t pairs = (K + 1) / 2;
  uint32_t* pp = t_panel.get(static_cast<size_t>(mp * pairs));
  constexpr int64_t kb = 8;  // pairs per block
  auto pack = [&](int64_t b0, int64_t b1) {
    const int64_t q0 = b0 * kb, q1 = std::min(pairs, b1 * kb);
    if (sk == 1) {
      for (int64_t r = 0; r < R; ++r) {
        const uint16_t* src = x + r * sr;
        for (int64_t q = q0; q < q1; ++q) pp[q * mp + r] = bf16_detail::pair_at(src, q, K);
      }
    } else {
      for (int64_t q = q0; q < q1; ++q) {
        const uint16_t* e = x + 2 * q * sk;
        uint32_t* dst = pp + q * mp;
        if (2 * q + 1 < K) {
          const uint16_t* o = e + sk;
          for (int64_t r = 0; r < R; ++r) dst[r * 1] = e[r * sr] | (uint32_t{o[r * sr]} << 16);
        } else {
          for (int64_t r = 0; r < R; ++r) dst[r] = e[r * sr];
        }
      }
    }
    for (int64_t q = q0; q < q1; ++q) std::fill(pp + q * mp + R, pp + (q + 1) * mp, 0u);
  };
  const int64_t blocks = (pairs + kb - 1) / kb;
  if (serial) {
    pack(0, blocks);
  } else {
    parallel_for(blocks, pack, std::max<int64_t>(1, 8192 / (mp * kb)));
  }
  return pp;
}

}  // namespace

bool bf16_dot_in_use() {
  return g_allow_dot.load(std::memory_order_relaxed) && bf16_detail::dot_tile() != nullptr &&
         (hwy::SupportedTargets() & (HWY_AVX3 | HWY_AVX3_DL)) != 0;
}

void allow_bf16_dot(bool allow) {
  g_allow_dot.store(allow, std::memory_order_relaxed);
}

void gemm_bf16(const uint16_t* a, const uint16_t* b, void* out, bool out_bf16, int64_t M, int64_t N,
               int64_t K, bool at, int64_t lda, bool bt, int64_t ldb, int64_t ldc, float alpha,
               float beta) {
  using bf16_detail::kRowAlign;
  using bf16_detail::kTileRows;
  assert(bt || !at);
  if (M == 0 || N == 0) return;
  if (K == 0) {
    const float zero = 0.0f;
    for (int64_t m = 0; m < M; ++m) {
      bf16_detail::write_tile(&zero, 0, 1, N, {out, out_bf16, ldc, 1, 1.0f, beta}, m, 0);
    }
    return;
  }
  // The operand with unit stride along k is read in place (a linear layer's weight, stored
  // [N, K]); the other is packed. With b stored [K, N] the product is computed transposed:
  // outᵀ = op(b)ᵀ · op(a)ᵀ, b packed and a's rows read in place. So is a product of fewer rows
  // than a vector (an attention step's scores) when b is small enough for packing it to cost
  // less than the idle lanes of a panel of a.
  const bool swap = !bt || (!at && M < kRowAlign && N > M && N * K <= (int64_t{1} << 19));
  const uint16_t* px;
  const uint16_t* stream;
  int64_t R, C, sr, sk, sn, rs, cs;
  if (!swap) {
    px = a, R = M, C = N, sr = at ? 1 : lda, sk = at ? lda : 1;
    stream = b, sn = ldb, rs = ldc, cs = 1;
  } else {
    px = b, R = N, C = M, sr = bt ? ldb : 1, sk = bt ? 1 : ldb;
    stream = a, sn = lda, rs = 1, cs = ldc;
  }
  const int64_t mp = (R + kRowAlign - 1) / kRowAlign * kRowAlign;
  TrimOnExit trim;
  const bool serial = thread_count() <= 1 || M * N * K < (int64_t{1} << 18);
  const uint32_t* panel = pack_pairs(px, R, K, sr, sk, mp, serial);
  bf16_detail::TileFn tile = bf16_dot_in_use() ? bf16_detail::dot_tile() : nullptr;
  if (!tile) tile = &bf16_detail::widening_tile;

  // Column blocks of about 256 KiB of the streamed operand, which stay in the second-level
  // cache while every row tile of the panel passes over them; tiles of one block follow each
  // other on a thread.
  const int64_t row_tiles = (R + kTileRows - 1) / kTileRows;
  const int64_t threads = thread_count();
  int64_t nb = std::clamp<int64_t>((int64_t{1} << 17) / K / 48 * 48, 48, std::max<int64_t>(C, 48));
  while (row_tiles * ((C + nb - 1) / nb) < 2 * threads && nb >= 2 * 48) nb = (nb + 1) / 2;
  const int64_t col_tiles = (C + nb - 1) / nb;
  const bf16_detail::TileOut to{out, out_bf16, rs, cs, alpha, beta};
  auto run = [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t m0 = (t % row_tiles) * kTileRows, n0 = (t / row_tiles) * nb;
      tile(panel, mp, m0, std::min(R, m0 + kTileRows), stream, sn, n0, std::min(C, n0 + nb), K, to);
    }
  };
  if (serial) {
    run(0, row_tiles * col_tiles);
  } else {
    parallel_runs(row_tiles * col_tiles, 1, run);
  }
}

}  // namespace tensor::cpu
#endif
