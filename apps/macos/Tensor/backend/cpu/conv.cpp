#include "Tensor/backend/cpu/conv.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "Tensor/DtypeDispatch.h"
#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/gemm.h"
#include "Tensor/backend/cpu/gemms/gemv.h"

namespace tensor::cpu {

namespace {

// Bounds each task's column buffer to about this many elements.
constexpr int64_t kColumnBudget = int64_t{1} << 16;

struct Geometry {
  int N, H, W, C, Ho, Wo, Cout, KH, KW, Cg, Cog, groups;
  std::array<int, 2> s, p, d;
};

// The channels of each group made consecutive, [groups, outer, W + 2·pad, Cg] from
// [outer, W, groups·Cg] with `pad` zero positions at both ends of each row, so that a group's
// windows are runs of consecutive values the dense kernels read in place, as with one group,
// and windows reaching into the padding need no gathering. One pass over the input, against
// Cout/groups · taps products per value.
ScratchFloats group_major(const float* x, int64_t outer, int64_t W, int groups, int Cg, int pad) {
  const int64_t Wp = W + 2 * pad, rows = outer * W;
  ScratchFloats out(outer * Wp * groups * Cg);
  float* dst = out.get();
  const size_t bytes = sizeof(float) * static_cast<size_t>(Cg);
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    for (int grp = 0; grp < groups; ++grp) {
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t row = r / W, q = r % W;
        float* d = dst + ((grp * outer + row) * Wp + pad + q) * Cg;
        std::memcpy(d, x + (r * groups + grp) * Cg, bytes);
      }
    }
  }, std::max<int64_t>(1, 16384 / std::max<int64_t>(int64_t{groups} * Cg, 1)));
  for (int64_t row = 0; row < groups * outer; ++row) {
    float* d = dst + row * Wp * Cg;
    std::fill(d, d + static_cast<int64_t>(pad) * Cg, 0.0f);
    std::fill(d + (pad + W) * Cg, d + Wp * Cg, 0.0f);
  }
  return out;
}

// One channel per group: a direct loop, vectorised over output channels.
template <typename T>
void depthwise(const T* x, const T* w, T* out, const Geometry& g) {
  const int KK = g.KH * g.KW;
  std::vector<T> wt(static_cast<size_t>(KK) * g.Cout);  // [KK, Cout]
  for (int o = 0; o < g.Cout; ++o) {
    for (int kk = 0; kk < KK; ++kk) wt[static_cast<size_t>(kk) * g.Cout + o] = w[o * KK + kk];
  }
  const int64_t rows = static_cast<int64_t>(g.N) * g.Ho;
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int n = static_cast<int>(r / g.Ho), ho = static_cast<int>(r % g.Ho);
      for (int wo = 0; wo < g.Wo; ++wo) {
        T* acc = out + ((static_cast<int64_t>(n) * g.Ho + ho) * g.Wo + wo) * g.Cout;
        std::fill(acc, acc + g.Cout, T(0));
        for (int kh = 0; kh < g.KH; ++kh) {
          const int hi = ho * g.s[0] - g.p[0] + kh * g.d[0];
          if (hi < 0 || hi >= g.H) continue;
          for (int kw = 0; kw < g.KW; ++kw) {
            const int wi = wo * g.s[1] - g.p[1] + kw * g.d[1];
            if (wi < 0 || wi >= g.W) continue;
            const T* xv = x + ((static_cast<int64_t>(n) * g.H + hi) * g.W + wi) * g.C;
            const T* wv = wt.data() + static_cast<size_t>(kh * g.KW + kw) * g.Cout;
            if (g.Cog == 1) {
              for (int o = 0; o < g.Cout; ++o) acc[o] += xv[o] * wv[o];
            } else {
              for (int o = 0; o < g.Cout; ++o) acc[o] += xv[o / g.Cog] * wv[o];
            }
          }
        }
      }
    }
  }, std::max<int64_t>(1, 4096 / std::max(1, g.Wo * g.Cout)));
}

