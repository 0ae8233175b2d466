// Vector kernels of the float32 convolutions (dense and depthwise), compiled for every x86
// target Highway knows and picked at run time.
//
// With channels last, the C values one kernel tap reads are consecutive (all KW·C of a kernel
// row when the dilation along W is 1), and the windows of neighbouring output positions lie a
// fixed distance apart (stride·C). So the column matrix of im2col already exists inside the
// input, with a row stride of stride·C: a tile of MR positions × NR output channels is a plain
// GEMM tile read straight from x, without gathering. Only tiles whose windows reach into the
// padding, and short last tiles, are gathered into a small buffer.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/conv_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/conv.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Output positions per tile.
constexpr int kRows = 6;
// Vectors of output channels per tile: 6×4 accumulators fill AVX-512's 32 registers, 6×2 the
// 16 of AVX2 and SSE.
#if HWY_TARGET <= HWY_AVX3
constexpr int kMaxVecs = 4;
#else
constexpr int kMaxVecs = 2;
#endif

// c[MR, NV·L] (+)= a[MR, len] · b[len, NV·L]; row i of a starts at a + i·lda, b is packed with
// rows of NV·L floats.
template <int NV, class DF>
HWY_INLINE void tile(DF df, const float* HWY_RESTRICT a, int64_t lda,
                     const float* HWY_RESTRICT b, int64_t len, float* HWY_RESTRICT c, int64_t ldc,
                     bool add) {
  using V = hn::Vec<DF>;
  const size_t L = hn::Lanes(df);
  const int64_t nr = NV * static_cast<int64_t>(L);
  V acc[kRows][NV];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[i][v] = add ? hn::LoadU(df, c + i * ldc + v * L) : hn::Zero(df);
  }
  const float* a1 = a + lda;
  const float* a2 = a + 2 * lda;
  const float* a3 = a + 3 * lda;
  const float* a4 = a + 4 * lda;
  const float* a5 = a + 5 * lda;
  for (int64_t j = 0; j < len; ++j) {
    const float* bj = b + j * nr;
    V bv[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) bv[v] = hn::LoadU(df, bj + v * L);
    const float av[kRows] = {a[j], a1[j], a2[j], a3[j], a4[j], a5[j]};
#pragma GCC unroll 8
    for (int i = 0; i < kRows; ++i) {
      const V ai = hn::Set(df, av[i]);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[i][v] = hn::MulAdd(ai, bv[v], acc[i][v]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) hn::StoreU(acc[i][v], df, c + i * ldc + v * L);
  }
}

// Reduction values per chunk (256 KB of packed weights at 16 lanes × 4 vectors) and tiles run
// over each chunk in turn.
constexpr int64_t kChunk = 1024;
constexpr int kBatch = 16;

