// Vector kernels of the quantized matrix-vector product, compiled for every x86 target Highway
// knows and picked at run time.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/quantized_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "Tensor/backend/cpu/quantized.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// A word holds 32/Bits codes, code k in bits [k·Bits, (k+1)·Bits). x comes permuted so that the
// codes at position k of consecutive words meet consecutive x values: xp[k·Kw + w] = x[w·per + k].
// Lanes(df) divides the words of one group, so a vector never straddles two groups.
template <int Bits, class DF>
void affine_rows(DF df, const float* xp, const float* xsum, const AffineRows& a, int64_t n0,
                 int64_t n1, float* out) {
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
        const float* xk = xp + w0;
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
      bias += b[g] * xsum[g];
    }
    out[n] = hn::GetLane(hn::SumOfLanes(df, total)) + bias;
  }
}

template <int Bits>
void affine_rows_bits(const float* xp, const float* xsum, const AffineRows& a, int64_t n0,
                      int64_t n1, float* out) {
  const int64_t wpg = a.group / (32 / Bits);
  if (wpg % 16 == 0) {
    affine_rows<Bits>(hn::CappedTag<float, 16>(), xp, xsum, a, n0, n1, out);
  } else if (wpg % 8 == 0) {
    affine_rows<Bits>(hn::CappedTag<float, 8>(), xp, xsum, a, n0, n1, out);
  } else {
    affine_rows<Bits>(hn::CappedTag<float, 4>(), xp, xsum, a, n0, n1, out);
  }
}

void AffineMatvecRows(const float* xp, const float* xsum, const AffineRows& a, int64_t n0,
                      int64_t n1, float* out) {
  if (a.bits == 4) {
    affine_rows_bits<4>(xp, xsum, a, n0, n1, out);
  } else {
    affine_rows_bits<8>(xp, xsum, a, n0, n1, out);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(AffineMatvecRows);

void affine_matvec_rows(const float* xp, const float* xsum, const AffineRows& a, int64_t n0,
                        int64_t n1, float* out) {
  HWY_DYNAMIC_DISPATCH(AffineMatvecRows)(xp, xsum, a, n0, n1, out);
}

}  // namespace tensor::cpu
#endif
