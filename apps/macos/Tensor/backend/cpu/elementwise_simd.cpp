#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/elementwise_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <algorithm>
#include <cfloat>
#include <iterator>

#include "Tensor/backend/cpu/ElementOps.h"
#include "Tensor/backend/cpu/elementwise_simd.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

// |re + i·im| in float where the sum of squares can neither overflow nor lose the smaller part
// to underflow; other vectors (huge, tiny, infinite or NaN parts) take the exact scalar form.
// The tail goes through the same vector code, so a result does not depend on its position.
HWY_INLINE void abs_complex_vector(const float* s, float* o) {
  const DF d;
  const size_t L = hn::Lanes(d);
  const auto hi = hn::Set(d, 0x1p60f), lo = hn::Set(d, 0x1p-60f), zero = hn::Zero(d);
  hn::Vec<DF> re, im;
  hn::LoadInterleaved2(d, s, re, im);
  const auto mx = hn::Max(hn::Abs(re), hn::Abs(im));
  const auto ok = hn::And(hn::Le(mx, hi), hn::Or(hn::Ge(mx, lo), hn::Eq(mx, zero)));
  if (hn::AllTrue(d, ok)) {
    hn::StoreU(hn::Sqrt(hn::MulAdd(re, re, hn::Mul(im, im))), d, o);
  } else {
    for (size_t j = 0; j < L; ++j) o[j] = ops::Abs{}(complex64_t(s[2 * j], s[2 * j + 1]));
  }
}

void AbsComplex(const void* src, void* dst, int64_t n) {
  const DF d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const float* s = static_cast<const float*>(src);
  float* o = static_cast<float*>(dst);
  int64_t i = 0;
  for (; i + L <= n; i += L) abs_complex_vector(s + 2 * i, o + i);
  if (i < n) {
    HWY_ALIGN float in[2 * HWY_MAX_BYTES / sizeof(float)] = {};
    HWY_ALIGN float out[HWY_MAX_BYTES / sizeof(float)];
    std::copy(s + 2 * i, s + 2 * n, in);
    abs_complex_vector(in, out);
    std::copy(out, out + (n - i), o + i);
  }
}

// Highway's log holds to a few ulp on normal positive floats; zeros, negatives, subnormals,
// infinities and NaNs take std::log.
HWY_INLINE void log_vector(const float* s, float* o) {
  const DF d;
  const size_t L = hn::Lanes(d);
  const auto x = hn::LoadU(d, s);
  if (hn::AllTrue(d, hn::And(hn::Ge(x, hn::Set(d, FLT_MIN)), hn::Le(x, hn::Set(d, FLT_MAX))))) {
    hn::StoreU(hn::Log(d, x), d, o);
  } else {
    for (size_t j = 0; j < L; ++j) o[j] = std::log(s[j]);
  }
}

void LogF32(const void* src, void* dst, int64_t n) {
  const DF d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const float* s = static_cast<const float*>(src);
  float* o = static_cast<float*>(dst);
  int64_t i = 0;
  for (; i + L <= n; i += L) log_vector(s + i, o + i);
  if (i < n) {
    HWY_ALIGN float in[HWY_MAX_BYTES / sizeof(float)];
    HWY_ALIGN float out[HWY_MAX_BYTES / sizeof(float)];
    std::fill(std::begin(in), std::end(in), 1.0f);
    std::copy(s + i, s + n, in);
    log_vector(in, out);
    std::copy(out, out + (n - i), o + i);
  }
}

// The table of vector loops, indexed [op][dtype]; null where the plain loop serves.
using Row = UnaryRun[kDtypeCount];
void UnaryRuns(Row* table) {
  table[static_cast<int>(UnaryOp::Abs)][static_cast<int>(Dtype::Complex64)] = &AbsComplex;
  table[static_cast<int>(UnaryOp::Log)][static_cast<int>(Dtype::Float32)] = &LogF32;
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(UnaryRuns);

UnaryRun simd_unary_run(UnaryOp op, Dtype in) {
  static UnaryRun table[static_cast<int>(UnaryOp::Count)][kDtypeCount] = {};
  static const bool filled = (HWY_DYNAMIC_DISPATCH(UnaryRuns)(table), true);
  (void)filled;
  return table[static_cast<int>(op)][static_cast<int>(in)];
}

}  // namespace tensor::cpu
#endif