template <int NV>
void conv_rows(const RowConv& g) {
  const hn::ScalableTag<float> df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t nr = NV * L;
  const int64_t cols = static_cast<int64_t>(g.KH) * g.KW * g.C;
  // Runs of consecutive input values per kernel row: the whole row at unit dilation, else one
  // per tap.
  const int runs = g.dw == 1 ? 1 : g.KW;
  const int64_t run_len = g.dw == 1 ? static_cast<int64_t>(g.KW) * g.C : g.C;
  const int64_t run_step = static_cast<int64_t>(g.dw) * g.C;
  const int64_t panels = (g.Cout + nr - 1) / nr;
  // Groups run as panels of their own, each with its input, weights and output channels.
  const int64_t all_panels = g.groups * panels;
  // The weights as panels of nr output channels, [group][panel][cols][nr], the missing channels
  // of the last panel zero. A cache line of each weight row is copied at a time, so that the
  // strided writes stay within a few lines; large weights are packed in parallel over the
  // reduction.
  ScratchFloats packed(all_panels * cols * nr);
  parallel_for(cols, [&](int64_t j0, int64_t j1) {
    for (int64_t gp = 0; gp < all_panels; ++gp) {
      const int64_t p = gp % panels;
      const float* w = g.w + (gp / panels) * g.w_group;
      float* pp = packed.get() + gp * cols * nr;
      for (int64_t jb = j0; jb < j1; jb += 16) {
        const int64_t je = std::min(j1, jb + 16);
        for (int64_t r = 0; r < nr; ++r) {
          const int64_t o = p * nr + r;
          if (o < g.Cout) {
            const float* src = w + o * cols;
            for (int64_t j = jb; j < je; ++j) pp[j * nr + r] = src[j];
          } else {
            for (int64_t j = jb; j < je; ++j) pp[j * nr + r] = 0.0f;
          }
        }
      }
    }
  }, std::max<int64_t>(16, (int64_t{1} << 15) / std::max<int64_t>(g.groups * g.Cout, 1)));
  const int64_t per_row = (g.Wo + kRows - 1) / kRows;
  const int64_t units = static_cast<int64_t>(g.N) * g.Ho * per_row;
  // The tasks are (panel, tile) pairs, panel-major, so that a chunk of them mostly shares one
  // panel of weights, and few positions with many output channels still fill the threads.
  const int64_t unit_work = kRows * std::max<int64_t>(cols, 1) * nr;
  // Long reductions (long kernels, wide inputs) are cut into chunks whose packed weights stay
  // in L2 while a batch of tiles runs over them, instead of streaming the whole panel from
  // further out for every tile.
  const int64_t chunk = std::max<int64_t>(128, kChunk / (g.KH * runs));
  parallel_for(all_panels * units, [&](int64_t i0, int64_t i1) {
    std::vector<float> gathered;
    alignas(64) float scratch[kRows * kMaxVecs * HWY_LANES(float)];
    for (int64_t gp = i0 / units; gp * units < i1; ++gp) {
      const float* bp = packed.get() + gp * cols * nr;
      const int64_t p = gp % panels;
      const float* gx = g.x + (gp / panels) * g.x_group;
      float* gout = g.out + (gp / panels) * g.out_group;
      const int64_t o0 = p * nr, width = std::min<int64_t>(nr, g.Cout - o0);
      const int64_t u0 = std::max(i0, gp * units) - gp * units;
      const int64_t u1 = std::min(i1, (gp + 1) * units) - gp * units;
      for (int64_t ub = u0; ub < u1; ub += kBatch) {
        const int64_t ue = std::min(u1, ub + kBatch);
        // Tiles whose windows lie inside their input rows and whose outputs are whole: these
        // run chunk by chunk, summing into the output in place.
        float* outs[kBatch];
        const float* ins[kBatch];
        int hos[kBatch];
        bool added[kBatch];
        int chunked = 0;
        for (int64_t u = ub; u < ue; ++u) {
          const int64_t r = u / per_row;
          const int n = static_cast<int>(r / g.Ho), ho = static_cast<int>(r % g.Ho);
          const int wo0 = static_cast<int>(u % per_row) * kRows;
          const int m = std::min(kRows, g.Wo - wo0);
          const int64_t first = static_cast<int64_t>(wo0) * g.sw - g.pw;
          const int64_t last = static_cast<int64_t>(wo0 + kRows - 1) * g.sw - g.pw +
                               static_cast<int64_t>(g.KW - 1) * g.dw + 1;
          float* out = gout + (static_cast<int64_t>(n) * g.Ho + ho) * g.row_stride() + wo0 * g.step() + o0;
          const bool inside = m == kRows && first >= 0 && last <= g.W;
          if (inside && width == nr) {
            outs[chunked] = out;
            ins[chunked] = gx + (static_cast<int64_t>(n) * g.H * g.W + first) * g.C;
            hos[chunked] = ho;
            added[chunked++] = false;
            continue;
          }
          float* c = scratch;
          const int64_t ldc = nr;
          if (inside) {
            // Every window lies inside its input row: read them in place, one kernel row at a time.
            bool add = false;
            for (int kh = 0; kh < g.KH; ++kh) {
              const int hi = ho * g.sh - g.ph + kh * g.dh;
              if (hi < 0 || hi >= g.H) continue;
              const float* a = gx + ((static_cast<int64_t>(n) * g.H + hi) * g.W + first) * g.C;
              const float* b = bp + static_cast<int64_t>(kh) * g.KW * g.C * nr;
              for (int q = 0; q < runs; ++q) {
                tile<NV>(df, a + q * run_step, static_cast<int64_t>(g.sw) * g.C, b + q * run_len * nr,
                         run_len, c, ldc, add);
                add = true;
              }
            }
            if (!add) std::fill(c, c + kRows * nr, 0.0f);
          } else {
            // Windows reaching into the padding (or a short last tile): gather them, zeros for
            // the padding.
            gathered.assign(static_cast<size_t>(kRows * std::max<int64_t>(cols, 1)), 0.0f);
            for (int i = 0; i < m; ++i) {
              for (int kh = 0; kh < g.KH; ++kh) {
                const int hi = ho * g.sh - g.ph + kh * g.dh;
                if (hi < 0 || hi >= g.H) continue;
                for (int kw = 0; kw < g.KW; ++kw) {
                  const int wi = (wo0 + i) * g.sw - g.pw + kw * g.dw;
                  if (wi < 0 || wi >= g.W) continue;
                  std::memcpy(gathered.data() + i * cols + (static_cast<int64_t>(kh) * g.KW + kw) * g.C,
                              gx + ((static_cast<int64_t>(n) * g.H + hi) * g.W + wi) * g.C,
                              sizeof(float) * static_cast<size_t>(g.C));
                }
              }
            }
            tile<NV>(df, gathered.data(), cols, bp, cols, c, ldc, false);
          }
          for (int i = 0; i < m; ++i) {
            std::memcpy(out + i * g.step(), scratch + i * nr, sizeof(float) * static_cast<size_t>(width));
          }
        }
        for (int64_t j0 = 0; j0 < run_len; j0 += chunk) {
          const int64_t len = std::min(chunk, run_len - j0);
          for (int kh = 0; kh < g.KH; ++kh) {
            const float* b = bp + static_cast<int64_t>(kh) * g.KW * g.C * nr + j0 * nr;
            for (int t = 0; t < chunked; ++t) {
              const int hi = hos[t] * g.sh - g.ph + kh * g.dh;
              if (hi < 0 || hi >= g.H) continue;
              const float* a = ins[t] + static_cast<int64_t>(hi) * g.W * g.C + j0;
              for (int q = 0; q < runs; ++q) {
                tile<NV>(df, a + q * run_step, static_cast<int64_t>(g.sw) * g.C, b + q * run_len * nr,
                         len, outs[t], g.step(), added[t]);
                added[t] = true;
              }
            }
          }
        }
        // Tiles whose kernel rows all lie in the padding.
        for (int t = 0; t < chunked; ++t) {
          if (added[t]) continue;
          for (int i = 0; i < kRows; ++i) std::fill(outs[t] + i * g.step(), outs[t] + i * g.step() + nr, 0.0f);
        }
      }
    }
  }, std::max<int64_t>(1, (int64_t{1} << 17) / std::max<int64_t>(unit_work, 1)));
}

