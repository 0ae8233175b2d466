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
      [&](hn::Vec<DF> x) { return hn::And(hn::Ge(x, hn::Set(d, -87.0f)), hn::Le(x, hn::Set(d, 88.0f))); },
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

// erf: below 0.5 its Taylor series (seven terms, relative error below 1e-9); above, 1 − erfc
// with erfc(z) ≈ t·exp(−z² + P(t)), t = 1/(1 + z/2), a Chebyshev fit of fractional error below
// 1.2e-7 (Numerical Recipes' erfcc), and ±1 from 4 on, where erf rounds to 1. NaNs take std::erf.
void ErfF32(const void* src, void* dst, int64_t n) {
  const DF d;
  unary_f32(
      static_cast<const float*>(src), static_cast<float*>(dst), n, 0.0f,
      [&](hn::Vec<DF> x) {
        const auto z = hn::Min(hn::Abs(x), hn::Set(d, 4.0f));
        const auto z2 = hn::Mul(z, z);
        auto p = hn::Set(d, 1.0f / 9360);
        for (float c : {-1.0f / 1320, 1.0f / 216, -1.0f / 42, 1.0f / 10, -1.0f / 3, 1.0f}) {
          p = hn::MulAdd(p, z2, hn::Set(d, c));
        }
        const auto small = hn::Mul(hn::Mul(hn::Set(d, 1.1283791670955126f), z), p);
        const auto t = hn::Div(hn::Set(d, 1.0f), hn::MulAdd(hn::Set(d, 0.5f), z, hn::Set(d, 1.0f)));
        auto q = hn::Set(d, 0.17087277f);
        for (float c : {-0.82215223f, 1.48851587f, -1.13520398f, 0.27886807f, -0.18628806f,
                        0.09678418f, 0.37409196f, 1.00002368f, -1.26551223f}) {
          q = hn::MulAdd(q, t, hn::Set(d, c));
        }
        const auto erfc = hn::Mul(t, hn::Exp(d, hn::Sub(q, z2)));
        auto r = hn::IfThenElse(hn::Lt(z, hn::Set(d, 0.5f)), small, hn::Sub(hn::Set(d, 1.0f), erfc));
        r = hn::IfThenElse(hn::Ge(z, hn::Set(d, 4.0f)), hn::Set(d, 1.0f), r);
        return hn::CopySign(r, x);
      },
      [&](hn::Vec<DF> x) { return hn::Eq(x, x); }, [](float x) { return std::erf(x); });
}

// Binary float32 loops over a contiguous pair or an array with a scalar. Each lane gets what
// the scalar functor gives, NaN and signed-zero rules included.
struct AddV {
  template <class V> V operator()(V x, V y) const { return hn::Add(x, y); }
};
struct SubV {
  template <class V> V operator()(V x, V y) const { return hn::Sub(x, y); }
};
struct MulV {
  template <class V> V operator()(V x, V y) const { return hn::Mul(x, y); }
};
struct DivV {
  template <class V> V operator()(V x, V y) const { return hn::Div(x, y); }
};
// x if x is NaN, else (x > y ? x : y): NaN in either operand wins.
struct MaxV {
  template <class V> V operator()(V x, V y) const {
    return hn::IfThenElse(hn::IsNaN(x), x, hn::IfThenElse(hn::Gt(x, y), x, y));
  }
};
struct MinV {
  template <class V> V operator()(V x, V y) const {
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

#define TENSOR_BINARY_F32(Name, Op)                                                           \
  void Name(const void* a, int64_t sa, const void* b, int64_t sb, void* out, int64_t n) {     \
    binary_loop<Op>(static_cast<const float*>(a), sa, static_cast<const float*>(b), sb,       \
                    static_cast<float*>(out), n);                                             \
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

void leaky_relu_f32(const float* src, float* dst, int64_t n, float slope) {
  HWY_DYNAMIC_DISPATCH(LeakyReluF32)(src, dst, n, slope);
}

namespace {
// Dispatched per call (one indirect call per run), so a change of target takes effect.
void abs_complex_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(AbsComplex)(src, dst, n);
}
void log_f32_run(const void* src, void* dst, int64_t n) { HWY_DYNAMIC_DISPATCH(LogF32)(src, dst, n); }
void square_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(SquareF32)(src, dst, n);
}
void exp_f32_run(const void* src, void* dst, int64_t n) { HWY_DYNAMIC_DISPATCH(ExpF32)(src, dst, n); }
void tanh_f32_run(const void* src, void* dst, int64_t n) { HWY_DYNAMIC_DISPATCH(TanhF32)(src, dst, n); }
void sigmoid_f32_run(const void* src, void* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(SigmoidF32)(src, dst, n);
}
void erf_f32_run(const void* src, void* dst, int64_t n) { HWY_DYNAMIC_DISPATCH(ErfF32)(src, dst, n); }
#define TENSOR_BINARY_RUN(name, Kernel)                                                      \
  void name(const void* a, int64_t sa, const void* b, int64_t sb, void* out, int64_t n) {    \
    HWY_DYNAMIC_DISPATCH(Kernel)(a, sa, b, sb, out, n);                                      \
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
  return nullptr;
}

BinaryRun simd_binary_run(BinaryOp op, Dtype in) {
  if (in != Dtype::Float32) return nullptr;
  switch (op) {
    case BinaryOp::Add: return &add_f32_run;
    case BinaryOp::Subtract: return &sub_f32_run;
    case BinaryOp::Multiply: return &mul_f32_run;
    case BinaryOp::Divide: return &div_f32_run;
    case BinaryOp::Maximum: return &max_f32_run;
    case BinaryOp::Minimum: return &min_f32_run;
    default: return nullptr;
  }
}

}  // namespace tensor::cpu
#endif
