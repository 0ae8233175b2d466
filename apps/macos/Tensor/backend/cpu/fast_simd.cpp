// Vector row primitives of the fused ops (norms, softmax, attention), compiled for every x86
// target Highway knows and picked at run time. Tails shorter than a vector run scalar.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/fast_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <algorithm>
#include <cmath>

#include "Tensor/Half.h"
#include "Tensor/backend/cpu/fast.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

float DotF32(const float* a, const float* b, int64_t n) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  auto s0 = hn::Zero(d), s1 = hn::Zero(d);
  int64_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    s0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), s0);
    s1 = hn::MulAdd(hn::LoadU(d, a + i + L), hn::LoadU(d, b + i + L), s1);
  }
  for (; i + L <= n; i += L) s0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), s0);
  float s = hn::GetLane(hn::SumOfLanes(d, hn::Add(s0, s1)));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

void AxpyF32(float alpha, const float* x, float* y, int64_t n) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto va = hn::Set(d, alpha);
  int64_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(hn::MulAdd(va, hn::LoadU(d, x + i), hn::LoadU(d, y + i)), d, y + i);
  for (; i < n; ++i) y[i] += alpha * x[i];
}

float MaxF32(const float* x, int64_t n) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  float m = -INFINITY;
  int64_t i = 0;
  if (n >= L) {
    auto vm = hn::LoadU(d, x);
    for (i = L; i + L <= n; i += L) vm = hn::Max(vm, hn::LoadU(d, x + i));
    m = hn::GetLane(hn::MaxOfLanes(d, vm));
  }
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// Sums `nv` vectors, vec(0) .. vec(nv − 1), taken in order, and `tail`. Four accumulators
// add runs of kSumRun vectors each into one block sum, and the block sums meet in a binary
// tree (a carry chain over `count`), so the rounding error grows with the logarithm of the
// length rather than with the length, at the cost of one more add per block.
constexpr int64_t kSumRun = 8;

template <class D, class F>
HWY_INLINE hn::TFromD<D> TreeSum(D d, int64_t nv, const F& vec, hn::Vec<D> tail) {
  using V = hn::Vec<D>;
  constexpr int64_t kBlock = 4 * kSumRun;
  V level[64];
  uint64_t count = 0;
  const auto push = [&](V v) {
    int k = 0;
    for (uint64_t c = count; c & 1; c >>= 1, ++k) v = hn::Add(level[k], v);
    level[k] = v;
    ++count;
  };
  int64_t i = 0;
  for (; i + kBlock <= nv; i += kBlock) {
    V a0 = vec(i), a1 = vec(i + 1), a2 = vec(i + 2), a3 = vec(i + 3);
    for (int64_t j = i + 4; j < i + kBlock; j += 4) {
      a0 = hn::Add(a0, vec(j));
      a1 = hn::Add(a1, vec(j + 1));
      a2 = hn::Add(a2, vec(j + 2));
      a3 = hn::Add(a3, vec(j + 3));
    }
    push(hn::Add(hn::Add(a0, a1), hn::Add(a2, a3)));
  }
  // The last, partial block with the tail.
  V a0 = tail, a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
  for (; i + 4 <= nv; i += 4) {
    a0 = hn::Add(a0, vec(i));
    a1 = hn::Add(a1, vec(i + 1));
    a2 = hn::Add(a2, vec(i + 2));
    a3 = hn::Add(a3, vec(i + 3));
  }
  for (; i < nv; ++i) a0 = hn::Add(a0, vec(i));
  push(hn::Add(hn::Add(a0, a1), hn::Add(a2, a3)));
  // The levels left over, smallest first.
  V s = hn::Zero(d);
  bool first = true;
  for (int k = 0; (count >> k) != 0; ++k) {
    if ((count >> k) & 1) {
      s = first ? level[k] : hn::Add(level[k], s);
      first = false;
    }
  }
  return hn::GetLane(hn::SumOfLanes(d, s));
}

// The last n % L values of x in a vector, the other lanes zero.
template <class D>
HWY_INLINE hn::Vec<D> LoadTail(D d, const hn::TFromD<D>* x, int64_t n) {
  using T = hn::TFromD<D>;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  HWY_ALIGN T buf[HWY_LANES(T)] = {};
  const int64_t r = n % L;
  std::copy(x + n - r, x + n, buf);
  return hn::Load(d, buf);
}