void ConvRowsF32(const RowConv& g) {
  const hn::ScalableTag<float> df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t vecs = std::min<int64_t>(kMaxVecs, (g.Cout + L - 1) / L);
  switch (vecs) {
#if HWY_TARGET <= HWY_AVX3
    case 4: return conv_rows<4>(g);
    case 3: return conv_rows<3>(g);
#endif
    case 2: return conv_rows<2>(g);
    default: return conv_rows<1>(g);
  }
}

// Minimal filtering. The input of a row is cut into tiles of m outputs each (at the dilation's
// spacing, so a dilated convolution is d interleaved plain ones); a tile's P input rows become
// P transformed rows, and the products for all tiles of a block are P GEMMs [tiles, C] × [C,
// Cout] with the transformed weights, run by the tile kernel above. The outputs come back by the
// inverse transform, straight into place. Kernels of more than 3 taps are cut into pieces of 2
// and 3 taps whose sums add up, run block by block, so each adds to outputs still in cache.
// Tiles per block: the transformed inputs and products of a block, 2 × 8 × 24 rows, stay in L2
// beside the transformed weights.
constexpr int kWinoTiles = 4 * kRows;

// The transforms of the P points kWinogradPoints[0, P − 1) and ∞. BT: row j holds the
// coefficients, lowest power first, of Π_{l≠j}(x − a_l) over the finite points, and the last
// row those of the whole product. AT for m outputs: row j holds the finite points' j-th powers, and
// the last column takes the point at infinity. With points 0, ±1, ±2, ±1/2 every coefficient is
// exact in float.
template <int P>
struct WinoInput {
  float bt[P][P] = {};
  constexpr WinoInput() {
    for (int j = 0; j < P; ++j) {
      float c[P] = {1.0f};
      int deg = 0;
      for (int l = 0; l < P - 1; ++l) {
        if (l == j) continue;
        // c ← c · (x − a_l)
        for (int e = deg + 1; e > 0; --e) c[e] = c[e - 1] - kWinogradPoints[l] * c[e];
        c[0] = -kWinogradPoints[l] * c[0];
        ++deg;
      }
      for (int k = 0; k < P; ++k) bt[j][k] = c[k];
    }
  }
};

