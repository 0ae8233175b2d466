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
#include <hwy/cache_control.h>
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
// Weighted values: 3 rows × 8 vectors of columns (the one or two rows left of a run too).
constexpr int kValueRows = 3;
constexpr int value_vectors(int) { return 8; }
#else
// 16 registers. Weighted values: 3 rows × 4 vectors of columns; the one or two rows left of a
// run (a chunk of 14 rows leaves two) take more columns, so as to keep as many sums in flight.
constexpr int kMaxStrip = 2;
constexpr int max_columns(int mv) { return mv == 1 ? 12 : 6; }
constexpr int kValueRows = 3;
constexpr int value_vectors(int mr) { return mr == 3 ? 4 : mr == 2 ? 6 : 8; }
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

// A panel keeps MV·NC sums in flight; fewer than this leaves the multiply-adds waiting on
// their own latency.
constexpr int kMinSums = 8;

// The last rem < NCr columns of a piece as one panel of NCr columns, reaching back over the
// piece's earlier columns or over keys of the tile outside the piece (before / after of them):
// a key scored again gets the same value, and rows it is not meant for never read it.
template <int MV, int NCr>
bool TailPanel(const float* a, int64_t lda, int64_t X, const float* b, int64_t sb, int64_t cols,
               int64_t before, int64_t after, float* c, int64_t ldc) {
  const int64_t start = std::max<int64_t>(cols - NCr, -before);
  if (start + NCr > cols + after) return false;
  Panel<MV, NCr>(a, lda, X, b + start * sb, sb, c + start * ldc, ldc, false);
  return true;
}

// Columns [0, cols) of one strip: whole groups, then the rest as one panel that keeps enough
// sums in flight where the keys around allow, else at most one group each of 8, 4, 2 and 1
// (every remainder below 16 is such a sum).
template <int MV>
void StripColumns(const float* a, int64_t lda, int64_t X, const float* b, int64_t sb,
                  int64_t cols, int64_t before, int64_t after, float* c, int64_t ldc) {
  constexpr int NC = max_columns(MV);
  int64_t e = 0;
  for (; e + NC <= cols; e += NC) {
    Panel<MV, NC>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, false);
  }
  const int64_t rem = cols - e;
  if (rem == 0) return;
  const int64_t back = before + e;
  const float* bt = b + e * sb;
  float* ct = c + e * ldc;
  if constexpr (MV * 2 >= kMinSums) {
    if (rem <= 2 && TailPanel<MV, 2>(a, lda, X, bt, sb, rem, back, after, ct, ldc)) return;
  }
  if constexpr (MV * 4 >= kMinSums) {
    if (rem <= 4 && TailPanel<MV, 4>(a, lda, X, bt, sb, rem, back, after, ct, ldc)) return;
  }
  if constexpr (NC > 8 && MV * 8 >= kMinSums) {
    if (rem <= 8 && TailPanel<MV, 8>(a, lda, X, bt, sb, rem, back, after, ct, ldc)) return;
  }
  if (TailPanel<MV, NC>(a, lda, X, bt, sb, rem, back, after, ct, ldc)) return;
  if constexpr (NC > 8) {
    if (cols - e >= 8) {
      Panel<MV, 8>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, false);
      e += 8;
    }
  }
  if (cols - e >= 4) {
    Panel<MV, 4>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, false);
    e += 4;
  }
  if (cols - e >= 2) {
    Panel<MV, 2>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, false);
    e += 2;
  }
  if (cols - e >= 1) Panel<MV, 1>(a, lda, X, b + e * sb, sb, c + e * ldc, ldc, false);
}