template <typename T>
void conv2d_typed(const Array& xa, const Array& wa, Array& oa, const Geometry& g) {
  const T* x = xa.data<T>();
  const T* w = wa.data<T>();
  T* out = oa.data<T>();
  if (oa.size() == 0) return;
  if (g.Cg == 1 && g.groups > 1) {
    if constexpr (std::is_same_v<T, float>) {
      if (g.Cog == 1 && g.KH <= 64) {
        conv_depthwise_f32(RowConv{x, w, out, g.N, g.H, g.W, g.C, g.Ho, g.Wo, g.Cout, g.KH, g.KW,
                                   g.s[0], g.s[1], g.p[0], g.p[1], g.d[0], g.d[1]});
        return;
      }
      if (g.KH <= 64) {
        // Several filters per channel: each input channel repeated once per filter makes it a
        // plain depthwise convolution over Cout channels, in one pass over the input.
        const int64_t rows = static_cast<int64_t>(g.N) * g.H * g.W;
        ScratchFloats xr(rows * g.Cout);
        float* dst = xr.get();
        parallel_for(rows, [&](int64_t r0, int64_t r1) {
          for (int64_t r = r0; r < r1; ++r) {
            for (int o = 0; o < g.Cout; ++o) dst[r * g.Cout + o] = x[r * g.C + o / g.Cog];
          }
        }, std::max<int64_t>(1, 16384 / std::max(1, g.Cout)));
        conv_depthwise_f32(RowConv{xr.get(), w, out, g.N, g.H, g.W, g.Cout, g.Ho, g.Wo, g.Cout, g.KH,
                                   g.KW, g.s[0], g.s[1], g.p[0], g.p[1], g.d[0], g.d[1]});
        return;
      }
    }
    depthwise(x, w, out, g);
    return;
  }
  const int64_t positions = static_cast<int64_t>(g.N) * g.Ho * g.Wo;
  if constexpr (std::is_same_v<T, float>) {
    // Windows of consecutive input values are read in place by the tiled kernels. Very few
    // output channels would leave most of a tile's lanes idle, below about a hundred positions
    // packing the weights costs more than the product, and runs of under 4 values (one input
    // channel, a short kernel) cost a pass over the accumulators each; those stay with im2col.
    // A kernel of 7 over one channel (a codec's first layer) ran 3 to 5 times faster tiled.
    const int64_t run = g.d[1] == 1 ? static_cast<int64_t>(g.KW) * g.Cg : g.Cg;
    if (g.groups == 1) {
      const RowConv rc{x, w, out, g.N, g.H, g.W, g.C, g.Ho, g.Wo, g.Cout, g.KH, g.KW,
                       g.s[0], g.s[1], g.p[0], g.p[1], g.d[0], g.d[1]};
      if (winograd_suits(rc)) {
        conv_winograd_f32(rc);
        return;
      }
      if (g.Cout >= 8 && positions >= 128 && run >= 4) {
        conv_rows_f32(rc);
        return;
      }
    } else if (g.Cog >= 8 && positions >= 128 && run >= 8) {
      // Each group a convolution with one group over its channels made consecutive, writing
      // its output channels in place, all in one pass of the tiled kernel, with the row padding
      // as zeros in the copy so that tiles reaching into it need no gathering. Minimal filtering
      // group by group measured 1.5 times slower at 8 groups of 64 channels, 7 taps: a pass
      // per group and piece, each waiting for the slowest thread.
      const int pad = g.p[1];
      const int64_t outer = static_cast<int64_t>(g.N) * g.H, Wp = g.W + 2 * pad;
      const ScratchFloats xg = group_major(x, outer, g.W, g.groups, g.Cg, pad);
      RowConv rc{xg.get(), w, out, g.N, g.H, static_cast<int>(Wp), g.Cg, g.Ho, g.Wo, g.Cog, g.KH,
                 g.KW, g.s[0], g.s[1], g.p[0], 0, g.d[0], g.d[1]};
      rc.out_step = g.Cout;
      rc.groups = g.groups;
      rc.x_group = outer * Wp * g.Cg;
      rc.w_group = static_cast<int64_t>(g.Cog) * g.KH * g.KW * g.Cg;
      rc.out_group = g.Cog;
      conv_rows_f32(rc);
      return;
    }
  }
  const int64_t cols = static_cast<int64_t>(g.KH) * g.KW * g.Cg;
  // A 1x1 kernel with unit stride and no padding reads the input rows directly.
  const bool direct = g.KH == 1 && g.KW == 1 && g.s[0] == 1 && g.s[1] == 1 && g.p[0] == 0 &&
                      g.p[1] == 0;
  if (direct) {
    for (int grp = 0; grp < g.groups; ++grp) {
      matmul<T>(x + static_cast<int64_t>(grp) * g.Cg, w + static_cast<int64_t>(grp) * g.Cog * cols,
                out + static_cast<int64_t>(grp) * g.Cog, positions, g.Cog, cols, false, g.C, true,
                cols, g.Cout, 1.0f, 0.0f);
    }
    return;
  }
  // Each task gathers the columns of a few output positions into a buffer that stays in cache
  // and multiplies it right away, so the column matrix is never written out whole.
  const int64_t block = std::max<int64_t>(1, std::min<int64_t>(256, kColumnBudget / cols));
  parallel_for(positions, [&](int64_t q0, int64_t q1) {
    std::unique_ptr<T[]> buf(new T[static_cast<size_t>(std::min(block, q1 - q0) * cols)]);
    for (int64_t p0 = q0; p0 < q1; p0 += block) {
      const int64_t np = std::min(block, q1 - p0);
      for (int grp = 0; grp < g.groups; ++grp) {
        for (int64_t i = 0; i < np; ++i) {
          const int64_t pos = p0 + i;
          const int wo = static_cast<int>(pos % g.Wo);
          const int ho = static_cast<int>((pos / g.Wo) % g.Ho);
          const int n = static_cast<int>(pos / (static_cast<int64_t>(g.Wo) * g.Ho));
          T* row = buf.get() + i * cols;
          for (int kh = 0; kh < g.KH; ++kh) {
            const int hi = ho * g.s[0] - g.p[0] + kh * g.d[0];
            for (int kw = 0; kw < g.KW; ++kw) {
              const int wi = wo * g.s[1] - g.p[1] + kw * g.d[1];
              T* dst = row + (static_cast<int64_t>(kh) * g.KW + kw) * g.Cg;
              if (hi < 0 || hi >= g.H || wi < 0 || wi >= g.W) {
                std::fill(dst, dst + g.Cg, T(0));
              } else {
                const T* src = x + ((static_cast<int64_t>(n) * g.H + hi) * g.W + wi) * g.C +
                               static_cast<int64_t>(grp) * g.Cg;
                std::memcpy(dst, src, sizeof(T) * static_cast<size_t>(g.Cg));
              }
            }
          }
        }
        matmul<T>(buf.get(), w + static_cast<int64_t>(grp) * g.Cog * cols,
                  out + p0 * g.Cout + static_cast<int64_t>(grp) * g.Cog, np, g.Cog, cols, false,
                  cols, true, cols, g.Cout, 1.0f, 0.0f);
      }
    }
  }, block);
}

