// Vector kernels of the affine 4- and 8-bit matrix-vector product, compiled for every x86 target
// Highway knows and picked at run time.
//
// Per output row and group g: s_g·Σ x·q + b_g·Σ x. The sums of x over each group are formed once
// per call and shared by every row, so a row costs one dot of its codes with x per group, a
// multiply by the group's scale, and one dot of its biases with the group sums.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/quantized_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <vector>

#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/quantized.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Per-call views of x: `xk` as the row kernel reads it, `xsum` its sums over each group.
struct XView {
  const float* xk;
  const float* xsum;
};

// Groups are whole vectors of every target (at least 32 values).
void group_sums(const float* x, int64_t K, int group, float* xsum) {
  const hn::CappedTag<float, 16> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  for (int64_t g = 0; g < K / group; ++g) {
    auto acc = hn::Zero(d);
    for (int64_t i = 0; i < group; i += L) acc = hn::Add(acc, hn::LoadU(d, x + g * group + i));
    xsum[g] = hn::GetLane(hn::SumOfLanes(d, acc));
  }
}

#if HWY_TARGET <= HWY_AVX3
// AVX-512 kernels. Both widths read a row 16 bytes at a time, widened to 16 lanes: 16 codes of
// 8 bits, or 32 codes of 4 bits (each lane holds an even and an odd element; x comes with the
// even and odd elements of each run of 32 apart). A low nibble becomes a float through a lane
// permute of the table 0..15, which reads only an index's low four bits; a high nibble through
// a shift and a conversion, which run on other ports than the permute.
constexpr __mmask16 lanes_below(int64_t n) {
  return n >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << std::max<int64_t>(n, 0)) - 1u);
}

// For 4 bits, each run of 32 values of x becomes its 16 even elements then its 16 odd ones.
void split_x(const float* x, int64_t K, float* xs) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  for (int64_t i = 0; i < K; i += 32) {
    const __m512 lo = _mm512_loadu_ps(x + i), hi = _mm512_loadu_ps(x + i + 16);
    _mm512_storeu_ps(xs + i, _mm512_permutex2var_ps(lo, even, hi));
    _mm512_storeu_ps(xs + i + 16, _mm512_permutex2var_ps(lo, odd, hi));
  }
}

// The bias term Σ_g b_g · xsum_g of one row, added to `total`.
HWY_INLINE __m512 bias_dot(const float* b, const float* xsum, int64_t groups, __m512 total) {
  for (int64_t g = 0; g < groups; g += 16) {
    const __mmask16 m = lanes_below(groups - g);
    total = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, b + g), _mm512_maskz_loadu_ps(m, xsum + g),
                            total);
  }
  return total;
}

// Σ codes · x over the 16 bytes at q and the values of x they hold: 4-bit even elements into
// a0 and odd ones into a1, 8-bit codes into a0.
template <int Bits>
HWY_INLINE void chunk_dot(const uint8_t* q, const float* x, __m512 table, __m512& a0, __m512& a1) {
  const __m512i w = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
  if constexpr (Bits == 4) {
    a0 = _mm512_fmadd_ps(_mm512_permutexvar_ps(w, table), _mm512_loadu_ps(x), a0);
    a1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(w, 4)),
                         _mm512_loadu_ps(x + 16), a1);
  } else {
    (void)table;
    (void)a1;
    a0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(w), _mm512_loadu_ps(x), a0);
  }
}

// Rows n .. n+R together, so that their loads of x are shared.
template <int Bits, int Group, int R>
HWY_INLINE void rows_block(const float* x, const float* xsum, const AffineRows& a, int64_t n,
                           float* out) {
  constexpr int kCodes = 128 / Bits;  // per 16 bytes
  constexpr int kChunks = Group / kCodes;
  const int64_t groups = a.K / Group, row_bytes = a.K * Bits / 8;
  const __m512 table = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const uint8_t* q[R];
  const float* s[R];
  __m512 total[R];
  for (int r = 0; r < R; ++r) {
    q[r] = reinterpret_cast<const uint8_t*>(a.words) + (n + r) * row_bytes;
    s[r] = a.scales + (n + r) * groups;
    total[r] = _mm512_setzero_ps();
  }
  for (int64_t g = 0; g < groups; ++g) {
    __m512 acc[R][2];
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int j = 0; j < kChunks; ++j) {
      const int64_t e = g * Group + j * kCodes;
      // 8-bit chunks alternate accumulators to keep two sums in flight.
      const int first = Bits == 8 ? (j & 1) : 0;
      for (int r = 0; r < R; ++r) {
        chunk_dot<Bits>(q[r] + e * Bits / 8, x + e, table, acc[r][first], acc[r][1 - first]);
      }
    }
    for (int r = 0; r < R; ++r) {
      total[r] = _mm512_fmadd_ps(_mm512_add_ps(acc[r][0], acc[r][1]), _mm512_set1_ps(s[r][g]),
                                 total[r]);
    }
  }
  for (int r = 0; r < R; ++r) {
    out[n + r] = _mm512_reduce_add_ps(bias_dot(a.biases + (n + r) * groups, xsum, groups, total[r]));
  }
}