// Every strip of rows of the panel a (nv vectors of rows, row stride ld shared by a and c)
// against the keys [0, cols) of b, with `before` and `after` more keys of the tile around them.
void Scores(const float* a, int64_t ld, int64_t nv, int64_t X, const float* b, int64_t sb,
            int64_t cols, int64_t before, int64_t after, float* c) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  for (int64_t v0 = 0; v0 < nv; v0 += kMaxStrip) {
    const float* as = a + v0 * L;
    float* cs = c + v0 * L;
    switch (std::min<int64_t>(kMaxStrip, nv - v0)) {
      case 1: StripColumns<1>(as, ld, X, b, sb, cols, before, after, cs, ld); break;
      case 2: StripColumns<2>(as, ld, X, b, sb, cols, before, after, cs, ld); break;
#if HWY_TARGET <= HWY_AVX3
      case 3: StripColumns<3>(as, ld, X, b, sb, cols, before, after, cs, ld); break;
      case 4: StripColumns<4>(as, ld, X, b, sb, cols, before, after, cs, ld); break;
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

// Column vectors [0, nc) of MR rows: groups of value_vectors(MR), then at most one each of 4,
// 2 and 1.
template <int MR>
void ValueColumns(const float* p, int64_t rp, int64_t nk, const float* v, int64_t ldv,
                  int64_t nc, float* o, int64_t op, bool acc) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  constexpr int NV = value_vectors(MR);
  int64_t c = 0;
  for (; c + NV <= nc; c += NV) Values<MR, NV>(p, rp, nk, v + c * L, ldv, o + c * L, op, acc);
  if constexpr (NV > 4) {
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

// Walks the next block's rows a few cache lines per call.
class Fetcher {
 public:
  explicit Fetcher(const simd::FlashBlock& f) : rows_(f.fetch), count_(f.fetch_count) {
    int64_t lines = 0;
    for (int64_t i = 0; i < count_; ++i) lines += rows_[i].rows * ((rows_[i].bytes + kLine - 1) / kLine);
    // Spread over the weighted-value groups of one tile, where the loads are few.
    per_step_ = std::max<int64_t>(8, lines / std::max<int64_t>(1, f.rows / kValueRows));
  }
  void step() { fetch(per_step_); }
  void rest() { fetch(std::numeric_limits<int64_t>::max()); }

 private:
  static constexpr int64_t kLine = 64;
  void fetch(int64_t lines) {
    while (lines > 0 && i_ < count_) {
      const auto& r = rows_[i_];
      const char* base = static_cast<const char*>(r.p);
      if (r.rows == 1 || r.pitch == r.bytes) {
        // Rows back to back (keys and values of one head, a block's queries): one run of lines.
        const int64_t total = r.rows * r.bytes;
        const int64_t end = std::min(total, off_ + std::min(lines, total / kLine + 1) * kLine);
        lines -= (end - off_ + kLine - 1) / kLine;
        for (; off_ < end; off_ += kLine) hwy::Prefetch(base + off_);
        if (off_ >= total) off_ = 0, ++i_;
        continue;
      }
      hwy::Prefetch(base + row_ * r.pitch + off_);
      --lines;
      if ((off_ += kLine) >= r.bytes) {
        off_ = 0;
        if (++row_ == r.rows) row_ = 0, ++i_;
      }
    }
  }
  const simd::FlashBlock::Rows* rows_;
  int64_t count_, per_step_, i_ = 0, row_ = 0, off_ = 0;
};

// Rows [r0, r1) of the block against nk keys from the tile's key jj0: groups of kValueRows,
// then the one or two rows left.
void ValueRows(const simd::FlashBlock& f, int64_t r0, int64_t r1, int64_t jj0, int64_t nk,
               const float* vt, int64_t ldv, int64_t nc, bool acc, Fetcher& fetch) {
  const int64_t rp = f.row_pitch, op = f.out_pitch;
  const float* p = f.scores + jj0 * rp;
  vt += jj0 * ldv;
  int64_t r = r0;
  for (; r + kValueRows <= r1; r += kValueRows) {
    ValueColumns<kValueRows>(p + r, rp, nk, vt, ldv, nc, f.out + r * op, op, acc);
    fetch.step();
  }
  switch (r1 - r) {
    case 1: ValueColumns<1>(p + r, rp, nk, vt, ldv, nc, f.out + r * op, op, acc); break;
    case 2: ValueColumns<2>(p + r, rp, nk, vt, ldv, nc, f.out + r * op, op, acc); break;
    default: break;
  }
}

// qt[x·rp + r] = scale · q_r[x] for lanes r < lanes, zero in padding lanes: four lanes at a
// time as 4 × 4 transposes in registers (a padding lane reads zeros), the rest one element at a
// time. (Gathering a vector of rows per x is slower here than these stores.)
void TransposeQueries(const simd::FlashBlock& f, int64_t lanes) {
  const int64_t rp = f.row_pitch, D = f.D;
  // The row of lane r, or null for a padding lane.
  auto row = [&](int64_t r) -> const float* {
    return r < f.rows && f.lane_q[r] >= 0 ? f.q + f.lane_q[r] : nullptr;
  };
  int64_t r = 0;
#if HWY_TARGET != HWY_SCALAR
  static const float kZeros[4] = {};
  const hn::FixedTag<float, 4> d4;
  const auto sc = hn::Set(d4, f.scale);
  for (; r + 4 <= lanes; r += 4) {
    const float* src[4];
    bool any = false;
    for (int i = 0; i < 4; ++i) src[i] = row(r + i), any = any || src[i];
    float* dst = f.qt + r;
    if (!any) {
      for (int64_t x = 0; x < D; ++x) hn::StoreU(hn::Zero(d4), d4, dst + x * rp);
      continue;
    }
    // A padding lane keeps reading the same four zeros.
    int64_t step[4];
    for (int i = 0; i < 4; ++i) step[i] = src[i] ? 4 : 0, src[i] = src[i] ? src[i] : kZeros;
    int64_t x = 0;
    const float* s0 = src[0];
    const float* s1 = src[1];
    const float* s2 = src[2];
    const float* s3 = src[3];
    for (; x + 4 <= D; x += 4, s0 += step[0], s1 += step[1], s2 += step[2], s3 += step[3]) {
      const auto r0 = hn::Mul(hn::LoadU(d4, s0), sc), r1 = hn::Mul(hn::LoadU(d4, s1), sc);
      const auto r2 = hn::Mul(hn::LoadU(d4, s2), sc), r3 = hn::Mul(hn::LoadU(d4, s3), sc);
      const auto t0 = hn::InterleaveLower(d4, r0, r1), t1 = hn::InterleaveLower(d4, r2, r3);
      const auto t2 = hn::InterleaveUpper(d4, r0, r1), t3 = hn::InterleaveUpper(d4, r2, r3);
      hn::StoreU(hn::ConcatLowerLower(d4, t1, t0), d4, dst + x * rp);
      hn::StoreU(hn::ConcatUpperUpper(d4, t1, t0), d4, dst + (x + 1) * rp);
      hn::StoreU(hn::ConcatLowerLower(d4, t3, t2), d4, dst + (x + 2) * rp);
      hn::StoreU(hn::ConcatUpperUpper(d4, t3, t2), d4, dst + (x + 3) * rp);
    }
    for (; x < D; ++x) {
      for (int i = 0; i < 4; ++i) dst[x * rp + i] = step[i] ? f.scale * src[i][x] : 0.0f;
    }
  }
#endif
  for (; r < lanes; ++r) {
    const float* src = row(r);
    for (int64_t x = 0; x < D; ++x) f.qt[x * rp + r] = src ? f.scale * src[x] : 0.0f;
  }
}

void FlashBlockF32(const simd::FlashBlock& f) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const int64_t rp = f.row_pitch, op = f.out_pitch;
  const int64_t nv = (f.rows + L - 1) / L;
  const auto neg_inf = hn::Set(d, -std::numeric_limits<float>::infinity());
  // Values are read as whole vectors: a head size that is not a multiple of L goes through a
  // zero-padded copy of each tile.
  const bool padded = f.Dv % L != 0;
  const int64_t nc = (f.Dv + L - 1) / L;
  TransposeQueries(f, nv * L);
  // Per vector of lanes: the keys any of its real lanes sees [vf, vl] and the keys all of
  // them see [cf, cl]; a vector with no real lane has vf > vl.
  int64_t* vf = f.spans;
  int64_t* vl = vf + nv;
  int64_t* cf = vl + nv;
  int64_t* cl = cf + nv;
  for (int64_t v = 0; v < nv; ++v) {
    vf[v] = f.last + 1, vl[v] = f.first - 1, cf[v] = f.first, cl[v] = f.last;
    for (int64_t r = v * L; r < std::min(f.rows, (v + 1) * L); ++r) {
      if (f.lane_q[r] < 0) continue;
      const auto a = static_cast<int64_t>(f.lo[r]), z = static_cast<int64_t>(f.hi[r]);
      vf[v] = std::min(vf[v], a), vl[v] = std::max(vl[v], z);
      cf[v] = std::max(cf[v], a), cl[v] = std::min(cl[v], z);
    }
  }
  Fetcher fetch(f);
  for (int64_t j0 = f.first; j0 <= f.last; j0 += simd::FlashBlock::kKeyTile) {
    const int64_t nk = std::min(simd::FlashBlock::kKeyTile, f.last + 1 - j0);
    const int64_t j1 = j0 + nk - 1;
    // Each strip's keys of the tile cut where one of its vectors' windows starts or ends; each
    // piece is scored for the run of the strip's vectors that sees it: scores[jj·rp + r] =
    // q_r · k_{j0 + jj} (the queries carry the scale). Cutting at the other strips' windows too
    // would only break the panels into narrower ones.
    for (int64_t s0 = 0; s0 < nv; s0 += kMaxStrip) {
      const int64_t s1 = std::min(nv, s0 + kMaxStrip);
      int64_t cuts[2 * kMaxStrip + 2];
      int64_t ncuts = 0;
      cuts[ncuts++] = j0;
      cuts[ncuts++] = j1 + 1;
      for (int64_t v = s0; v < s1; ++v) {
        if (vf[v] > j0 && vf[v] <= j1) cuts[ncuts++] = vf[v];
        if (vl[v] >= j0 && vl[v] < j1) cuts[ncuts++] = vl[v] + 1;
      }
      // A handful of cuts: insertion sort, dropping repeats.
      int64_t kept = 1;
      for (int64_t i = 1; i < ncuts; ++i) {
        const int64_t x = cuts[i];
        int64_t at = kept;
        while (at > 0 && cuts[at - 1] > x) --at;
        if (at > 0 && cuts[at - 1] == x) continue;
        for (int64_t m = kept; m > at; --m) cuts[m] = cuts[m - 1];
        cuts[at] = x;
        ++kept;
      }
      ncuts = kept;
      for (int64_t c = 0; c + 1 < ncuts; ++c) {
        const int64_t s = cuts[c], e = cuts[c + 1];
        int64_t va = s1, vb = -1;
        for (int64_t v = s0; v < s1; ++v) {
          if (vf[v] < e && vl[v] >= s) va = std::min(va, v), vb = v;
        }
        if (vb < 0) continue;
        Scores(f.qt + va * L, rp, vb - va + 1, f.D, f.k + s * f.ldk, f.ldk, e - s, s - j0,
               j1 + 1 - e, f.scores + (s - j0) * rp + va * L);
      }
    }
    for (int64_t v = 0; v < nv; ++v) {
      const int64_t a = std::max(vf[v], j0), z = std::min(vl[v], j1);
      if (a > z) {
        // Nothing of this tile: the running state stands.
        hn::StoreU(hn::Set(d, 1.0f), d, f.corr + v * L);
        continue;
      }
      float* sv = f.scores + v * L;
      auto mx = neg_inf;
      if (f.slope) {
        // Distance slopes: slope · (j − p) per lane, added before the window is applied.
        const auto sl = hn::LoadU(d, f.slope + v * L), ps = hn::LoadU(d, f.pos + v * L);
        for (int64_t jj = a - j0; jj <= z - j0; ++jj) {
          const auto j = hn::Set(d, static_cast<float>(j0 + jj));
          const auto s = hn::Add(hn::LoadU(d, sv + jj * rp), hn::Mul(sl, hn::Sub(j, ps)));
          hn::StoreU(s, d, sv + jj * rp);
        }
      }
      if (a < cf[v] || z > cl[v]) {
        // Key indices are below 2^24, so exact in float32.
        const auto lo = hn::LoadU(d, f.lo + v * L), hi = hn::LoadU(d, f.hi + v * L);
        for (int64_t jj = a - j0; jj <= z - j0; ++jj) {
          const auto j = hn::Set(d, static_cast<float>(j0 + jj));
          const auto seen = hn::And(hn::Ge(j, lo), hn::Le(j, hi));
          const auto s = hn::IfThenElse(seen, hn::LoadU(d, sv + jj * rp), neg_inf);
          hn::StoreU(s, d, sv + jj * rp);
          mx = hn::Max(mx, s);
        }
      } else {
        for (int64_t jj = a - j0; jj <= z - j0; ++jj) mx = hn::Max(mx, hn::LoadU(d, sv + jj * rp));
      }
      const auto m_old = hn::LoadU(d, f.m + v * L);
      const auto m_new = hn::Max(m_old, mx);
      // A row that has seen no key yet keeps a zero sum and output (exp(−inf) is 0).
      const auto m_use = hn::IfThenZeroElse(hn::Eq(m_new, neg_inf), m_new);
      auto sum = hn::Zero(d);
      for (int64_t jj = a - j0; jj <= z - j0; ++jj) {
        const auto p = hn::Exp(d, hn::Sub(hn::LoadU(d, sv + jj * rp), m_use));
        hn::StoreU(p, d, sv + jj * rp);
        sum = hn::Add(sum, p);
      }
      const auto corr = hn::Exp(d, hn::Sub(m_old, m_use));
      hn::StoreU(hn::MulAdd(hn::LoadU(d, f.l + v * L), corr, sum), d, f.l + v * L);
      hn::StoreU(m_new, d, f.m + v * L);
      hn::StoreU(corr, d, f.corr + v * L);
    }
    // A vector's output is written from its first tile on, and rescaled while it meets keys.
    for (int64_t v = 0; v < nv; ++v) {
      if (vf[v] >= j0 || vl[v] < j0) continue;
      for (int64_t r = v * L; r < std::min(f.rows, (v + 1) * L); ++r) {
        if (f.lane_q[r] < 0) continue;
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
    // out[r·op + c] += Σ_jj p[jj·rp + r] · v_{j0 + jj}[c] over each row's window: runs of real
    // lanes whose vectors meet the same keys of the tile (and start alike) share the products.
    int64_t r = 0;
    while (r < f.rows) {
      if (f.lane_q[r] < 0) {
        ++r;
        continue;
      }
      const int64_t v = r / L;
      const int64_t a = std::max(vf[v], j0), z = std::min(vl[v], j1);
      const bool acc = vf[v] < j0;
      int64_t e = r + 1;
      while (e < f.rows && f.lane_q[e] >= 0) {
        const int64_t w = e / L;
        if (w != v && (std::max(vf[w], j0) != a || std::min(vl[w], j1) != z || (vf[w] < j0) != acc)) break;
        ++e;
      }
      if (a <= z) ValueRows(f, r, e, a - j0, z - a + 1, vt, ldv, nc, acc, fetch);
      r = e;
    }
  }
  fetch.rest();
  for (int64_t r = 0; r < f.rows; ++r) {
    if (f.lane_q[r] < 0) continue;
    float* dst = f.dst + f.lane_dst[r];
    const float* o = f.out + r * op;
    const auto inv = hn::Set(d, 1.0f / f.l[r]);
    int64_t c = 0;
    for (; c + L <= f.Dv; c += L) hn::StoreU(hn::Mul(hn::LoadU(d, o + c), inv), d, dst + c);
    for (; c < f.Dv; ++c) dst[c] = o[c] / f.l[r];
  }
}

int64_t StripLanes() {
  const hn::ScalableTag<float> d;
  return kMaxStrip * static_cast<int64_t>(hn::Lanes(d));
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu::simd {

HWY_EXPORT(FlashBlockF32);
HWY_EXPORT(StripLanes);

void flash_block(const FlashBlock& block) { HWY_DYNAMIC_DISPATCH(FlashBlockF32)(block); }
int64_t flash_strip_lanes() { return HWY_DYNAMIC_DISPATCH(StripLanes)(); }

}  // namespace tensor::cpu::simd
#endif