// Whether a transposed convolution's phases are long and wide enough for the dense kernels.
bool phases_suit(int L, int C, int Cout) { return L >= 128 && C >= 8 && Cout >= 8; }

// A float32 transposed convolution with unit dilation is `stride` plain ones, one per output
// phase: the outputs p with p + padding ≡ r (mod stride) take the taps k ≡ r, in reverse
// order, over consecutive inputs. Each phase runs in the dense kernels and writes its outputs in
// place, every stride-th position, so nothing is scattered or summed twice. x [N, L, C] and
// w [Cout, K, C] are packed; output position p of batch n starts at out + (n·Lout + p)·ldo.
void conv_transpose_phases(const float* x, const float* w, float* out, int N, int L, int C,
                           int Cout, int K, int Lout, int64_t ldo, int stride, int padding) {
  for (int r = 0; r < stride; ++r) {
    const int p_first = ((r - padding) % stride + stride) % stride;
    if (p_first >= Lout) continue;
    const int count = (Lout - 1 - p_first) / stride + 1;
    const int taps = r < K ? (K - r + stride - 1) / stride : 0;
    if (taps == 0) {
      for (int n = 0; n < N; ++n) {
        for (int i = 0; i < count; ++i) {
          float* dst = out + (static_cast<int64_t>(n) * Lout + p_first + static_cast<int64_t>(i) * stride) * ldo;
          std::fill(dst, dst + Cout, 0.0f);
        }
      }
      continue;
    }
    // The phase's taps, last first: wr[o, j, c] = w[o, r + (taps − 1 − j)·stride, c].
    ScratchFloats wr(static_cast<int64_t>(Cout) * taps * C);
    for (int o = 0; o < Cout; ++o) {
      for (int j = 0; j < taps; ++j) {
        const float* src = w + (static_cast<int64_t>(o) * K + r + (taps - 1 - j) * stride) * C;
        std::copy(src, src + C, wr.get() + (static_cast<int64_t>(o) * taps + j) * C);
      }
    }
    // Output i of the phase is input position q0 + i with its taps reaching back taps − 1.
    const int q0 = (p_first + padding - r) / stride;
    RowConv rc{x, wr.get(), out + static_cast<int64_t>(p_first) * ldo, N, 1, L, C,
               1, count, Cout, 1, taps, 1, 1, 0, taps - 1 - q0, 1, 1};
    rc.out_step = static_cast<int64_t>(stride) * ldo;
    rc.out_row = static_cast<int64_t>(Lout) * ldo;
    if (winograd_suits(rc)) {
      conv_winograd_f32(rc);
    } else {
      conv_rows_f32(rc);
    }
  }
}

