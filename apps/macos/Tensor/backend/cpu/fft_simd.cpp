// Batched FFT kernels: as many rows as a vector has float lanes go through one transform
// together, one row per lane (real and imaginary parts in separate blocks), so every butterfly
// of any radix is plain vector arithmetic. Stockham stages leave the result in natural order.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/fft_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/aligned_allocator.h>

#include <algorithm>
#include <cstring>

#include "Tensor/backend/cpu/fft_plan.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu::fftk {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);

struct Cx {
  VF re, im;
};

HWY_INLINE Cx cadd(Cx a, Cx b) { return {hn::Add(a.re, b.re), hn::Add(a.im, b.im)}; }
HWY_INLINE Cx csub(Cx a, Cx b) { return {hn::Sub(a.re, b.re), hn::Sub(a.im, b.im)}; }
// a · (wr + i·wi)
HWY_INLINE Cx cmul(Cx a, VF wr, VF wi) {
  return {hn::MulSub(a.re, wr, hn::Mul(a.im, wi)), hn::MulAdd(a.re, wi, hn::Mul(a.im, wr))};
}
// a · (-i)
HWY_INLINE Cx mul_neg_i(Cx a) { return {a.im, hn::Neg(a.re)}; }

// One Stockham stage: y[q + s(P·j + k)] = w^(j·k) · Σ_r x[q + s(j + r·m)] · exp(-2πi·r·k/P).
// Elements are L floats apart; the imaginary block starts `half` floats after the real one.
template <int P>
void stage_fixed(const Stage& st, int s, const float* x, float* y, size_t half) {
  const DF d;
  const size_t L = hn::Lanes(d);
  const int m = st.m;
  const size_t in_step = static_cast<size_t>(s) * m * L, out_step = static_cast<size_t>(s) * L;
  for (int j = 0; j < m; ++j) {
    VF wr[P > 1 ? P - 1 : 1], wi[P > 1 ? P - 1 : 1];
    for (int k = 1; k < P; ++k) {
      wr[k - 1] = hn::Set(d, st.tw_re[static_cast<size_t>(j * (P - 1) + k - 1)]);
      wi[k - 1] = hn::Set(d, st.tw_im[static_cast<size_t>(j * (P - 1) + k - 1)]);
    }
    for (int q = 0; q < s; ++q) {
      const float* in = x + (static_cast<size_t>(q) + static_cast<size_t>(s) * j) * L;
      float* out = y + (static_cast<size_t>(q) + static_cast<size_t>(s) * P * j) * L;
      Cx a[P], b[P];
      for (int r = 0; r < P; ++r) {
        a[r] = {hn::Load(d, in + r * in_step), hn::Load(d, in + r * in_step + half)};
      }
      if constexpr (P == 2) {
        b[0] = cadd(a[0], a[1]);
        b[1] = csub(a[0], a[1]);
      } else if constexpr (P == 3) {
        const VF c = hn::Set(d, -0.5f), sn = hn::Set(d, 0.86602540378443865f);
        const Cx t1 = cadd(a[1], a[2]), t2 = csub(a[1], a[2]);
        b[0] = cadd(a[0], t1);
        const Cx m1 = {hn::MulAdd(c, t1.re, a[0].re), hn::MulAdd(c, t1.im, a[0].im)};
        const Cx m2 = mul_neg_i({hn::Mul(sn, t2.re), hn::Mul(sn, t2.im)});
        b[1] = cadd(m1, m2);
        b[2] = csub(m1, m2);
      } else if constexpr (P == 4) {
        const Cx t0 = cadd(a[0], a[2]), t1 = csub(a[0], a[2]);
        const Cx t2 = cadd(a[1], a[3]), t3 = mul_neg_i(csub(a[1], a[3]));
        b[0] = cadd(t0, t2);
        b[2] = csub(t0, t2);
        b[1] = cadd(t1, t3);
        b[3] = csub(t1, t3);
      } else if constexpr (P == 5) {
        const VF c1 = hn::Set(d, 0.30901699437494742f), c2 = hn::Set(d, -0.80901699437494742f);
        const VF s1 = hn::Set(d, 0.95105651629515357f), s2 = hn::Set(d, 0.58778525229247313f);
        const Cx t1 = cadd(a[1], a[4]), t2 = cadd(a[2], a[3]);
        const Cx t3 = csub(a[1], a[4]), t4 = csub(a[2], a[3]);
        b[0] = cadd(a[0], cadd(t1, t2));
        const Cx m1 = {hn::MulAdd(c2, t2.re, hn::MulAdd(c1, t1.re, a[0].re)),
                       hn::MulAdd(c2, t2.im, hn::MulAdd(c1, t1.im, a[0].im))};
        const Cx m2 = {hn::MulAdd(c1, t2.re, hn::MulAdd(c2, t1.re, a[0].re)),
                       hn::MulAdd(c1, t2.im, hn::MulAdd(c2, t1.im, a[0].im))};
        const Cx n1 = {hn::MulAdd(s2, t4.re, hn::Mul(s1, t3.re)),
                       hn::MulAdd(s2, t4.im, hn::Mul(s1, t3.im))};
        const Cx n2 = {hn::MulSub(s2, t3.re, hn::Mul(s1, t4.re)),
                       hn::MulSub(s2, t3.im, hn::Mul(s1, t4.im))};
        // m ∓ i·n
        b[1] = cadd(m1, mul_neg_i(n1));
        b[4] = csub(m1, mul_neg_i(n1));
        b[2] = cadd(m2, mul_neg_i(n2));
        b[3] = csub(m2, mul_neg_i(n2));
      }
      hn::Store(b[0].re, d, out);
      hn::Store(b[0].im, d, out + half);
      for (int k = 1; k < P; ++k) {
        const Cx v = j == 0 ? b[k] : cmul(b[k], wr[k - 1], wi[k - 1]);
        hn::Store(v.re, d, out + k * out_step);
        hn::Store(v.im, d, out + k * out_step + half);
      }
    }
  }
}