template <int P>
constexpr float wino_at(int m, int j, int i) {
  if (i == P - 1) return j == m - 1 ? 1.0f : 0.0f;
  float p = 1.0f;
  for (int e = 0; e < j; ++e) p *= kWinogradPoints[i];
  return p;
}

// One piece of a kernel, taps [tap0, tap0 + P + 1 − M), over the output positions [p0, p1) of
// one row: p0 and p1 are multiples of M·d (or p1 the row's end), so the block holds whole
// groups of d interleaved tiles. `u` holds the piece's transformed weights.
template <int NV, int P, int M>
void winograd_block(const RowConv& g, const float* u, int tap0, int64_t row, int64_t p0,
                    int64_t p1, bool accumulate, float* vbuf, float* mbuf, int64_t cap,
                    const float* zero) {
  static constexpr WinoInput<P> kIn{};
  const hn::ScalableTag<float> df;
  using V = hn::Vec<decltype(df)>;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t nr = NV * L;
  const int64_t C = g.C, d = g.dw;
  const int64_t panels = (g.Cout + nr - 1) / nr, ldm = panels * nr;
  const int64_t span = M * d;
  const int64_t g0 = p0 / span, nt = ((p1 - p0 + span - 1) / span) * d;
  const int64_t shift = static_cast<int64_t>(tap0) * d - g.pw;  // input offset of the first tap
  const float* xrow = g.x + row * g.W * C;
  float* orow = g.out + row * g.row_stride();
  const auto first_of = [&](int64_t t) { return (g0 + t / d) * span + t % d; };
  // Input transform: v[i][t] = Σ_k BT[i][k] · x[first + k·d]; the missing tiles of the last
  // row tile read zeros.
  for (int64_t t = 0; t < (nt + kRows - 1) / kRows * kRows; ++t) {
    const float* src[P];
    const int64_t first = first_of(t) + shift;
    for (int k = 0; k < P; ++k) {
      const int64_t q = first + k * d;
      src[k] = t < nt && q >= 0 && q < g.W ? xrow + q * C : zero;
    }
    float* vt = vbuf + t * C;
    int64_t c = 0;
    for (; c + L <= C; c += L) {
      V xv[P];
#pragma GCC unroll 8
      for (int k = 0; k < P; ++k) xv[k] = hn::LoadU(df, src[k] + c);
#pragma GCC unroll 8
      for (int i = 0; i < P; ++i) {
        V acc = hn::Zero(df);
#pragma GCC unroll 8
        for (int k = 0; k < P; ++k) {
          if (kIn.bt[i][k] != 0.0f) acc = hn::MulAdd(hn::Set(df, kIn.bt[i][k]), xv[k], acc);
        }
        hn::StoreU(acc, df, vt + i * cap * C + c);
      }
    }
    for (; c < C; ++c) {
      for (int i = 0; i < P; ++i) {
        float acc = 0.0f;
        for (int k = 0; k < P; ++k) acc += kIn.bt[i][k] * src[k][c];
        vt[i * cap * C + c] = acc;
      }
    }
  }
  // The P products, over the row tiles that hold tiles.
  const int64_t row_tiles = (nt + kRows - 1) / kRows;
  for (int i = 0; i < P; ++i) {
    for (int64_t p = 0; p < panels; ++p) {
      const float* bp = u + (i * panels + p) * C * nr;
      for (int64_t rt = 0; rt < row_tiles; ++rt) {
        tile<NV>(df, vbuf + (i * cap + rt * kRows) * C, C, bp, C,
                 mbuf + (i * cap + rt * kRows) * ldm + p * nr, ldm, false);
      }
    }
  }
  // Output transform: y[first + j·d] (+)= Σ_i AT[j][i] · mbuf[i][t].
  for (int64_t t = 0; t < nt; ++t) {
    const int64_t first = first_of(t);
    // The last group's tiles may end, or start, past the row.
    if (first >= g.Wo) continue;
    const int valid = static_cast<int>(std::min<int64_t>(M, (g.Wo - 1 - first) / d + 1));
    float* dst[M];
    for (int j = 0; j < M; ++j) dst[j] = orow + (first + std::min(j, valid - 1) * d) * g.step();
    const float* mt = mbuf + t * ldm;
    int64_t o = 0;
    for (; o + L <= g.Cout; o += L) {
      V mv[P];
#pragma GCC unroll 8
      for (int i = 0; i < P; ++i) mv[i] = hn::LoadU(df, mt + i * cap * ldm + o);
#pragma GCC unroll 8
      for (int j = 0; j < M; ++j) {
        if (j >= valid) break;
        V acc = accumulate ? hn::LoadU(df, dst[j] + o) : hn::Zero(df);
#pragma GCC unroll 8
        for (int i = 0; i < P; ++i) {
          if (wino_at<P>(M, j, i) != 0.0f) {
            acc = hn::MulAdd(hn::Set(df, wino_at<P>(M, j, i)), mv[i], acc);
          }
        }
        hn::StoreU(acc, df, dst[j] + o);
      }
    }
    for (; o < g.Cout; ++o) {
      for (int j = 0; j < valid; ++j) {
        float acc = accumulate ? dst[j][o] : 0.0f;
        for (int i = 0; i < P; ++i) acc += wino_at<P>(M, j, i) * mt[i * cap * ldm + o];
        dst[j][o] = acc;
      }
    }
  }
}