template <typename T>
void conv_transpose1d_typed(const Array& xa, const Array& wa, Array& oa, int stride, int padding,
                            int dilation, int groups) {
  const int N = xa.shape(0), L = xa.shape(1), C = xa.shape(2);
  const int Cout = wa.shape(0), K = wa.shape(1), Cg = wa.shape(2);
  const int Lout = oa.shape(1), Cog = Cout / groups;
  const T* x = xa.data<T>();
  const T* w = wa.data<T>();
  T* out = oa.data<T>();
  if (oa.size() == 0) return;
  if (L == 0) {
    std::fill(out, out + oa.size(), T(0));
    return;
  }
  if constexpr (std::is_same_v<T, float>) {
    if (groups == C && Cg == 1 && Cog == 1) {
      conv_transpose_depthwise_f32({x, w, out, N, L, C, K, Lout, stride, padding, dilation});
      return;
    }
    if (dilation == 1 && phases_suit(L, Cg, Cog)) {
      if (groups == 1) {
        conv_transpose_phases(x, w, out, N, L, C, Cout, K, Lout, Cout, stride, padding);
      } else {
        const ScratchFloats xg = group_major(x, N, L, groups, Cg, 0);
        for (int grp = 0; grp < groups; ++grp) {
          conv_transpose_phases(xg.get() + static_cast<int64_t>(grp) * N * L * Cg,
                                w + static_cast<int64_t>(grp) * Cog * K * Cg, out + grp * Cog, N, L,
                                Cg, Cog, K, Lout, Cout, stride, padding);
        }
      }
      return;
    }
  }
  // The weights regrouped tap-major, [groups, K, Cog, Cg], so that one row of the product holds
  // tap after tap the Cog values that tap adds to one output position.
  const int64_t cols = static_cast<int64_t>(K) * Cog;
  std::vector<T> wk(static_cast<size_t>(groups * cols * Cg));
  for (int grp = 0; grp < groups; ++grp) {
    for (int o = 0; o < Cog; ++o) {
      for (int k = 0; k < K; ++k) {
        const T* src = w + ((static_cast<int64_t>(grp) * Cog + o) * K + k) * Cg;
        std::copy(src, src + Cg, wk.data() + ((static_cast<int64_t>(grp) * K + k) * Cog + o) * Cg);
      }
    }
  }
  std::unique_ptr<T[]> buf(new T[static_cast<size_t>(static_cast<int64_t>(L) * cols)]);
  for (int n = 0; n < N; ++n) {
    for (int grp = 0; grp < groups; ++grp) {
      // buf[i, (k, o)] = Σ_c x[n, i, c] · w[o, k, c] within the group.
      matmul<T>(x + static_cast<int64_t>(n) * L * C + static_cast<int64_t>(grp) * Cg,
                wk.data() + static_cast<int64_t>(grp) * cols * Cg, buf.get(), L, cols, Cg, false,
                C, true, Cg, cols, 1.0f, 0.0f);
      T* on = out + static_cast<int64_t>(n) * Lout * Cout + static_cast<int64_t>(grp) * Cog;
      // Each output position gathers the taps that land on it, so positions run in parallel.
      parallel_for(Lout, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; ++p) {
          T* dst = on + p * Cout;
          std::fill(dst, dst + Cog, T(0));
          for (int k = 0; k < K; ++k) {
            const int64_t t = p + padding - static_cast<int64_t>(k) * dilation;
            if (t < 0 || t % stride != 0 || t / stride >= L) continue;
            const T* src = buf.get() + (t / stride) * cols + static_cast<int64_t>(k) * Cog;
            for (int o = 0; o < Cog; ++o) dst[o] += src[o];
          }
        }
      }, std::max<int64_t>(1, 8192 / std::max(1, Cog * K)));
    }
  }
}

}  // namespace