// Any other radix, by its definition: P² complex products per butterfly.
void stage_generic(const Stage& st, int s, const float* x, float* y, size_t half) {
  const DF d;
  const size_t L = hn::Lanes(d);
  const int P = st.radix, m = st.m;
  const size_t in_step = static_cast<size_t>(s) * m * L, out_step = static_cast<size_t>(s) * L;
  for (int j = 0; j < m; ++j) {
    for (int q = 0; q < s; ++q) {
      const float* in = x + (static_cast<size_t>(q) + static_cast<size_t>(s) * j) * L;
      float* out = y + (static_cast<size_t>(q) + static_cast<size_t>(s) * P * j) * L;
      for (int k = 0; k < P; ++k) {
        VF re = hn::Zero(d), im = hn::Zero(d);
        for (int r = 0, t = 0; r < P; ++r, t = (t + k) % P) {
          const VF ar = hn::Load(d, in + r * in_step), ai = hn::Load(d, in + r * in_step + half);
          const VF wr = hn::Set(d, st.root_re[static_cast<size_t>(t)]);
          const VF wi = hn::Set(d, st.root_im[static_cast<size_t>(t)]);
          re = hn::MulSub(ar, wr, hn::MulSub(ai, wi, re));  // re += ar·wr − ai·wi
          im = hn::MulAdd(ar, wi, hn::MulAdd(ai, wr, im));
        }
        Cx v{re, im};
        if (j != 0 && k != 0) {
          const size_t w = static_cast<size_t>(j * (P - 1) + k - 1);
          v = cmul(v, hn::Set(d, st.tw_re[w]), hn::Set(d, st.tw_im[w]));
        }
        hn::Store(v.re, d, out + k * out_step);
        hn::Store(v.im, d, out + k * out_step + half);
      }
    }
  }
}

// Forward transform of the batch in x (n elements, real block then imaginary block, each n·L
// floats); y is scratch of the same size. Returns the buffer holding the result.
float* transform(const ComplexPlan& plan, float* x, float* y) {
  const size_t half = static_cast<size_t>(plan.n) * hn::Lanes(DF());
  int s = 1;
  for (const Stage& st : plan.stages) {
    switch (st.radix) {
      case 2: stage_fixed<2>(st, s, x, y, half); break;
      case 3: stage_fixed<3>(st, s, x, y, half); break;
      case 4: stage_fixed<4>(st, s, x, y, half); break;
      case 5: stage_fixed<5>(st, s, x, y, half); break;
      default: stage_generic(st, s, x, y, half); break;
    }
    std::swap(x, y);
    s *= st.radix;
  }
  return x;
}

// Work buffers of one batch, zeroed so that unused lanes of a short batch hold finite values.
struct Work {
  explicit Work(size_t floats) : a(hwy::AllocateAligned<float>(floats)), b(hwy::AllocateAligned<float>(floats)) {
    std::memset(a.get(), 0, floats * sizeof(float));
    std::memset(b.get(), 0, floats * sizeof(float));
  }
  hwy::AlignedFreeUniquePtr<float[]> a, b;
};