// Rows taken together: four share every load of x and keep four sums in flight.
constexpr int kRows = 4;

template <int Bits, int Group>
void rows_of(const float* x, const float* xsum, const AffineRows& a, int64_t n0, int64_t n1,
             float* out) {
  int64_t n = n0;
  for (; n + kRows <= n1; n += kRows) rows_block<Bits, Group, kRows>(x, xsum, a, n, out);
  for (; n < n1; ++n) rows_block<Bits, Group, 1>(x, xsum, a, n, out);
}

template <int Bits>
void rows_bits(const XView& x, const AffineRows& a, int64_t n0, int64_t n1, float* out) {
  if (a.group == 32) return rows_of<Bits, 32>(x.xk, x.xsum, a, n0, n1, out);
  if (a.group == 64) return rows_of<Bits, 64>(x.xk, x.xsum, a, n0, n1, out);
  return rows_of<Bits, 128>(x.xk, x.xsum, a, n0, n1, out);
}

// How this target wants x laid out: split for 4 bits, as it is for 8.
bool lays_out_x(int bits) { return bits == 4; }
void lay_out_x(const float* x, int64_t K, int bits, float* xk) {
  (void)bits;
  split_x(x, K, xk);
}

#else
// x permuted to meet the codes as they sit in the words: xp[k·Kw + w] = x[w·per + k], where a
// word holds per = 32/bits codes and code k of word w is element w·per + k. A vector of words
// then meets, at code position k, consecutive values of xp.
void permute_x(const float* x, int64_t K, int per, float* xp) {
  const int64_t Kw = K / per;
  for (int64_t w = 0; w < Kw; ++w) {
    for (int k = 0; k < per; ++k) xp[k * Kw + w] = x[w * per + k];
  }
}

// Narrower targets: one code position of every word per step, over permuted x, with vectors of
// at most a group's words so that a vector never straddles two groups.
template <int Bits, class DF>
void rows_generic(DF df, const XView& x, const AffineRows& a, int64_t n0, int64_t n1,
                  float* out) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  constexpr int kPer = 32 / Bits;
  const int64_t Kw = a.K / kPer, groups = a.K / a.group, wpg = a.group / kPer;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const auto mask = hn::Set(du, (1u << Bits) - 1u);
  for (int64_t n = n0; n < n1; ++n) {
    const uint32_t* row = a.words + n * Kw;
    const float* s = a.scales + n * groups;
    const float* b = a.biases + n * groups;
    auto total = hn::Zero(df);
    float bias = 0.0f;
    for (int64_t g = 0; g < groups; ++g) {
      auto acc0 = hn::Zero(df), acc1 = hn::Zero(df);
      for (int64_t w0 = g * wpg; w0 < (g + 1) * wpg; w0 += L) {
        auto cur = hn::LoadU(du, row + w0);
        const float* xk = x.xk + w0;
        for (int k = 0; k < kPer; k += 2) {
          const auto q0 = hn::ConvertTo(df, hn::BitCast(di, hn::And(cur, mask)));
          cur = hn::ShiftRight<Bits>(cur);
          const auto q1 = hn::ConvertTo(df, hn::BitCast(di, hn::And(cur, mask)));
          cur = hn::ShiftRight<Bits>(cur);
          acc0 = hn::MulAdd(q0, hn::LoadU(df, xk + k * Kw), acc0);
          acc1 = hn::MulAdd(q1, hn::LoadU(df, xk + (k + 1) * Kw), acc1);
        }
      }
      total = hn::MulAdd(hn::Add(acc0, acc1), hn::Set(df, s[g]), total);
      bias += b[g] * x.xsum[g];
    }
    out[n] = hn::GetLane(hn::SumOfLanes(df, total)) + bias;
  }
}

template <int Bits>
void rows_bits(const XView& x, const AffineRows& a, int64_t n0, int64_t n1, float* out) {
  const int64_t wpg = a.group / (32 / Bits);
  if (wpg % 16 == 0) {
    rows_generic<Bits>(hn::CappedTag<float, 16>(), x, a, n0, n1, out);
  } else if (wpg % 8 == 0) {
    rows_generic<Bits>(hn::CappedTag<float, 8>(), x, a, n0, n1, out);
  } else {
    rows_generic<Bits>(hn::CappedTag<float, 4>(), x, a, n0, n1, out);
  }
}

