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

// A unary float32 loop: vectors whose lanes all lie where `fast` is accurate take it, others the
// scalar functor; the tail is padded with `pad` and goes through the same code.
template <class Fast, class InRange, class Scalar>
HWY_INLINE void unary_f32(const float* s, float* o, int64_t n, float pad, Fast fast,
                          InRange in_range, Scalar scalar) {
  const DF d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  auto one = [&](const float* in, float* out) {
    const auto x = hn::LoadU(d, in);
    if (hn::AllTrue(d, in_range(x))) {
      hn::StoreU(fast(x), d, out);
    } else {
      for (int64_t j = 0; j < L; ++j) out[j] = scalar(in[j]);
    }
  };
  int64_t i = 0;
  for (; i + L <= n; i += L) one(s + i, o + i);
  if (i < n) {
    HWY_ALIGN float in[HWY_MAX_BYTES / sizeof(float)];
    HWY_ALIGN float out[HWY_MAX_BYTES / sizeof(float)];
    std::fill(std::begin(in), std::end(in), pad);
    std::copy(s + i, s + n, in);
    one(in, out);
    std::copy(out, out + (n - i), o + i);
  }
}

// exp within the range where neither it nor its result leaves the normal floats.
void ExpF32(const void* src, void* dst, int64_t n) {
  const DF d;
  unary_f32(
      static_cast<const float*>(src), static_cast<float*>(dst), n, 0.0f,
      [&](hn::Vec<DF> x) { return hn::Exp(d, x); },
      [&](hn::Vec<DF> x) {
        return hn::And(hn::Ge(x, hn::Set(d, -87.0f)), hn::Le(x, hn::Set(d, 88.0f)));
      },
      [](float x) { return std::exp(x); });
}

// tanh is ±1 in float beyond |x| = 9; those lanes and NaNs take std::tanh.
void TanhF32(const void* src, void* dst, int64_t n) {
  const DF d;
  unary_f32(
      static_cast<const float*>(src), static_cast<float*>(dst), n, 0.0f,
      [&](hn::Vec<DF> x) { return hn::Tanh(d, x); },
      [&](hn::Vec<DF> x) { return hn::Le(hn::Abs(x), hn::Set(d, 9.0f)); },
      [](float x) { return std::tanh(x); });
}

// The functor's two forms (1/(1+e^-x) for x >= 0, e^x/(1+e^x) below), from one exp of -|x|.
void SigmoidF32(const void* src, void* dst, int64_t n) {
  const DF d;
  unary_f32(
      static_cast<const float*>(src), static_cast<float*>(dst), n, 0.0f,
      [&](hn::Vec<DF> x) {
        const auto e = hn::Exp(d, hn::Neg(hn::Abs(x)));
        const auto den = hn::Add(hn::Set(d, 1.0f), e);
        return hn::Div(hn::IfThenElse(hn::Ge(x, hn::Zero(d)), hn::Set(d, 1.0f), e), den);
      },
      [&](hn::Vec<DF> x) { return hn::Le(hn::Abs(x), hn::Set(d, 87.0f)); },
      [](float x) { return ops::Sigmoid{}(x); });
}

// erf in float32 lanes, from fits of our own (weighted least squares driven to equal ripple):
// below 0.9375, x + x·P(x²) (relative error of the fit 5e-10); above, 1 − e^(−x²)·H(x − 1.5)
// (absolute error of the fit under 1e-9); from 4 on erf rounds to ±1. Within 1.3 ulp of the
// exact value with or without fused multiply-adds. ±0 keep their sign, NaN passes through.
template <class V>
HWY_INLINE V erf_vector(V x) {
  const DF d;
  const auto z = hn::Min(hn::Abs(x), hn::Set(d, 4.0f));
  const auto z2 = hn::Mul(z, z);
  auto p = hn::Set(d, 8.267458179034293e-05f);
  for (float c : {-0.0008118074620142579f, 0.005198829807341099f, -0.02685849741101265f,
                  0.1128367930650711f, -0.37612631916999817f, 0.12837916612625122f}) {
    p = hn::MulAdd(p, z2, hn::Set(d, c));
  }
  const auto small = hn::MulAdd(z, p, z);
  const auto u = hn::Sub(z, hn::Set(d, 1.5f));
  auto h = hn::Set(d, -3.2628355256747454e-05f);
  for (float c : {0.00021091729286126792f, -0.0006965562351979315f, 0.001905437558889389f,
                  -0.0051342579536139965f, 0.01337211113423109f, -0.03293277695775032f,
                  0.07615137100219727f, -0.16362282633781433f, 0.32158541679382324f}) {
    h = hn::MulAdd(h, u, hn::Set(d, c));
  }
  const auto tail = hn::NegMulAdd(hn::Exp(d, hn::Neg(z2)), h, hn::Set(d, 1.0f));
  auto r = hn::IfThenElse(hn::Lt(z, hn::Set(d, 0.9375f)), small, tail);
  r = hn::IfThenElse(hn::Ge(z, hn::Set(d, 4.0f)), hn::Set(d, 1.0f), r);
  return hn::IfThenElse(hn::IsNaN(x), x, hn::CopySign(r, x));
}