// Lane offsets of the rows of a full batch: row l starts `row_floats` floats after row 0.
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> row_index(size_t row_floats) {
  const hn::RebindToSigned<DF> di;
  return hn::Mul(hn::Iota(di, 0), hn::Set(di, static_cast<int32_t>(row_floats)));
}

// Transposes the square block of vectors r[0..L) (r[i] lane j <-> r[j] lane i).
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
HWY_INLINE void transpose_square(VF* r) {
  __m512 t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i].raw, r[2 * i + 1].raw);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i].raw, r[2 * i + 1].raw);
  }
  __m512 u[16];
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 2]);
    const __m512d c = _mm512_castps_pd(t[4 * i + 1]), e = _mm512_castps_pd(t[4 * i + 3]);
    u[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
    u[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
    u[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(c, e));
    u[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(c, e));
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(u[i], u[4 + i], 0x88);
    t[4 + i] = _mm512_shuffle_f32x4(u[i], u[4 + i], 0xdd);
    t[8 + i] = _mm512_shuffle_f32x4(u[8 + i], u[12 + i], 0x88);
    t[12 + i] = _mm512_shuffle_f32x4(u[8 + i], u[12 + i], 0xdd);
  }
  for (int i = 0; i < 4; ++i) {
    r[i].raw = _mm512_shuffle_f32x4(t[i], t[8 + i], 0x88);
    r[8 + i].raw = _mm512_shuffle_f32x4(t[i], t[8 + i], 0xdd);
    r[4 + i].raw = _mm512_shuffle_f32x4(t[4 + i], t[12 + i], 0x88);
    r[12 + i].raw = _mm512_shuffle_f32x4(t[4 + i], t[12 + i], 0xdd);
  }
}
#elif HWY_TARGET == HWY_AVX2
HWY_INLINE void transpose_square(VF* r) {
  __m256 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i].raw, r[2 * i + 1].raw);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i].raw, r[2 * i + 1].raw);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    r[i].raw = _mm256_permute2f128_ps(u[i], u[4 + i], 0x20);
    r[4 + i].raw = _mm256_permute2f128_ps(u[i], u[4 + i], 0x31);
  }
}
#else
HWY_INLINE void transpose_square(VF* r) {
  const DF d;
  const size_t L = hn::Lanes(d);
  HWY_ALIGN float m[kMaxLanes * kMaxLanes];
  for (size_t i = 0; i < L; ++i) hn::Store(r[i], d, m + i * L);
  HWY_ALIGN float col[kMaxLanes];
  for (size_t j = 0; j < L; ++j) {
    for (size_t i = 0; i < L; ++i) col[i] = m[i * L + j];
    r[j] = hn::Load(d, col);
  }
}
#endif

// Moves `count` interleaved (re, im) pairs of `rows` rows (row l at src + l·row_floats) into the
// batch layout: re of pair e, row l at re[e·L + l], im alike, im scaled by `im_sign`. Full
// batches go by blocks of L pairs transposed in registers, the rest lane by lane.
void load_pairs(const float* src, size_t row_floats, int count, size_t rows, float* re_out,
                float* im_out, float im_sign) {
  const DF d;
  const size_t L = hn::Lanes(d);
  const VF sign = hn::Set(d, im_sign);
  int e = 0;
  if (rows == L) {
#if HWY_TARGET != HWY_SCALAR
    for (; e + static_cast<int>(L) <= count; e += static_cast<int>(L)) {
      VF re[kMaxLanes], im[kMaxLanes];
      for (size_t l = 0; l < L; ++l) {
        const float* p = src + l * row_floats + 2 * e;
        const VF lo = hn::LoadU(d, p), hi = hn::LoadU(d, p + L);
        re[l] = hn::ConcatEven(d, hi, lo);
        im[l] = hn::ConcatOdd(d, hi, lo);
      }
      transpose_square(re);
      transpose_square(im);
      for (size_t i = 0; i < L; ++i) {
        hn::Store(re[i], d, re_out + (e + i) * L);
        hn::Store(hn::Mul(sign, im[i]), d, im_out + (e + i) * L);
      }
    }
#endif
    const auto idx = row_index(row_floats);
    for (; e < count; ++e) {
      hn::Store(hn::GatherIndex(d, src + 2 * e, idx), d, re_out + e * L);
      hn::Store(hn::Mul(sign, hn::GatherIndex(d, src + 2 * e + 1, idx)), d, im_out + e * L);
    }
    return;
  }
  for (; e < count; ++e) {
    for (size_t l = 0; l < L; ++l) {
      // Unused lanes of a short batch get zeros, so they stay finite through the transform.
      re_out[e * L + l] = l < rows ? src[l * row_floats + 2 * e] : 0.0f;
      im_out[e * L + l] = l < rows ? im_sign * src[l * row_floats + 2 * e + 1] : 0.0f;
    }
  }
}