// The outputs of [p0, p1) whose window lies wholly in the padding set to 0: the transforms mix
// a tile's inputs, so they would otherwise carry the rounding of their neighbours' sums.
void zero_padding_outputs(const RowConv& g, int64_t row, int64_t p0, int64_t p1) {
  float* orow = g.out + row * g.row_stride();
  const int64_t reach = static_cast<int64_t>(g.KW - 1) * g.dw;
  for (int64_t p = p0; p < p1; ++p) {
    const int64_t q0 = p - g.pw;
    if (q0 >= 0 && q0 + reach < g.W) continue;  // wholly inside
    bool any = false;
    for (int k = 0; k < g.KW && !any; ++k) {
      const int64_t q = q0 + static_cast<int64_t>(k) * g.dw;
      any = q >= 0 && q < g.W;
    }
    if (!any) std::fill_n(orow + p * g.step(), g.Cout, 0.0f);
  }
}

template <int NV, int P>
void run_piece(const RowConv& g, int taps, const float* u, int tap0, int64_t r, int64_t p0,
               int64_t p1, bool acc, float* vbuf, float* mbuf, int64_t cap, const float* zero) {
  switch (taps) {
    case 2:
      if constexpr (P >= 3) {
        return winograd_block<NV, P, P - 1>(g, u, tap0, r, p0, p1, acc, vbuf, mbuf, cap,
                                              zero);
      }
      break;
    case 3:
      if constexpr (P >= 4) {
        return winograd_block<NV, P, P - 2>(g, u, tap0, r, p0, p1, acc, vbuf, mbuf, cap,
                                              zero);
      }
      break;
    case 4:
      if constexpr (P >= 5) {
        return winograd_block<NV, P, P - 3>(g, u, tap0, r, p0, p1, acc, vbuf, mbuf, cap,
                                              zero);
      }
      break;
    case 5:
      if constexpr (P >= 6) {
        return winograd_block<NV, P, P - 4>(g, u, tap0, r, p0, p1, acc, vbuf, mbuf, cap,
                                              zero);
      }
      break;
    default: break;
  }
  HWY_ASSERT(false);
}

