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

// x permuted to meet the codes as they sit in the words: xp[k·Kw + w] = x[w·per + k], where a
// word holds per = 32/bits codes and code k of word w is element w·per + k. A vector of words
// then meets, at code position k, consecutive values of xp.
void permute_x(const float* x, int64_t K, int per, float* xp) {
  const int64_t Kw = K / per;
  for (int64_t w = 0; w < Kw; ++w) {
    for (int k = 0; k < per; ++k) xp[k * Kw + w] = x[w * per + k];
  }
}

void group_sums(const float* x, int64_t K, int group, float* xsum) {
  for (int64_t g = 0; g < K / group; ++g) {
    float s = 0.0f;
    for (int i = 0; i < group; ++i) s += x[g * group + i];
    xsum[g] = s;
  }
}

#if HWY_TARGET <= HWY_AVX3
// AVX-512: 16 words a vector. The vector spans 16 / Wpg groups (Wpg = words a group), or lies in
// one group when a group has 16 words or more; its groups' scales are spread over its lanes.
constexpr __mmask16 lanes_below(int64_t n) {
  return n >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << std::max<int64_t>(n, 0)) - 1u);
}

// The bias term Σ_g b_g · xsum_g of one row.
HWY_INLINE __m512 bias_dot(const float* b, const float* xsum, int64_t groups, __m512 total) {
  for (int64_t g = 0; g < groups; g += 16) {
    const __mmask16 m = lanes_below(groups - g);
    total = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, b + g), _mm512_maskz_loadu_ps(m, xsum + g),
                            total);
  }
  return total;
}

// 4-bit codes over permuted x. A code becomes a float through a lane permute of the table
// 0..15: the permute reads only an index's low four bits, so shifting the word is enough.
struct Dot4 {
  static constexpr int kPer = 8;
  const float* xp;
  int64_t Kw;
  __m512 table = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);

  // The words [w0, w0 + 16) of a row, `m` marking the words that exist.
  HWY_INLINE __m512 operator()(const uint32_t* row, int64_t w0, __mmask16 m) const {
    const __m512i w = _mm512_maskz_loadu_epi32(m, row + w0);
    const float* xk = xp + w0;
    __m512 a0 = _mm512_mul_ps(_mm512_permutexvar_ps(w, table), _mm512_maskz_loadu_ps(m, xk));
    __m512 a1 = _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(w, 4), table),
                              _mm512_maskz_loadu_ps(m, xk + Kw));
#pragma GCC unroll 4
    for (int k = 2; k < kPer; k += 2) {
      a0 = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(w, 4 * k), table),
                           _mm512_maskz_loadu_ps(m, xk + k * Kw), a0);
      a1 = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(w, 4 * k + 4), table),
                           _mm512_maskz_loadu_ps(m, xk + (k + 1) * Kw), a1);
    }
    return _mm512_add_ps(a0, a1);
  }
};

template <int Wpg, class Dot>
void rows_avx512(const Dot& dot, const float* xsum, const AffineRows& a, int64_t n0, int64_t n1,
                 float* out) {
  constexpr int kGroupsPerVector = Wpg >= 16 ? 1 : 16 / Wpg;
  const int64_t Kw = a.K / Dot::kPer, groups = a.K / a.group;
  const __m512i lane_group = _mm512_srli_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
      __builtin_ctz(static_cast<unsigned>(kGroupsPerVector == 1 ? 16 : Wpg)));
  const int64_t full = Kw / 16 * 16;
  // The scales of the groups in words [w0, w0 + 16), one per lane.
  auto scales_at = [&](const float* s, int64_t w0, int64_t ngroups) {
    if constexpr (Wpg >= 16) {
      return _mm512_set1_ps(s[w0 / Wpg]);
    } else {
      return _mm512_permutexvar_ps(lane_group, _mm512_maskz_loadu_ps(lanes_below(ngroups), s + w0 / Wpg));
    }
  };
  for (int64_t n = n0; n < n1; ++n) {
    const uint32_t* row = a.words + n * Kw;
    const float* s = a.scales + n * groups;
    const float* b = a.biases + n * groups;
    __m512 total = _mm512_setzero_ps();
    for (int64_t w0 = 0; w0 < full; w0 += 16) {
      total = _mm512_fmadd_ps(dot(row, w0, 0xFFFF), scales_at(s, w0, kGroupsPerVector), total);
    }
    if (full < Kw) {  // whole groups, as K is
      total = _mm512_fmadd_ps(dot(row, full, lanes_below(Kw - full)),
                              scales_at(s, full, (Kw - full) / Wpg), total);
    }
    out[n] = _mm512_reduce_add_ps(bias_dot(b, xsum, groups, total));
  }
}