void ErfF32(const void* src, void* dst, int64_t n) {
  const DF d;
  unary_f32(
      static_cast<const float*>(src), static_cast<float*>(dst), n, 0.0f,
      [](hn::Vec<DF> x) { return erf_vector(x); },
      [&](hn::Vec<DF>) { return hn::FirstN(d, hn::Lanes(d)); },  // every lane, NaN included
      [](float x) { return std::erf(x); });
}

// The exact GELU in one pass: x · ((1 + erf(x / √2)) / 2). Halving 1 + erf is exact, so this is
// the value of x · (1 + erf(x / √2)) / 2 taken op by op, except that the product no longer
// overflows for |x| near the largest float.
void GeluF32(const float* src, float* dst, int64_t n) {
  const DF d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto root2 = hn::Set(d, static_cast<float>(M_SQRT2)), one = hn::Set(d, 1.0f),
             half = hn::Set(d, 0.5f);
  const auto gelu = [&](hn::Vec<DF> x) {
    return hn::Mul(x, hn::Mul(hn::Add(one, erf_vector(hn::Div(x, root2))), half));
  };
  int64_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(gelu(hn::LoadU(d, src + i)), d, dst + i);
  if (i < n) {
    HWY_ALIGN float buf[HWY_MAX_BYTES / sizeof(float)] = {};
    std::copy(src + i, src + n, buf);
    hn::Store(gelu(hn::Load(d, buf)), d, buf);
    std::copy(buf, buf + (n - i), dst + i);
  }
}

// sin and cos in float32 lanes: x − k·π/2 with π/2 in four pieces, the first three short enough
// that k·piece is exact for k < 2^13 (so the reduction holds without fused multiply-adds), the
// rounding of the last exact step kept as a correction c; then fits of our own on |r| ≤ 0.802
// (relative error 4.5e-9 for sin, 1.4e-10 for cos) picked by the quadrant, with c and the
// rounding of 1 − r²/2 added back before the last rounding, so results stay within an ulp (a
// codec's decoder is as accurate as its sin). Beyond |x| = 12800, and for infinities and NaN,
// the lanes take the scalar form.
constexpr float kTrigVectorLimit = 12800.0f;