bool lays_out_x(int) { return true; }
void lay_out_x(const float* x, int64_t K, int bits, float* xk) { permute_x(x, K, 32 / bits, xk); }

#endif

void rows(const XView& x, const AffineRows& a, int64_t n0, int64_t n1, float* out) {
  if (a.bits == 4) {
    rows_bits<4>(x, a, n0, n1, out);
  } else {
    rows_bits<8>(x, a, n0, n1, out);
  }
}

void AffineMatvec(const float* x, int64_t M, const AffineRows& a, int64_t N, float* out) {
  const int64_t K = a.K, groups = K / a.group;
  const int per = 32 / a.bits;
  const bool layout = lays_out_x(a.bits);
  std::vector<float> xp(layout ? static_cast<size_t>(M * K) : 0);
  std::vector<float> xs(static_cast<size_t>(M * groups));
  for (int64_t m = 0; m < M; ++m) {
    if (layout) lay_out_x(x + m * K, K, a.bits, xp.data() + m * K);
    group_sums(x + m * K, K, a.group, xs.data() + m * groups);
  }
  // Chunks of rows small enough that every thread gets several, large enough to stream.
  const int64_t words = K / per;
  parallel_for(N, [&](int64_t n0, int64_t n1) {
    for (int64_t m = 0; m < M; ++m) {
      const XView v{(layout ? xp.data() : x) + m * K, xs.data() + m * groups};
      rows(v, a, n0, n1, out + m * N);
    }
  }, std::max<int64_t>(8, 16384 / std::max<int64_t>(words, 1)));
}

// One row of affine codes widened to q·s + b (added to out with `accumulate`), a group's scale
// and bias at a time. Each word is broadcast and every lane shifts it by its own code's offset;
// the product and sum are rounded apart, as the scalar form rounds them.
template <int Bits>
void widen_row(const uint32_t* words, int64_t cols, int group, const float* scales,
               const float* biases, float* out, bool accumulate) {
  constexpr int per = 32 / Bits;
  const hn::CappedTag<uint32_t, per> du;
  const hn::RebindToSigned<decltype(du)> di;
  const hn::RebindToFloat<decltype(du)> df;
  constexpr int64_t kMaxChunks = per;  // vectors per word, at least one lane each
  const int64_t L = static_cast<int64_t>(hn::Lanes(du)), chunks = per / L;
  hn::Vec<decltype(du)> shifts[kMaxChunks];
  for (int64_t c = 0; c < chunks; ++c) {
    shifts[c] = hn::Mul(hn::Iota(du, static_cast<uint32_t>(c * L)),
                        hn::Set(du, static_cast<uint32_t>(Bits)));
  }
  const auto mask = hn::Set(du, (1u << Bits) - 1u);
  const int64_t groups = cols / group, group_words = group / per;
  for (int64_t g = 0; g < groups; ++g) {
    const auto s = hn::Set(df, scales[g]);
    const auto b = hn::Set(df, biases ? biases[g] : 0.0f);
    const uint32_t* gw = words + g * group_words;
    float* go = out + g * group;
    for (int64_t j = 0; j < group_words; ++j) {
      const auto word = hn::Set(du, gw[j]);
      for (int64_t c = 0; c < chunks; ++c) {
        const auto q = hn::ConvertTo(df, hn::BitCast(di, hn::And(hn::Shr(word, shifts[c]), mask)));
        auto v = hn::Add(hn::Mul(q, s), b);
        float* o = go + j * per + c * L;
        if (accumulate) v = hn::Add(hn::LoadU(df, o), v);
        hn::StoreU(v, df, o);
      }
    }
  }
}

void WidenAffineRow(int bits, const uint32_t* words, int64_t cols, int group, const float* scales,
                    const float* biases, float* out, bool accumulate) {
  switch (bits) {
    case 2:
      return widen_row<2>(words, cols, group, scales, biases, out, accumulate);
    case 4:
      return widen_row<4>(words, cols, group, scales, biases, out, accumulate);
    case 8:
      return widen_row<8>(words, cols, group, scales, biases, out, accumulate);
    default:
      break;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(AffineMatvec);
HWY_EXPORT(WidenAffineRow);

void widen_affine_row(int bits, const uint32_t* words, int64_t cols, int group, const float* scales,
                      const float* biases, float* out, bool accumulate) {
  HWY_DYNAMIC_DISPATCH(WidenAffineRow)(bits, words, cols, group, scales, biases, out, accumulate);
}

void affine_matvec(const float* x, int64_t M, const AffineRows& a, int64_t N, float* out) {
  HWY_DYNAMIC_DISPATCH(AffineMatvec)(x, M, a, N, out);
}

}  // namespace tensor::cpu
#endif