template <int NV, int P>
void winograd_over(const RowConv& g, const WinogradPlan& plan) {
  const hn::ScalableTag<float> df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t nr = NV * L;
  const int64_t C = g.C, K = g.KW, d = g.dw;
  const int64_t panels = (g.Cout + nr - 1) / nr, ldm = panels * nr;
  const int npieces = plan.pieces;
  const int tap0s[3] = {0, plan.taps[0], plan.taps[0] + plan.taps[1]};
  // Transformed weights of each piece, [point][panel][C][nr], channels past Cout zero. Tasks
  // take a piece, a panel and a run of input channels: its taps are gathered lane-major, a cache
  // line of each weight row at a time, and transformed a vector at a time.
  const int64_t piece_size = P * ldm * C;
  ScratchFloats u(npieces * piece_size);
  constexpr int64_t kChannelRun = 16;
  const int64_t runs = (C + kChannelRun - 1) / kChannelRun;
  parallel_for(npieces * panels * runs, [&](int64_t j0, int64_t j1) {
    alignas(64) float w_lanes[5][kChannelRun][kMaxVecs * HWY_LANES(float)];
    for (int64_t j = j0; j < j1; ++j) {
      const int piece = static_cast<int>(j / (panels * runs));
      const int taps = plan.taps[piece], tap0 = tap0s[piece];
      const WinogradTransforms& tf = winograd_transforms(P, taps);
      const int64_t p = (j / runs) % panels, c0 = (j % runs) * kChannelRun;
      const int64_t nc = std::min(kChannelRun, C - c0);
      for (int64_t lane = 0; lane < nr; ++lane) {
        const int64_t o = p * nr + lane;
        for (int k = 0; k < taps; ++k) {
          const float* src = g.w + (o * K + tap0 + k) * C + c0;
          for (int64_t c = 0; c < nc; ++c) w_lanes[k][c][lane] = o < g.Cout ? src[c] : 0.0f;
        }
      }
      float* up = u.get() + piece * piece_size;
      for (int i = 0; i < P; ++i) {
        float* dst = up + ((i * panels + p) * C + c0) * nr;
        for (int64_t c = 0; c < nc; ++c) {
          for (int64_t v = 0; v < nr; v += L) {
            hn::Vec<decltype(df)> acc = hn::Zero(df);
            for (int k = 0; k < taps; ++k) {
              acc = hn::MulAdd(hn::Set(df, tf.G[i][k]), hn::Load(df, &w_lanes[k][c][v]), acc);
            }
            hn::StoreU(acc, df, dst + c * nr + v);
          }
        }
      }
    }
  }, std::max<int64_t>(1, 8192 / std::max<int64_t>(kChannelRun * 4 * nr, 1)));
  // Blocks of output positions hold whole tile groups of every piece, about kWinoTiles tiles of
  // the piece with the smallest tiles; the pieces run one after the other over a block, so the
  // block's outputs stay in cache between them.
  int64_t unit = 1, m_min = P;
  for (int p = 0; p < npieces; ++p) {
    const int64_t m = P + 1 - plan.taps[p];
    unit = std::lcm(unit, m);
    m_min = std::min(m_min, m);
  }
  unit *= d;
  // Short rows take smaller blocks, so that every thread gets some.
  const int64_t rows = static_cast<int64_t>(g.N) * g.H;
  const int64_t row_units = (g.Wo + unit - 1) / unit;
  const int64_t per_row = (2 * thread_count() + rows - 1) / rows;  // blocks wanted per row
  const int64_t block =
      unit * std::clamp<int64_t>(row_units / per_row, 1, std::max<int64_t>(1, kWinoTiles * m_min / unit));
  const int64_t cap = (block / m_min + kRows - 1) / kRows * kRows;  // tiles a buffer holds
  const int64_t blocks = (g.Wo + block - 1) / block;
  const int64_t block_work = block * P * C * ldm;
  parallel_for(rows * blocks, [&](int64_t b0, int64_t b1) {
    ScratchFloats vbuf(P * cap * C), mbuf(P * cap * ldm);
    std::vector<float> zero(static_cast<size_t>(C), 0.0f);
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t r = b / blocks, p0 = (b % blocks) * block;
      const int64_t p1 = std::min<int64_t>(g.Wo, p0 + block);
      for (int p = 0; p < npieces; ++p) {
        run_piece<NV, P>(g, plan.taps[p], u.get() + p * piece_size, tap0s[p], r, p0, p1, p > 0,
                         vbuf.get(), mbuf.get(), cap, zero.data());
      }
      zero_padding_outputs(g, r, p0, p1);
    }
  }, std::max<int64_t>(1, (int64_t{1} << 18) / std::max<int64_t>(block_work, 1)));
}

template <int NV>
void winograd(const RowConv& g) {
  const WinogradPlan plan = winograd_plan(g.KW);
  switch (plan.points) {
    // Only the point counts winograd_plan chooses are compiled.
    case 4: return winograd_over<NV, 4>(g, plan);
    default: HWY_ASSERT(false);
  }
}

void WinogradF32(const RowConv& g) {
  const hn::ScalableTag<float> df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t vecs = std::min<int64_t>(kMaxVecs, (g.Cout + L - 1) / L);
  switch (vecs) {
#if HWY_TARGET <= HWY_AVX3
    case 4: return winograd<4>(g);
    case 3: return winograd<3>(g);
#endif
    case 2: return winograd<2>(g);
    default: return winograd<1>(g);
  }
}

