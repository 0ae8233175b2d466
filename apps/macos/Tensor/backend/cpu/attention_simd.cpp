// The float32 inner loop of blocked attention. Scores are formed with the query rows of a block
// in vector lanes (one vector holds one key's score for L rows), so that the running softmax
// runs down the keys with no reduction across lanes; the weighted sum of values then has value
// columns in lanes and broadcasts each row's weights. Both products broadcast few elements per
// multiply-add, which is what bounds them on this hardware, and a block of a few dozen rows
// against a few dozen keys (a chunked conformer mask) fills the vector units. Compiled for
// every x86 target Highway knows and picked at run time.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/attention_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <algorithm>
#include <limits>

#include "Tensor/backend/cpu/fast.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET <= HWY_AVX3
// 32 registers: up to 24 accumulators, the strip's vectors, and broadcasts from memory.
constexpr int kMaxStrip = 4;
constexpr int max_columns(int mv) { return mv == 1 ? 16 : mv == 2 ? 12 : mv == 3 ? 8 : 6; }
// Weighted values: 3 rows × 8 vectors of columns.
constexpr int kValueRows = 3, kValueVectors = 8;
#else
// 16 registers.
constexpr int kMaxStrip = 2;
constexpr int max_columns(int mv) { return mv == 1 ? 12 : 6; }
constexpr int kValueRows = 3, kValueVectors = 4;
#endif

// c[e·ldc + v·L + lane] (+)= Σ_x a[x·lda + v·L + lane] · b[e·sb + x] for e < NC, v < MV: the
// scores of NC keys (rows of b, read along the head dimension) for MV vectors of query rows.
template <int MV, int NC>
HWY_NOINLINE void Panel(const float* HWY_RESTRICT a, int64_t lda, int64_t X,
                        const float* HWY_RESTRICT b, int64_t sb, float* HWY_RESTRICT c,
                        int64_t ldc, bool accumulate) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  hn::Vec<decltype(d)> acc[NC][MV];
  for (int e = 0; e < NC; ++e) {
    for (int v = 0; v < MV; ++v) {
      acc[e][v] = accumulate ? hn::LoadU(d, c + e * ldc + v * L) : hn::Zero(d);
    }
  }
  {
    const float* bp[NC];
    for (int e = 0; e < NC; ++e) bp[e] = b + e * sb;
    for (int64_t x = 0; x < X; ++x) {
      hn::Vec<decltype(d)> av[MV];
      for (int v = 0; v < MV; ++v) av[v] = hn::LoadU(d, a + x * lda + v * L);
      for (int e = 0; e < NC; ++e) {
        const auto w = hn::Set(d, bp[e][x]);
        for (int v = 0; v < MV; ++v) acc[e][v] = hn::MulAdd(av[v], w, acc[e][v]);
      }
    }
  }
  for (int e = 0; e < NC; ++e) {
    for (int v = 0; v < MV; ++v) hn::StoreU(acc[e][v], d, c + e * ldc + v * L);
  }
}

// Columns [0, cols) of one strip: whole groups, then at most one group each of 8, 4, 2 and 1
// (every remainder below 16 is such a sum).
template <int MV>
void StripColumns(const float* a, int64_t lda, int64_t X, const float* b, int64_t sb,
                  int64_t cols, float* c, int64_t ldc, bool acc) {
  constexpr int NC = max_columns(MV);
  int64_t e = 0;
  for (; e + NC <= cols; e += NC) {
    Panel<MV, NC>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, acc);
  }
  if constexpr (NC > 8) {
    if (cols - e >= 8) {
      Panel<MV, 8>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, acc);
      e += 8;
    }
  }
  if (cols - e >= 4) {
    Panel<MV, 4>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, acc);
    e += 4;
  }
  if (cols - e >= 2) {
    Panel<MV, 2>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, acc);
    e += 2;
  }
  if (cols - e >= 1) Panel<MV, 1>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, acc);
}