// x[i] = exp(x[i] - m); returns the sum. Below -104 the exponential is 0.
float ExpSubSumF32(float* x, int64_t n, float m) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto vm = hn::Set(d, m);
  for (int64_t i = n / L * L; i < n; ++i) x[i] = std::exp(x[i] - m);
  const auto vec = [&](int64_t k) {
    const auto t = hn::Sub(hn::LoadU(d, x + k * L), vm);
    const auto e = hn::IfThenElse(hn::IsNaN(t), t, hn::Exp(d, t));  // NaN stays NaN, as std::exp
    hn::StoreU(e, d, x + k * L);
    return e;
  };
  return TreeSum(d, n / L, vec, LoadTail(d, x, n));
}

void ScaleF32(float* x, int64_t n, float s) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto vs = hn::Set(d, s);
  int64_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(hn::Mul(hn::LoadU(d, x + i), vs), d, x + i);
  for (; i < n; ++i) x[i] *= s;
}

template <typename T>
T SumOf(const T* x, int64_t n) {
  const hn::ScalableTag<T> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  return TreeSum(d, n / L, [&](int64_t k) { return hn::LoadU(d, x + k * L); }, LoadTail(d, x, n));
}
float SumF32(const float* x, int64_t n) { return SumOf(x, n); }
double SumF64(const double* x, int64_t n) { return SumOf(x, n); }

// Σ (x[i] - mu)².
float CenteredSumSqF32(const float* x, int64_t n, float mu) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto vm = hn::Set(d, mu);
  auto s0 = hn::Zero(d), s1 = hn::Zero(d);
  int64_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    const auto c0 = hn::Sub(hn::LoadU(d, x + i), vm), c1 = hn::Sub(hn::LoadU(d, x + i + L), vm);
    s0 = hn::MulAdd(c0, c0, s0);
    s1 = hn::MulAdd(c1, c1, s1);
  }
  for (; i + L <= n; i += L) {
    const auto c = hn::Sub(hn::LoadU(d, x + i), vm);
    s0 = hn::MulAdd(c, c, s0);
  }
  float s = hn::GetLane(hn::SumOfLanes(d, hn::Add(s0, s1)));
  for (; i < n; ++i) s += (x[i] - mu) * (x[i] - mu);
  return s;
}

// out = ((x - mu) · inv) · w + b, each step rounded to float as the unfused form does; w and b
// may be null.
void NormRowF32(const float* x, float mu, float inv, const float* w, const float* b, float* out,
                int64_t n) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto vm = hn::Set(d, mu), vi = hn::Set(d, inv);
  int64_t i = 0;
  for (; i + L <= n; i += L) {
    auto y = hn::Mul(hn::Sub(hn::LoadU(d, x + i), vm), vi);
    if (w) y = hn::Mul(y, hn::LoadU(d, w + i));
    if (b) y = hn::Add(y, hn::LoadU(d, b + i));
    hn::StoreU(y, d, out + i);
  }
  for (; i < n; ++i) {
    float y = (x[i] - mu) * inv;
    if (w) y = y * w[i];
    if (b) y = y + b[i];
    out[i] = y;
  }
}

// Each lane rounded to the nearest bfloat16 (ties to even, every NaN to the canonical one), as
// the scalar conversion does, and kept as float32: the low half of its bits is zero.
template <class D>
HWY_INLINE hn::Vec<D> RoundToBF16(D d, hn::Vec<D> v) {
  const hn::RebindToUnsigned<D> du;
  const hn::RebindToSigned<D> di;
  const auto x = hn::BitCast(du, v);
  const auto odd = hn::And(hn::ShiftRight<16>(x), hn::Set(du, 1u));
  const auto r = hn::And(hn::Add(x, hn::Add(hn::Set(du, 0x7fffu), odd)), hn::Set(du, 0xffff0000u));
  const auto nan = hn::Gt(hn::BitCast(di, hn::And(x, hn::Set(du, 0x7fffffffu))),
                          hn::Set(di, 0x7f800000));
  return hn::BitCast(d, hn::IfThenElse(hn::RebindMask(du, nan), hn::Set(du, 0x7fc00000u), r));
}