// The reverse of load_pairs, scaling re and im by re_scale and im_scale.
void store_pairs(const float* re_in, const float* im_in, int count, size_t rows, float* dst,
                 size_t row_floats, float re_scale, float im_scale) {
  const DF d;
  const size_t L = hn::Lanes(d);
  const VF sr = hn::Set(d, re_scale), si = hn::Set(d, im_scale);
  int k = 0;
  if (rows == L) {
#if HWY_TARGET != HWY_SCALAR
    for (; k + static_cast<int>(L) <= count; k += static_cast<int>(L)) {
      VF re[kMaxLanes], im[kMaxLanes];
      for (size_t i = 0; i < L; ++i) {
        re[i] = hn::Mul(sr, hn::Load(d, re_in + (k + i) * L));
        im[i] = hn::Mul(si, hn::Load(d, im_in + (k + i) * L));
      }
      transpose_square(re);
      transpose_square(im);
      for (size_t l = 0; l < L; ++l) {
        hn::StoreInterleaved2(re[l], im[l], d, dst + l * row_floats + 2 * k);
      }
    }
#endif
    const auto idx = row_index(row_floats);
    for (; k < count; ++k) {
      hn::ScatterIndex(hn::Mul(sr, hn::Load(d, re_in + k * L)), d, dst + 2 * k, idx);
      hn::ScatterIndex(hn::Mul(si, hn::Load(d, im_in + k * L)), d, dst + 2 * k + 1, idx);
    }
    return;
  }
  for (; k < count; ++k) {
    for (size_t l = 0; l < rows; ++l) {
      dst[l * row_floats + 2 * k] = re_scale * re_in[k * L + l];
      dst[l * row_floats + 2 * k + 1] = im_scale * im_in[k * L + l];
    }
  }
}

void ComplexRows(const ComplexPlan& plan, const complex64_t* in, complex64_t* out, int m,
                 int64_t r0, int64_t r1, bool inverse, float scale) {
  const size_t L = hn::Lanes(DF());
  const int n = plan.n;
  const size_t half = static_cast<size_t>(n) * L;
  Work w(2 * half);
  // The inverse is conj(F(conj(x))).
  const float sign = inverse ? -1.0f : 1.0f;
  for (int64_t r = r0; r < r1; r += static_cast<int64_t>(L)) {
    const size_t rows = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(L), r1 - r));
    float* x = w.a.get();
    load_pairs(reinterpret_cast<const float*>(in + r * n), 2 * static_cast<size_t>(n), n, rows, x,
               x + half, sign);
    const float* res = transform(plan, x, w.b.get());
    store_pairs(res, res + half, m, rows, reinterpret_cast<float*>(out + r * m),
                2 * static_cast<size_t>(m), scale, sign * scale);
  }
}

// x real of even length n: z[e] = x[2e] + i·x[2e+1] is transformed at length h = n/2 and split:
// X[k] = E + (-i)·W^k·O with E = (Z[k] + conj Z[h-k]) / 2, O = (Z[k] − conj Z[h-k]) / 2.
void RealRows(const RealPlan& plan, const float* in, complex64_t* out, int64_t r0, int64_t r1) {
  const DF d;
  const size_t L = hn::Lanes(d);
  const int n = plan.n, h = n / 2, bins = h + 1;
  const size_t half = static_cast<size_t>(h) * L;
  Work w(2 * (half + L));
  const VF vhalf = hn::Set(d, 0.5f);
  for (int64_t r = r0; r < r1; r += static_cast<int64_t>(L)) {
    const size_t rows = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(L), r1 - r));
    float* x = w.a.get();
    load_pairs(in + r * n, static_cast<size_t>(n), h, rows, x, x + half, 1.0f);
    const float* z = transform(*plan.half, x, w.b.get());
    float* spare = z == w.a.get() ? w.b.get() : w.a.get();  // room for bins·L per part
    const size_t spare_half = static_cast<size_t>(bins) * L;
    for (int k = 0; k <= h; ++k) {
      const size_t ka = static_cast<size_t>(k == h ? 0 : k) * L;
      const size_t kb = static_cast<size_t>(k == 0 ? 0 : h - k) * L;
      const VF ar = hn::Load(d, z + ka), ai = hn::Load(d, z + half + ka);
      const VF br = hn::Load(d, z + kb), bi = hn::Neg(hn::Load(d, z + half + kb));
      const VF er = hn::Mul(vhalf, hn::Add(ar, br)), ei = hn::Mul(vhalf, hn::Add(ai, bi));
      const Cx o = {hn::Mul(vhalf, hn::Sub(ar, br)), hn::Mul(vhalf, hn::Sub(ai, bi))};
      const Cx t = cmul(o, hn::Set(d, plan.w_re[static_cast<size_t>(k)]),
                        hn::Set(d, plan.w_im[static_cast<size_t>(k)]));
      hn::Store(hn::Add(er, t.im), d, spare + k * L);
      hn::Store(hn::Sub(ei, t.re), d, spare + spare_half + k * L);
    }
    store_pairs(spare, spare + spare_half, bins, rows, reinterpret_cast<float*>(out + r * bins),
                2 * static_cast<size_t>(bins), 1.0f, 1.0f);
  }
}