// Depthwise: each channel convolved with its own filter. Vectors run over channels; a tile of
// kDepthRows positions keeps its sums in registers over all taps, so each input vector is loaded
// once per tap and each output written once.
constexpr int kDepthRows = 8;

void DepthwiseF32(const RowConv& g) {
  const hn::ScalableTag<float> df;
  using V = hn::Vec<decltype(df)>;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t C = g.C;
  const int KK = g.KH * g.KW;
  // Filters tap-major, [KK, C], so that a tap's weights for consecutive channels are one vector.
  std::unique_ptr<float[]> wt(new float[static_cast<size_t>(std::max<int64_t>(KK * C, 1))]);
  for (int64_t c = 0; c < C; ++c) {
    for (int kk = 0; kk < KK; ++kk) wt[kk * C + c] = g.w[c * KK + kk];
  }
  const int64_t cv = C / L * L;  // channels covered by whole vectors; the rest one at a time
  // Output positions whose taps all lie inside the input row: [lo, hi).
  const int64_t span = static_cast<int64_t>(g.KW - 1) * g.dw;
  const int64_t lo = std::min<int64_t>(g.Wo, (g.pw + g.sw - 1) / g.sw);
  const int64_t hi = g.W - 1 - span + g.pw < 0
                         ? 0
                         : std::min<int64_t>(g.Wo, (g.W - 1 - span + g.pw) / g.sw + 1);
  constexpr int64_t kBlock = 4 * kDepthRows;
  const int64_t blocks = (g.Wo + kBlock - 1) / kBlock;
  const int64_t tasks = static_cast<int64_t>(g.N) * g.Ho * blocks;
  parallel_for(tasks, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t r = t / blocks;
      const int n = static_cast<int>(r / g.Ho), ho = static_cast<int>(r % g.Ho);
      const int64_t w0 = (t % blocks) * kBlock, w1 = std::min<int64_t>(g.Wo, w0 + kBlock);
      float* orow = g.out + r * g.Wo * C;
      // Input rows of the kernel rows that lie inside the input.
      const float* rows[64];
      int taps_h[64];
      int nh = 0;
      for (int kh = 0; kh < g.KH && nh < 64; ++kh) {
        const int hi_row = ho * g.sh - g.ph + kh * g.dh;
        if (hi_row < 0 || hi_row >= g.H) continue;
        rows[nh] = g.x + (static_cast<int64_t>(n) * g.H + hi_row) * g.W * C;
        taps_h[nh++] = kh;
      }
      // One position, with its taps checked against the row's ends.
      const auto single = [&](int64_t wo) {
        float* o = orow + wo * C;
        std::fill(o, o + C, 0.0f);
        for (int a = 0; a < nh; ++a) {
          for (int kw = 0; kw < g.KW; ++kw) {
            const int64_t wi = wo * g.sw - g.pw + static_cast<int64_t>(kw) * g.dw;
            if (wi < 0 || wi >= g.W) continue;
            const float* xv = rows[a] + wi * C;
            const float* wv = wt.get() + static_cast<int64_t>(taps_h[a] * g.KW + kw) * C;
            int64_t c = 0;
            for (; c < cv; c += L) {
              hn::StoreU(hn::MulAdd(hn::LoadU(df, xv + c), hn::LoadU(df, wv + c), hn::LoadU(df, o + c)),
                         df, o + c);
            }
            for (; c < C; ++c) o[c] += xv[c] * wv[c];
          }
        }
      };
      int64_t wo = w0;
      for (; wo < w1 && wo < lo; ++wo) single(wo);
      for (; wo + kDepthRows <= std::min(w1, hi); wo += kDepthRows) {
        const int64_t base = wo * g.sw - g.pw;
        for (int64_t c = 0; c < cv; c += L) {
          V acc[kDepthRows];
#pragma GCC unroll 8
          for (int i = 0; i < kDepthRows; ++i) acc[i] = hn::Zero(df);
          for (int a = 0; a < nh; ++a) {
            for (int kw = 0; kw < g.KW; ++kw) {
              const V wv = hn::LoadU(df, wt.get() + static_cast<int64_t>(taps_h[a] * g.KW + kw) * C + c);
              const float* xv = rows[a] + (base + static_cast<int64_t>(kw) * g.dw) * C + c;
#pragma GCC unroll 8
              for (int i = 0; i < kDepthRows; ++i) {
                acc[i] = hn::MulAdd(hn::LoadU(df, xv + i * g.sw * C), wv, acc[i]);
              }
            }
          }
#pragma GCC unroll 8
          for (int i = 0; i < kDepthRows; ++i) hn::StoreU(acc[i], df, orow + (wo + i) * C + c);
        }
        for (int64_t c = cv; c < C; ++c) {
          for (int i = 0; i < kDepthRows; ++i) {
            float sum = 0.0f;
            for (int a = 0; a < nh; ++a) {
              for (int kw = 0; kw < g.KW; ++kw) {
                sum += rows[a][(base + i * g.sw + static_cast<int64_t>(kw) * g.dw) * C + c] *
                       wt[static_cast<int64_t>(taps_h[a] * g.KW + kw) * C + c];
              }
            }
            orow[(wo + i) * C + c] = sum;
          }
        }
      }
      for (; wo < w1; ++wo) single(wo);
    }
  }, std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(kBlock * C * KK, 1)));
}

