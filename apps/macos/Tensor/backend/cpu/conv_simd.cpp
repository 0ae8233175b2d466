// Register-tiled kernels of the float32 convolution, compiled for every x86 target Highway knows
// and picked at run time.
//
// With channels last, the C values one kernel tap reads are consecutive (all KW·C of a kernel
// row when the dilation along W is 1), and the windows of neighbouring output positions lie a
// fixed distance apart (stride·C). So the column matrix of im2col already exists inside the
// input, with a row stride of stride·C: a tile of MR positions × NR output channels is a plain
// GEMM tile read straight from x, without gathering. Only tiles whose windows reach into the
// padding are gathered into a small buffer.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/conv_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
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
  // The weights as panels of nr output channels, [panel][cols][nr], the missing channels of the
  // last panel zero.
  std::vector<float> packed(static_cast<size_t>(panels * cols * nr), 0.0f);
  for (int64_t o = 0; o < g.Cout; ++o) {
    float* dst = packed.data() + (o / nr) * cols * nr + o % nr;
    const float* src = g.w + o * cols;
    for (int64_t j = 0; j < cols; ++j) dst[j * nr] = src[j];
  }
  const int64_t per_row = (g.Wo + kRows - 1) / kRows;
  const int64_t units = static_cast<int64_t>(g.N) * g.Ho * per_row;
  const int64_t unit_work = kRows * std::max<int64_t>(cols, 1) * g.Cout;
  parallel_for(units, [&](int64_t u0, int64_t u1) {
    std::vector<float> gathered;
    alignas(64) float scratch[kRows * kMaxVecs * HWY_LANES(float)];
    for (int64_t p = 0; p < panels; ++p) {
      const float* bp = packed.data() + p * cols * nr;
      const int64_t o0 = p * nr, width = std::min<int64_t>(nr, g.Cout - o0);
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t r = u / per_row;
        const int n = static_cast<int>(r / g.Ho), ho = static_cast<int>(r % g.Ho);
        const int wo0 = static_cast<int>(u % per_row) * kRows;
        const int m = std::min(kRows, g.Wo - wo0);
        const int64_t first = static_cast<int64_t>(wo0) * g.sw - g.pw;
        const int64_t last =
            static_cast<int64_t>(wo0 + kRows - 1) * g.sw - g.pw + static_cast<int64_t>(g.KW - 1) * g.dw + 1;
        float* out = g.out + ((static_cast<int64_t>(n) * g.Ho + ho) * g.Wo + wo0) * g.Cout + o0;
        const bool direct = m == kRows && width == nr;
        float* c = direct ? out : scratch;
        const int64_t ldc = direct ? g.Cout : nr;
        if (m == kRows && first >= 0 && last <= g.W) {
          // Every window lies inside its input row: read them in place, one kernel row at a time.
          bool add = false;
          for (int kh = 0; kh < g.KH; ++kh) {
            const int hi = ho * g.sh - g.ph + kh * g.dh;
            if (hi < 0 || hi >= g.H) continue;
            const float* a = g.x + ((static_cast<int64_t>(n) * g.H + hi) * g.W + first) * g.C;
            const float* b = bp + static_cast<int64_t>(kh) * g.KW * g.C * nr;
            for (int q = 0; q < runs; ++q) {
              tile<NV>(df, a + q * run_step, static_cast<int64_t>(g.sw) * g.C, b + q * run_len * nr,
                       run_len, c, ldc, add);
              add = true;
            }
          }
          if (!add) {
            for (int i = 0; i < kRows; ++i) std::fill(c + i * ldc, c + i * ldc + nr, 0.0f);
          }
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
                            g.x + ((static_cast<int64_t>(n) * g.H + hi) * g.W + wi) * g.C,
                            sizeof(float) * static_cast<size_t>(g.C));
              }
            }
          }
          tile<NV>(df, gathered.data(), cols, bp, cols, c, ldc, false);
        }
        if (!direct) {
          for (int i = 0; i < m; ++i) {
            std::memcpy(out + i * g.Cout, scratch + i * nr, sizeof(float) * static_cast<size_t>(width));
          }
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

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(ConvRowsF32);

void conv_rows_f32(const RowConv& g) { HWY_DYNAMIC_DISPATCH(ConvRowsF32)(g); }

}  // namespace tensor::cpu
#endif