const WinogradTransforms& winograd_transforms(int P, int K) {
  // Built once in double: G[j][k] = a_j^k / Π_{l≠j}(a_j − a_l) for the finite points a_j, and
  // the point at infinity takes the last tap.
  static const std::array<std::array<WinogradTransforms, 8>, 9> all = [] {
    std::array<std::array<WinogradTransforms, 8>, 9> t{};
    for (int P = 4; P <= 8; ++P) {
      for (int K = 2; K < P; ++K) {
        WinogradTransforms& w = t[static_cast<size_t>(P)][static_cast<size_t>(K)];
        for (int j = 0; j < P - 1; ++j) {
          const double aj = kWinogradPoints[j];
          double f = 1.0;
          for (int l = 0; l < P - 1; ++l) {
            if (l != j) f *= aj - static_cast<double>(kWinogradPoints[l]);
          }
          for (int k = 0; k < K; ++k) w.G[j][k] = static_cast<float>(std::pow(aj, k) / f);
        }
        w.G[P - 1][K - 1] = 1.0f;
      }
    }
    return t;
  }();
  return all[static_cast<size_t>(P)][static_cast<size_t>(K)];
}

WinogradPlan winograd_plan(int K) {
  // Measured against float64 over random inputs whose channels, or weights whose taps, spread
  // over four decades (where the transforms' error shows), as a multiple of a direct float32
  // convolution's worst error on the same case: tiles of 4 points, F(3, 2) and F(2, 3), stay
  // within 0.9 and 1.9 times, and longer kernels cut into pieces of them within 1.2 (2.1 in the
  // phases of a transposed one). With 5 or 6 points 4 taps reach 4.4 to 5.8 times in those
  // phases, and with 8 points every tap count reaches 5 to 13 times.
  switch (K) {
    case 2: return {4, 1, {2}};
    case 3: return {4, 1, {3}};
    case 4: return {4, 2, {2, 2}};
    case 5: return {4, 2, {3, 2}};
    case 6: return {4, 2, {3, 3}};
    case 7: return {4, 3, {3, 2, 2}};
    default: return {};
  }
}

bool winograd_suits(const RowConv& g) {
  // The transforms cost about P/Cout and m/C of the products, and short rows do not repay the
  // weight transform.
  return g.KH == 1 && g.sh == 1 && g.ph == 0 && g.sw == 1 && g.KW >= 2 && g.KW <= 7 &&
         winograd_plan(g.KW).points != 0 && g.C >= 32 && g.Cout >= 32 && g.Wo >= 256;
}

void conv2d(const Array& x, const Array& w, Array& out, std::array<int, 2> stride,
            std::array<int, 2> padding, std::array<int, 2> dilation, int groups) {
  Geometry g{x.shape(0), x.shape(1),   x.shape(2),      x.shape(3), out.shape(1),
             out.shape(2), w.shape(0), w.shape(1),      w.shape(2), w.shape(3),
             w.shape(0) / groups, groups, stride, padding, dilation};
  if (x.dtype() == Dtype::Float64) {
    conv2d_typed<double>(x, w, out, g);
  } else {
    conv2d_typed<float>(x, w, out, g);
  }
}