template <class V>
HWY_INLINE V sin_quadrant_vector(V x, int quadrant_shift) {
  const DF d;
  const hn::RebindToSigned<DF> di;
  const auto k = hn::Round(hn::Mul(x, hn::Set(d, 0.6366197466850281f)));
  auto r = hn::NegMulAdd(k, hn::Set(d, 1.5703125f), x);           // exact
  r = hn::NegMulAdd(k, hn::Set(d, 0.0004837512969970703f), r);    // exact
  const auto t = hn::Mul(k, hn::Set(d, 7.549533620476723e-08f));  // exact
  const auto r3 = hn::Sub(r, t);
  // Two-sum: r − t = r3 + e exactly, without a fused multiply-add.
  const auto tb = hn::Sub(r, r3);
  const auto e = hn::Add(hn::Sub(r, hn::Add(r3, tb)), hn::Sub(tb, t));
  const auto c = hn::NegMulAdd(k, hn::Set(d, 2.5633440682570896e-12f), e);
  const auto one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
  const auto r2 = hn::Mul(r3, r3);
  auto s = hn::MulAdd(hn::Set(d, -0.0001950213045347482f), r2, hn::Set(d, 0.00833206344395876f));
  s = hn::MulAdd(s, r2, hn::Set(d, -0.16666653752326965f));
  // sin(r3 + c) ≈ sin r3 + c·cos r3.
  const auto sin_r =
      hn::Add(r3, hn::MulAdd(hn::Mul(r3, r2), s, hn::Mul(c, hn::NegMulAdd(half, r2, one))));
  auto q4 = hn::MulAdd(hn::Set(d, 2.441812102915719e-05f), r2, hn::Set(d, -0.0013887184904888272f));
  q4 = hn::MulAdd(q4, r2, hn::Set(d, 0.04166664183139801f));
  // cos(r3 + c) ≈ 1 − r3²/2 + r3⁴·Q − c·r3, with h + eh = r3²/2 (eh is 0 without fused
  // multiply-adds) and u + eu = 1 − h.
  const auto h = hn::Mul(half, r2);
  const auto eh = hn::MulSub(hn::Mul(half, r3), r3, h);
  const auto u = hn::Sub(one, h);
  const auto eu = hn::Sub(hn::Sub(one, u), h);
  const auto low = hn::NegMulAdd(c, r3, hn::MulAdd(hn::Mul(r2, r2), q4, hn::Sub(eu, eh)));
  const auto cos_r = hn::Add(u, low);
  const auto q = hn::Add(hn::ConvertTo(di, k), hn::Set(di, quadrant_shift));
  const auto odd = hn::RebindMask(d, hn::Ne(hn::And(q, hn::Set(di, 1)), hn::Zero(di)));
  const auto neg = hn::RebindMask(d, hn::Ne(hn::And(q, hn::Set(di, 2)), hn::Zero(di)));
  const auto v = hn::IfThenElse(odd, cos_r, sin_r);
  const auto signed_v = hn::IfThenElse(neg, hn::Neg(v), v);
  // sin(±0) is ±0; the reduction would give +0 for both.
  return quadrant_shift == 0 ? hn::IfThenElse(hn::Eq(x, hn::Zero(d)), x, signed_v) : signed_v;
}

void SinF32(const void* src, void* dst, int64_t n) {
  const DF d;
  unary_f32(
      static_cast<const float*>(src), static_cast<float*>(dst), n, 0.0f,
      [](hn::Vec<DF> x) { return sin_quadrant_vector(x, 0); },
      [&](hn::Vec<DF> x) { return hn::Le(hn::Abs(x), hn::Set(d, kTrigVectorLimit)); },
      [](float x) { return std::sin(x); });
}

void CosF32(const void* src, void* dst, int64_t n) {
  const DF d;
  unary_f32(
      static_cast<const float*>(src), static_cast<float*>(dst), n, 0.0f,
      [](hn::Vec<DF> x) { return sin_quadrant_vector(x, 1); },
      [&](hn::Vec<DF> x) { return hn::Le(hn::Abs(x), hn::Set(d, kTrigVectorLimit)); },
      [](float x) { return std::cos(x); });
}

// Binary float32 loops over a contiguous pair or an array with a scalar. Each lane gets what
// the scalar functor gives, NaN and signed-zero rules included.
struct AddV {
  template <class V>
  V operator()(V x, V y) const {
    return hn::Add(x, y);
  }
};
struct SubV {
  template <class V>
  V operator()(V x, V y) const {
    return hn::Sub(x, y);
  }
};
struct MulV {
  template <class V>
  V operator()(V x, V y) const {
    return hn::Mul(x, y);
  }
};
struct DivV {
  template <class V>
  V operator()(V x, V y) const {
    return hn::Div(x, y);
  }
};
// x if x is NaN, else (x > y ? x : y): NaN in either operand wins.
struct MaxV {
  template <class V>
  V operator()(V x, V y) const {
    return hn::IfThenElse(hn::IsNaN(x), x, hn::IfThenElse(hn::Gt(x, y), x, y));
  }
};
struct MinV {
  template <class V>
  V operator()(V x, V y) const {
    return hn::IfThenElse(hn::IsNaN(x), x, hn::IfThenElse(hn::Lt(x, y), x, y));
  }
};