// 8-bit codes over x in its own order: 16 bytes widen to 16 lanes and convert. A group is
// Chunks runs of 16 codes; two groups at a time keep two sums in flight.
template <int Chunks>
HWY_INLINE __m512 group_dot8(const uint8_t* q, const float* x) {
  __m512 acc[2];
#pragma GCC unroll 8
  for (int j = 0; j < Chunks; ++j) {
    const __m512 c = _mm512_cvtepi32_ps(
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * j))));
    const __m512 xv = _mm512_loadu_ps(x + 16 * j);
    acc[j & 1] = j < 2 ? _mm512_mul_ps(c, xv) : _mm512_fmadd_ps(c, xv, acc[j & 1]);
  }
  return _mm512_add_ps(acc[0], acc[1]);
}

template <int Group>
void rows8_avx512(const float* x, const float* xsum, const AffineRows& a, int64_t n0, int64_t n1,
                  float* out) {
  constexpr int kChunks = Group / 16;
  const int64_t groups = a.K / Group;
  for (int64_t n = n0; n < n1; ++n) {
    const auto* q = reinterpret_cast<const uint8_t*>(a.words + n * (a.K / 4));
    const float* s = a.scales + n * groups;
    __m512 t0 = _mm512_setzero_ps(), t1 = _mm512_setzero_ps();
    int64_t g = 0;
    for (; g + 2 <= groups; g += 2) {
      t0 = _mm512_fmadd_ps(group_dot8<kChunks>(q + g * Group, x + g * Group), _mm512_set1_ps(s[g]), t0);
      t1 = _mm512_fmadd_ps(group_dot8<kChunks>(q + (g + 1) * Group, x + (g + 1) * Group),
                           _mm512_set1_ps(s[g + 1]), t1);
    }
    if (g < groups) {
      t0 = _mm512_fmadd_ps(group_dot8<kChunks>(q + g * Group, x + g * Group), _mm512_set1_ps(s[g]), t0);
    }
    t1 = bias_dot(a.biases + n * groups, xsum, groups, t1);
    out[n] = _mm512_reduce_add_ps(_mm512_add_ps(t0, t1));
  }
}

template <class Dot>
void rows_avx512_any(const Dot& dot, const float* xsum, const AffineRows& a, int64_t n0,
                     int64_t n1, float* out) {
  switch (a.group / Dot::kPer) {
    case 4: return rows_avx512<4>(dot, xsum, a, n0, n1, out);
    case 8: return rows_avx512<8>(dot, xsum, a, n0, n1, out);
    default: return rows_avx512<16>(dot, xsum, a, n0, n1, out);
  }
}

bool permutes_x(int bits) { return bits == 4; }

void rows(const XView& x, const AffineRows& a, int64_t n0, int64_t n1, float* out) {
  if (a.bits == 4) {
    rows_avx512_any(Dot4{x.xk, a.K / 8}, x.xsum, a, n0, n1, out);
  } else if (a.group == 32) {
    rows8_avx512<32>(x.xk, x.xsum, a, n0, n1, out);
  } else if (a.group == 64) {
    rows8_avx512<64>(x.xk, x.xsum, a, n0, n1, out);
  } else {
    rows8_avx512<128>(x.xk, x.xsum, a, n0, n1, out);
  }
}

#else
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

bool permutes_x(int) { return true; }

void rows(const XView& x, const AffineRows& a, int64_t n0, int64_t n1, float* out) {
  if (a.bits == 4) {
    rows_bits<4>(x, a, n0, n1, out);
  } else {
    rows_bits<8>(x, a, n0, n1, out);
  }
}
#endif

void AffineMatvec(const float* x, int64_t M, const AffineRows& a, int64_t N, float* out) {
  const int64_t K = a.K, groups = K / a.group;
  const int per = 32 / a.bits;
  const bool permute = permutes_x(a.bits);
  std::vector<float> xp(permute ? static_cast<size_t>(M * K) : 0);
  std::vector<float> xs(static_cast<size_t>(M * groups));
  for (int64_t m = 0; m < M; ++m) {
    if (permute) permute_x(x + m * K, K, per, xp.data() + m * K);
    group_sums(x + m * K, K, a.group, xs.data() + m * groups);
  }
  // Chunks of rows small enough that every thread gets several, large enough to stream.
  const int64_t words = K / per;
  parallel_for(N, [&](int64_t n0, int64_t n1) {
    for (int64_t m = 0; m < M; ++m) {
      const XView v{(permute ? xp.data() : x) + m * K, xs.data() + m * groups};
      rows(v, a, n0, n1, out + m * N);
    }
  }, std::max<int64_t>(8, 16384 / std::max<int64_t>(words, 1)));
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(AffineMatvec);

void affine_matvec(const float* x, int64_t M, const AffineRows& a, int64_t N, float* out) {
  HWY_DYNAMIC_DISPATCH(AffineMatvec)(x, M, a, N, out);
}

}  // namespace tensor::cpu
#endif