void conv_transpose1d(const Array& x, const Array& w, Array& out, int stride, int padding,
                      int dilation, int groups) {
  if (x.dtype() == Dtype::Float64) {
    conv_transpose1d_typed<double>(x, w, out, stride, padding, dilation, groups);
  } else {
    conv_transpose1d_typed<float>(x, w, out, stride, padding, dilation, groups);
  }
}

namespace {

GemvWeight weight_type(const Array& w) {
  switch (w.dtype()) {
    case Dtype::Float16:
      return GemvWeight::Float16;
    case Dtype::BFloat16:
      return GemvWeight::BFloat16;
    default:
      return GemvWeight::Float32;
  }
}

}  // namespace

void conv2d_few_positions(const Array& xa, const Array& wa, Array& oa, std::array<int, 2> stride,
                         std::array<int, 2> padding, std::array<int, 2> dilation) {
  const int N = xa.shape(0), H = xa.shape(1), W = xa.shape(2), C = xa.shape(3);
  const int Ho = oa.shape(1), Wo = oa.shape(2), Cout = oa.shape(3);
  const int KH = wa.shape(1), KW = wa.shape(2);
  const int64_t positions = static_cast<int64_t>(N) * Ho * Wo;
  if (positions == 0 || Cout == 0) return;
  const int64_t cols = static_cast<int64_t>(KH) * KW * C;
  // The windows of every output position, [positions, KH·KW·C], zero outside the input.
  std::vector<float> windows(static_cast<size_t>(positions * cols), 0.0f);
  const float* x = xa.data<float>();
  for (int64_t pos = 0; pos < positions; ++pos) {
    const int wo = static_cast<int>(pos % Wo), ho = static_cast<int>((pos / Wo) % Ho);
    const int n = static_cast<int>(pos / (static_cast<int64_t>(Wo) * Ho));
    for (int kh = 0; kh < KH; ++kh) {
      const int hi = ho * stride[0] - padding[0] + kh * dilation[0];
      if (hi < 0 || hi >= H) continue;
      for (int kw = 0; kw < KW; ++kw) {
        const int wi = wo * stride[1] - padding[1] + kw * dilation[1];
        if (wi < 0 || wi >= W) continue;
        std::memcpy(windows.data() + pos * cols + (static_cast<int64_t>(kh) * KW + kw) * C,
                    x + ((static_cast<int64_t>(n) * H + hi) * W + wi) * C,
                    sizeof(float) * static_cast<size_t>(C));
      }
    }
  }
  // The weights are the rows [Cout, KH·KW·C] of a matrix times each window.
  matvec_rows(weight_type(wa), wa.raw_data(), cols, false, windows.data(), positions, cols, Cout,
              1.0f, 0.0f, oa.data<float>());
}

void conv_transpose1d_few_positions(const Array& xa, const Array& wa, Array& oa, int stride,
                                   int padding, int dilation) {
  const int N = xa.shape(0), L = xa.shape(1), C = xa.shape(2);
  const int Cout = wa.shape(0), K = wa.shape(1), Lout = oa.shape(1);
  float* out = oa.data<float>();
  if (oa.size() == 0) return;
  std::fill(out, out + oa.size(), 0.0f);
  const int64_t rows = static_cast<int64_t>(N) * L, cols = static_cast<int64_t>(Cout) * K;
  if (rows == 0) return;
  // buf[i, (o, k)] = Σ_c x[i, c] · w[o, k, c]: the weights [Cout·K, C] are rows of a matrix.
  std::vector<float> buf(static_cast<size_t>(rows * cols));
  matvec_rows(weight_type(wa), wa.raw_data(), C, false, xa.data<float>(), rows, C, cols, 1.0f, 0.0f,
              buf.data());
  for (int n = 0; n < N; ++n) {
    for (int i = 0; i < L; ++i) {
      const float* src = buf.data() + (static_cast<int64_t>(n) * L + i) * cols;
      for (int k = 0; k < K; ++k) {
        const int64_t p = static_cast<int64_t>(i) * stride - padding + static_cast<int64_t>(k) * dilation;
        if (p < 0 || p >= Lout) continue;
        float* dst = out + (static_cast<int64_t>(n) * Lout + p) * Cout;
        for (int o = 0; o < Cout; ++o) dst[o] += src[static_cast<int64_t>(o) * K + k];
      }
    }
  }
}

}  // namespace tensor::cpu