template <class Op, bool kDenseA, bool kDenseB>
HWY_INLINE int64_t binary_body(const float* a, const float* b, float* o, int64_t n) {
  const DF d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const Op op;
  const auto sa = hn::Set(d, a[0]), sb = hn::Set(d, b[0]);
  int64_t i = 0;
  for (; i + L <= n; i += L) {
    const auto x = kDenseA ? hn::LoadU(d, a + i) : sa;
    const auto y = kDenseB ? hn::LoadU(d, b + i) : sb;
    hn::StoreU(op(x, y), d, o + i);
  }
  return i;
}

template <class Op>
HWY_INLINE void binary_loop(const float* a, int64_t sa, const float* b, int64_t sb, float* o,
                            int64_t n) {
  if (n <= 0) return;
  const DF d;
  const Op op;
  const int64_t i = sa && sb ? binary_body<Op, true, true>(a, b, o, n)
                    : sa     ? binary_body<Op, true, false>(a, b, o, n)
                             : binary_body<Op, false, true>(a, b, o, n);
  if (i < n) {
    HWY_ALIGN float x[HWY_MAX_BYTES / sizeof(float)] = {};
    HWY_ALIGN float y[HWY_MAX_BYTES / sizeof(float)] = {};
    HWY_ALIGN float r[HWY_MAX_BYTES / sizeof(float)];
    for (int64_t j = i; j < n; ++j) {
      x[j - i] = a[j * sa];
      y[j - i] = b[j * sb];
    }
    hn::Store(op(hn::Load(d, x), hn::Load(d, y)), d, r);
    std::copy(r, r + (n - i), o + i);
  }
}

#define TENSOR_BINARY_F32(Name, Op)                                                       \
  void Name(const void* a, int64_t sa, const void* b, int64_t sb, void* out, int64_t n) { \
    binary_loop<Op>(static_cast<const float*>(a), sa, static_cast<const float*>(b), sb,   \
                    static_cast<float*>(out), n);                                         \
  }
TENSOR_BINARY_F32(AddF32, AddV)
TENSOR_BINARY_F32(SubF32, SubV)
TENSOR_BINARY_F32(MulF32, MulV)
TENSOR_BINARY_F32(DivF32, DivV)
TENSOR_BINARY_F32(MaxF32, MaxV)
TENSOR_BINARY_F32(MinF32, MinV)
#undef TENSOR_BINARY_F32

void LeakyReluF32(const float* src, float* dst, int64_t n, float slope) {
  const DF d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto s = hn::Set(d, slope);
  const MaxV max;
  int64_t i = 0;
  for (; i + L <= n; i += L) {
    const auto x = hn::LoadU(d, src + i);
    hn::StoreU(max(hn::Mul(s, x), x), d, dst + i);
  }
  if (i < n) {
    HWY_ALIGN float buf[HWY_MAX_BYTES / sizeof(float)] = {};
    std::copy(src + i, src + n, buf);
    const auto x = hn::Load(d, buf);
    hn::Store(max(hn::Mul(s, x), x), d, buf);
    std::copy(buf, buf + (n - i), dst + i);
  }
}

// x above 0, else alpha·(e^x − 1). Below −87, e^x − 1 is −1 in float, as it is at −87, so the
// clamp changes nothing and keeps the vector exp in its range; NaN passes through.
void EluF32(const float* src, float* dst, int64_t n, float alpha) {
  const DF d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  const auto a = hn::Set(d, alpha), one = hn::Set(d, 1.0f), lo = hn::Set(d, -87.0f);
  const auto elu = [&](hn::Vec<DF> x) {
    const auto below = hn::Mul(a, hn::Sub(hn::Exp(d, hn::Max(x, lo)), one));
    return hn::IfThenElse(hn::Or(hn::Gt(x, hn::Zero(d)), hn::IsNaN(x)), x, below);
  };
  int64_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(elu(hn::LoadU(d, src + i)), d, dst + i);
  if (i < n) {
    HWY_ALIGN float buf[HWY_MAX_BYTES / sizeof(float)] = {};
    std::copy(src + i, src + n, buf);
    hn::Store(elu(hn::Load(d, buf)), d, buf);
    std::copy(buf, buf + (n - i), dst + i);
  }
}