// Every strip of rows of the panel a (nv vectors of rows, row stride ld shared by a and c).
void Scores(const float* a, int64_t ld, int64_t nv, int64_t X, const float* b, int64_t sb,
             int64_t cols, float* c, bool acc) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  for (int64_t v0 = 0; v0 < nv; v0 += kMaxStrip) {
    const float* as = a + v0 * L;
    float* cs = c + v0 * L;
    switch (std::min<int64_t>(kMaxStrip, nv - v0)) {
      case 1: StripColumns<1>(as, ld, X, b, sb, cols, cs, ld, acc); break;
      case 2: StripColumns<2>(as, ld, X, b, sb, cols, cs, ld, acc); break;
#if HWY_TARGET <= HWY_AVX3
      case 3: StripColumns<3>(as, ld, X, b, sb, cols, cs, ld, acc); break;
      case 4: StripColumns<4>(as, ld, X, b, sb, cols, cs, ld, acc); break;
#endif
      default: break;
    }
  }
}

// o[i·op + c·L ...] (+)= Σ_j p[j·rp + i] · v[j·ldv + c·L ...] for i < MR rows, c < NV vectors
// of value columns.
template <int MR, int NV>
HWY_NOINLINE void Values(const float* HWY_RESTRICT p, int64_t rp, int64_t nk,
                         const float* HWY_RESTRICT v, int64_t ldv, float* HWY_RESTRICT o,
                         int64_t op, bool accumulate) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  hn::Vec<decltype(d)> acc[MR][NV];
  for (int i = 0; i < MR; ++i) {
    for (int c = 0; c < NV; ++c) {
      acc[i][c] = accumulate ? hn::LoadU(d, o + i * op + c * L) : hn::Zero(d);
    }
  }
  for (int64_t j = 0; j < nk; ++j, p += rp, v += ldv) {
    hn::Vec<decltype(d)> w[MR];
    for (int i = 0; i < MR; ++i) w[i] = hn::Set(d, p[i]);
    for (int c = 0; c < NV; ++c) {
      const auto x = hn::LoadU(d, v + c * L);
      for (int i = 0; i < MR; ++i) acc[i][c] = hn::MulAdd(w[i], x, acc[i][c]);
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int c = 0; c < NV; ++c) hn::StoreU(acc[i][c], d, o + i * op + c * L);
  }
}

// Column vectors [0, nc) of MR rows: groups of kValueVectors, then 4, 2 and 1.
template <int MR>
void ValueColumns(const float* p, int64_t rp, int64_t nk, const float* v, int64_t ldv,
                  int64_t nc, float* o, int64_t op, bool acc) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  int64_t c = 0;
  for (; c + kValueVectors <= nc; c += kValueVectors) {
    Values<MR, kValueVectors>(p, rp, nk, v + c * L, ldv, o + c * L, op, acc);
  }
  if constexpr (kValueVectors > 4) {
    if (nc - c >= 4) {
      Values<MR, 4>(p, rp, nk, v + c * L, ldv, o + c * L, op, acc);
      c += 4;
    }
  }
  if (nc - c >= 2) {
    Values<MR, 2>(p, rp, nk, v + c * L, ldv, o + c * L, op, acc);
    c += 2;
  }
  if (nc - c >= 1) Values<MR, 1>(p, rp, nk, v + c * L, ldv, o + c * L, op, acc);
}