// The reverse split: Z[k] = (X[k] + conj X[h-k]) + i·conj(W^k)·(X[k] − conj X[h-k]) (twice the
// half-length spectrum of z), the imaginary parts of X[0] and X[h] ignored; then z through the
// inverse transform, as conj(F(conj Z)).
void RealInverseRows(const RealPlan& plan, const complex64_t* in, float* out, int64_t r0,
                     int64_t r1, float scale) {
  const DF d;
  const size_t L = hn::Lanes(d);
  const int n = plan.n, h = n / 2, bins = h + 1;
  const size_t half = static_cast<size_t>(h) * L, freq_half = static_cast<size_t>(bins) * L;
  Work w(2 * (half + L));
  for (int64_t r = r0; r < r1; r += static_cast<int64_t>(L)) {
    const size_t rows = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(L), r1 - r));
    float* freq = w.b.get();
    load_pairs(reinterpret_cast<const float*>(in + r * bins), 2 * static_cast<size_t>(bins), bins,
               rows, freq, freq + freq_half, 1.0f);
    float* x = w.a.get();
    for (int k = 0; k < h; ++k) {
      const size_t ka = static_cast<size_t>(k) * L, kb = static_cast<size_t>(h - k) * L;
      const VF ar = hn::Load(d, freq + ka), br = hn::Load(d, freq + kb);
      const VF ai = k == 0 ? hn::Zero(d) : hn::Load(d, freq + freq_half + ka);
      const VF bi = k == 0 ? hn::Zero(d) : hn::Load(d, freq + freq_half + kb);
      const VF sr = hn::Add(ar, br), si = hn::Sub(ai, bi);
      const VF dr = hn::Sub(ar, br), di = hn::Add(ai, bi);
      const Cx u = cmul({dr, di}, hn::Set(d, plan.w_re[static_cast<size_t>(k)]),
                        hn::Set(d, -plan.w_im[static_cast<size_t>(k)]));
      // Z = S + i·u, stored conjugated for the forward transform.
      hn::Store(hn::Sub(sr, u.im), d, x + ka);
      hn::Store(hn::Neg(hn::Add(si, u.re)), d, x + half + ka);
    }
    const float* z = transform(*plan.half, x, w.b.get());
    // x[2e] = Re z', x[2e+1] = −Im z': pairs of the output row.
    store_pairs(z, z + half, h, rows, out + r * n, static_cast<size_t>(n), scale, -scale);
  }
}

int64_t BatchRows() { return static_cast<int64_t>(hn::Lanes(DF())); }

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu::fftk
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu::fftk {

HWY_EXPORT(ComplexRows);
HWY_EXPORT(RealRows);
HWY_EXPORT(RealInverseRows);
HWY_EXPORT(BatchRows);

void complex_rows(const ComplexPlan& plan, const complex64_t* in, complex64_t* out, int m,
                  int64_t r0, int64_t r1, bool inverse, float scale) {
  HWY_DYNAMIC_DISPATCH(ComplexRows)(plan, in, out, m, r0, r1, inverse, scale);
}

void real_rows(const RealPlan& plan, const float* in, complex64_t* out, int64_t r0, int64_t r1) {
  HWY_DYNAMIC_DISPATCH(RealRows)(plan, in, out, r0, r1);
}

void real_inverse_rows(const RealPlan& plan, const complex64_t* in, float* out, int64_t r0,
                       int64_t r1, float scale) {
  HWY_DYNAMIC_DISPATCH(RealInverseRows)(plan, in, out, r0, r1, scale);
}

int64_t batch_rows() { return HWY_DYNAMIC_DISPATCH(BatchRows)(); }

}  // namespace tensor::cpu::fftk
#endif