// NormRowF32 with every step rounded to bfloat16, as the unfused form of a bfloat16 norm rounds
// each op's result; out holds the bits.
void NormRowBF16(const float* x, float mu, float inv, const float* w, const float* b,
                 uint16_t* out, int64_t n) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const hn::RebindToUnsigned<decltype(d)> du;
  const hn::Rebind<uint16_t, decltype(d)> d16;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto vm = hn::Set(d, mu), vi = hn::Set(d, inv);
  int64_t i = 0;
  for (; i + L <= n; i += L) {
    auto y = RoundToBF16(d, hn::Mul(hn::Sub(hn::LoadU(d, x + i), vm), vi));
    if (w) y = RoundToBF16(d, hn::Mul(y, hn::LoadU(d, w + i)));
    if (b) y = RoundToBF16(d, hn::Add(y, hn::LoadU(d, b + i)));
    const auto bits = hn::BitCast(di, hn::ShiftRight<16>(hn::BitCast(du, y)));
    hn::StoreU(hn::DemoteTo(d16, bits), d16, out + i);
  }
  for (; i < n; ++i) {
    float y = tensor::bfloat16_t((x[i] - mu) * inv);
    if (w) y = tensor::bfloat16_t(y * w[i]);
    if (b) y = tensor::bfloat16_t(y + b[i]);
    out[i] = tensor::bfloat16_t(y).bits;
  }
}

// Rotation of the halves: y1 = x1·c − x2·s, y2 = x1·s + x2·c with x1 = x[0, half),
// x2 = x[half, 2·half).
void RopeHalvesF32(const float* x, const float* c, const float* s, float* y, int64_t half) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  int64_t i = 0;
  for (; i + L <= half; i += L) {
    const auto x1 = hn::LoadU(d, x + i), x2 = hn::LoadU(d, x + half + i);
    const auto vc = hn::LoadU(d, c + i), vs = hn::LoadU(d, s + i);
    hn::StoreU(hn::Sub(hn::Mul(x1, vc), hn::Mul(x2, vs)), d, y + i);
    hn::StoreU(hn::Add(hn::Mul(x1, vs), hn::Mul(x2, vc)), d, y + half + i);
  }
  for (; i < half; ++i) {
    const float x1 = x[i], x2 = x[half + i];
    y[i] = x1 * c[i] - x2 * s[i];
    y[half + i] = x1 * s[i] + x2 * c[i];
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu::simd {

HWY_EXPORT(DotF32);
HWY_EXPORT(AxpyF32);
HWY_EXPORT(MaxF32);
HWY_EXPORT(ExpSubSumF32);
HWY_EXPORT(ScaleF32);
HWY_EXPORT(SumF32);
HWY_EXPORT(SumF64);
HWY_EXPORT(CenteredSumSqF32);
HWY_EXPORT(NormRowF32);
HWY_EXPORT(NormRowBF16);
HWY_EXPORT(RopeHalvesF32);

float dot(const float* a, const float* b, int64_t n) { return HWY_DYNAMIC_DISPATCH(DotF32)(a, b, n); }
void axpy(float alpha, const float* x, float* y, int64_t n) { HWY_DYNAMIC_DISPATCH(AxpyF32)(alpha, x, y, n); }
float max(const float* x, int64_t n) { return HWY_DYNAMIC_DISPATCH(MaxF32)(x, n); }
float exp_sub_sum(float* x, int64_t n, float m) { return HWY_DYNAMIC_DISPATCH(ExpSubSumF32)(x, n, m); }
void scale(float* x, int64_t n, float s) { HWY_DYNAMIC_DISPATCH(ScaleF32)(x, n, s); }
float sum(const float* x, int64_t n) { return HWY_DYNAMIC_DISPATCH(SumF32)(x, n); }
double sum(const double* x, int64_t n) { return HWY_DYNAMIC_DISPATCH(SumF64)(x, n); }
float centered_sumsq(const float* x, int64_t n, float mu) {
  return HWY_DYNAMIC_DISPATCH(CenteredSumSqF32)(x, n, mu);
}
void norm_row(const float* x, float mu, float inv, const float* w, const float* b, float* out,
              int64_t n) {
  HWY_DYNAMIC_DISPATCH(NormRowF32)(x, mu, inv, w, b, out, n);
}
void norm_row_bf16(const float* x, float mu, float inv, const float* w, const float* b,
                   uint16_t* out, int64_t n) {
  HWY_DYNAMIC_DISPATCH(NormRowBF16)(x, mu, inv, w, b, out, n);
}

void rope_halves(const float* x, const float* c, const float* s, float* y, int64_t half) {
  HWY_DYNAMIC_DISPATCH(RopeHalvesF32)(x, c, s, y, half);
}

}  // namespace tensor::cpu::simd
#endif