void FlashBlockF32(const simd::FlashBlock& f) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const int64_t rp = f.row_pitch, nv = rp / L, op = f.out_pitch;
  const auto neg_inf = hn::Set(d, -std::numeric_limits<float>::infinity());
  // Values are read as whole vectors: a head size that is not a multiple of L goes through a
  // zero-padded copy of each tile.
  const bool padded = f.Dv % L != 0;
  const int64_t nc = (f.Dv + L - 1) / L;
  // qt[x·rp + r] = scale · q_r[x], zero past the real rows. (Gathering a vector of rows per x
  // is slower here than these stores.)
  for (int64_t r = 0; r < f.rows; ++r) {
    const float* src = f.q + (r / f.n) * f.q_head + (r % f.n) * f.D;
    for (int64_t x = 0; x < f.D; ++x) f.qt[x * rp + r] = f.scale * src[x];
  }
  for (int64_t x = 0; x < f.D; ++x) std::fill(f.qt + x * rp + f.rows, f.qt + (x + 1) * rp, 0.0f);
  for (int64_t j0 = f.first; j0 <= f.last; j0 += simd::FlashBlock::kKeyTile) {
    const int64_t nk = std::min(simd::FlashBlock::kKeyTile, f.last + 1 - j0);
    // scores[jj·rp + r] = q_r · k_{j0 + jj} (the queries carry the scale)
    Scores(f.qt, rp, nv, f.D, f.k + j0 * f.ldk, f.ldk, nk, f.scores, false);
    // Only a tile reaching outside what every row sees needs the rows' own ranges.
    const bool ranged = j0 < f.common_first || j0 + nk - 1 > f.common_last;
    for (int64_t v = 0; v < nv; ++v) {
      float* sv = f.scores + v * L;
      auto mx = neg_inf;
      if (ranged) {
        // Key indices are below 2^24, so exact in float32.
        const auto lo = hn::LoadU(d, f.lo + v * L), hi = hn::LoadU(d, f.hi + v * L);
        for (int64_t jj = 0; jj < nk; ++jj) {
          const auto j = hn::Set(d, static_cast<float>(j0 + jj));
          const auto seen = hn::And(hn::Ge(j, lo), hn::Le(j, hi));
          const auto s = hn::IfThenElse(seen, hn::LoadU(d, sv + jj * rp), neg_inf);
          hn::StoreU(s, d, sv + jj * rp);
          mx = hn::Max(mx, s);
        }
      } else {
        for (int64_t jj = 0; jj < nk; ++jj) mx = hn::Max(mx, hn::LoadU(d, sv + jj * rp));
      }
      const auto m_old = hn::LoadU(d, f.m + v * L);
      const auto m_new = hn::Max(m_old, mx);
      // A row that has seen no key yet keeps a zero sum and output (exp(−inf) is 0).
      const auto m_use = hn::IfThenZeroElse(hn::Eq(m_new, neg_inf), m_new);
      auto sum = hn::Zero(d);
      for (int64_t jj = 0; jj < nk; ++jj) {
        const auto p = hn::Exp(d, hn::Sub(hn::LoadU(d, sv + jj * rp), m_use));
        hn::StoreU(p, d, sv + jj * rp);
        sum = hn::Add(sum, p);
      }
      const auto corr = hn::Exp(d, hn::Sub(m_old, m_use));
      hn::StoreU(hn::MulAdd(hn::LoadU(d, f.l + v * L), corr, sum), d, f.l + v * L);
      hn::StoreU(m_new, d, f.m + v * L);
      hn::StoreU(corr, d, f.corr + v * L);
    }
    const bool first = j0 == f.first;
    if (!first) {
      for (int64_t r = 0; r < f.rows; ++r) {
        const auto c = hn::Set(d, f.corr[r]);
        float* o = f.out + r * op;
        for (int64_t x = 0; x < nc; ++x) hn::StoreU(hn::Mul(hn::LoadU(d, o + x * L), c), d, o + x * L);
      }
    }
    const float* vt = f.v + j0 * f.ldv;
    int64_t ldv = f.ldv;
    if (padded) {
      for (int64_t jj = 0; jj < nk; ++jj) {
        float* dst = f.values + jj * op;
        std::copy(vt + jj * f.ldv, vt + jj * f.ldv + f.Dv, dst);
        std::fill(dst + f.Dv, dst + nc * L, 0.0f);
      }
      vt = f.values;
      ldv = op;
    }
    // out[r·op + c] += Σ_jj p[jj·rp + r] · v_{j0 + jj}[c]
    int64_t r = 0;
    for (; r + kValueRows <= f.rows; r += kValueRows) {
      ValueColumns<kValueRows>(f.scores + r, rp, nk, vt, ldv, nc, f.out + r * op, op, !first);
    }
    switch (f.rows - r) {
      case 1: ValueColumns<1>(f.scores + r, rp, nk, vt, ldv, nc, f.out + r * op, op, !first); break;
      case 2: ValueColumns<2>(f.scores + r, rp, nk, vt, ldv, nc, f.out + r * op, op, !first); break;
      default: break;
    }
  }
  for (int64_t r = 0; r < f.rows; ++r) {
    float* dst = f.dst + (r / f.n) * f.dst_head + (r % f.n) * f.Dv;
    const float* o = f.out + r * op;
    const auto inv = hn::Set(d, 1.0f / f.l[r]);
    int64_t c = 0;
    for (; c + L <= f.Dv; c += L) hn::StoreU(hn::Mul(hn::LoadU(d, o + c), inv), d, dst + c);
    for (; c < f.Dv; ++c) dst[c] = o[c] / f.l[r];
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu::simd {

HWY_EXPORT(FlashBlockF32);

void flash_block(const FlashBlock& block) { HWY_DYNAMIC_DISPATCH(FlashBlockF32)(block); }

}  // namespace tensor::cpu::simd
#endif