void SquareF32(const void* src, void* dst, int64_t n) {
  const float* s = static_cast<const float*>(src);
  binary_loop<MulV>(s, 1, s, 1, static_cast<float*>(dst), n);
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(AbsComplex);
HWY_EXPORT(LogF32);
HWY_EXPORT(SquareF32);
HWY_EXPORT(ExpF32);
HWY_EXPORT(TanhF32);
HWY_EXPORT(SigmoidF32);
HWY_EXPORT(ErfF32);
HWY_EXPORT(GeluF32);
HWY_EXPORT(SinF32);
HWY_EXPORT(CosF32);
HWY_EXPORT(AddF32);
HWY_EXPORT(SubF32);
HWY_EXPORT(MulF32);
HWY_EXPORT(DivF32);
HWY_EXPORT(MaxF32);
HWY_EXPORT(MinF32);
HWY_EXPORT(LeakyReluF32);
HWY_EXPORT(EluF32);

void elu_f32(const float* src, float* dst, int64_t n, float alpha) {
  HWY_DYNAMIC_DISPATCH(EluF32)(src, dst, n, alpha);
}

void gelu_f32(const float* src, float* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(GeluF32)(src, dst, n);
}

void leaky_relu_f32(const float* src, float* dst, int64_t n, float slope) {
  HWY_DYNAMIC_DISPATCH(LeakyReluF32)(src, dst, n, slope);
}

namespace {
// Dispatched per call (one indirect call per run), so a change of target takes effect.
void abs_complex_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(AbsComplex)(src, dst, n);
}
void log_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(LogF32)(src, dst, n);
}
void square_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(SquareF32)(src, dst, n);
}
void exp_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(ExpF32)(src, dst, n);
}
void tanh_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(TanhF32)(src, dst, n);
}
void sigmoid_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(SigmoidF32)(src, dst, n);
}
void erf_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(ErfF32)(src, dst, n);
}
void sin_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(SinF32)(src, dst, n);
}
void cos_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(CosF32)(src, dst, n);
}
#define TENSOR_BINARY_RUN(name, Kernel)                                                   \
  void name(const void* a, int64_t sa, const void* b, int64_t sb, void* out, int64_t n) { \
    HWY_DYNAMIC_DISPATCH(Kernel)(a, sa, b, sb, out, n);                                   \
  }
TENSOR_BINARY_RUN(add_f32_run, AddF32)
TENSOR_BINARY_RUN(sub_f32_run, SubF32)
TENSOR_BINARY_RUN(mul_f32_run, MulF32)
TENSOR_BINARY_RUN(div_f32_run, DivF32)
TENSOR_BINARY_RUN(max_f32_run, MaxF32)
TENSOR_BINARY_RUN(min_f32_run, MinF32)
#undef TENSOR_BINARY_RUN
}  // namespace

UnaryRun simd_unary_run(UnaryOp op, Dtype in) {
  if (op == UnaryOp::Abs && in == Dtype::Complex64) return &abs_complex_run;
  if (op == UnaryOp::Log && in == Dtype::Float32) return &log_f32_run;
  if (op == UnaryOp::Square && in == Dtype::Float32) return &square_f32_run;
  if (op == UnaryOp::Exp && in == Dtype::Float32) return &exp_f32_run;
  if (op == UnaryOp::Tanh && in == Dtype::Float32) return &tanh_f32_run;
  if (op == UnaryOp::Sigmoid && in == Dtype::Float32) return &sigmoid_f32_run;
  if (op == UnaryOp::Erf && in == Dtype::Float32) return &erf_f32_run;
  if (op == UnaryOp::Sin && in == Dtype::Float32) return &sin_f32_run;
  if (op == UnaryOp::Cos && in == Dtype::Float32) return &cos_f32_run;
  return nullptr;
}

BinaryRun simd_binary_run(BinaryOp op, Dtype in) {
  if (in != Dtype::Float32) return nullptr;
  switch (op) {
    case BinaryOp::Add:
      return &add_f32_run;
    case BinaryOp::Subtract:
      return &sub_f32_run;
    case BinaryOp::Multiply:
      return &mul_f32_run;
    case BinaryOp::Divide:
      return &div_f32_run;
    case BinaryOp::Maximum:
      return &max_f32_run;
    case BinaryOp::Minimum:
      return &min_f32_run;
    default:
      return nullptr;
  }
}

}  // namespace tensor::cpu
#endif