void DepthwiseTransposeF32(const DepthwiseTranspose& g) {
  const hn::ScalableTag<float> df;
  using V = hn::Vec<decltype(df)>;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t C = g.C, K = g.K;
  // Filters tap-major, [K, C].
  ScratchFloats wt(K * C);
  for (int64_t c = 0; c < C; ++c) {
    for (int64_t k = 0; k < K; ++k) wt.get()[k * C + c] = g.w[c * K + k];
  }
  const int64_t cv = C / L * L;
  // Output p takes tap k from input t / stride where t = p + padding − k·dilation is a
  // multiple of the stride inside the input: about K / stride taps each.
  const int64_t per_position = C * std::max<int64_t>(1, K / g.stride);
  parallel_for(static_cast<int64_t>(g.N) * g.Lout, [&](int64_t q0, int64_t q1) {
    std::vector<const float*> xs(static_cast<size_t>(K)), ws(static_cast<size_t>(K));
    for (int64_t q = q0; q < q1; ++q) {
      const int64_t n = q / g.Lout, p = q % g.Lout;
      int taps = 0;
      for (int64_t k = 0; k < K; ++k) {
        const int64_t t = p + g.padding - k * g.dilation;
        if (t < 0 || t % g.stride != 0 || t / g.stride >= g.L) continue;
        xs[taps] = g.x + (n * g.L + t / g.stride) * C;
        ws[taps++] = wt.get() + k * C;
      }
      float* o = g.out + q * C;
      int64_t c = 0;
      for (; c + 2 * L <= cv; c += 2 * L) {
        V a0 = hn::Zero(df), a1 = hn::Zero(df);
        for (int j = 0; j < taps; ++j) {
          a0 = hn::MulAdd(hn::LoadU(df, xs[j] + c), hn::LoadU(df, ws[j] + c), a0);
          a1 = hn::MulAdd(hn::LoadU(df, xs[j] + c + L), hn::LoadU(df, ws[j] + c + L), a1);
        }
        hn::StoreU(a0, df, o + c);
        hn::StoreU(a1, df, o + c + L);
      }
      for (; c < cv; c += L) {
        V a = hn::Zero(df);
        for (int j = 0; j < taps; ++j) a = hn::MulAdd(hn::LoadU(df, xs[j] + c), hn::LoadU(df, ws[j] + c), a);
        hn::StoreU(a, df, o + c);
      }
      for (; c < C; ++c) {
        float a = 0.0f;
        for (int j = 0; j < taps; ++j) a += xs[j][c] * ws[j][c];
        o[c] = a;
      }
    }
  }, std::max<int64_t>(1, (int64_t{1} << 14) / std::max<int64_t>(per_position, 1)));
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(ConvRowsF32);
HWY_EXPORT(DepthwiseF32);
HWY_EXPORT(WinogradF32);
HWY_EXPORT(DepthwiseTransposeF32);

void conv_rows_f32(const RowConv& g) { HWY_DYNAMIC_DISPATCH(ConvRowsF32)(g); }
void conv_depthwise_f32(const RowConv& g) { HWY_DYNAMIC_DISPATCH(DepthwiseF32)(g); }
void conv_winograd_f32(const RowConv& g) { HWY_DYNAMIC_DISPATCH(WinogradF32)(g); }
void conv_transpose_depthwise_f32(const DepthwiseTranspose& g) {
  HWY_DYNAMIC_DISPATCH(DepthwiseTransposeF32)(g);
}

}  // namespace tensor::cpu
#endif
