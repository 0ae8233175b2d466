// Vector kernels of the one-row / one-column products, compiled for every x86 target Highway
// knows and picked at run time. The matrix is read once, as it lies; 16-bit weights are widened
// in registers, so a float16 or bfloat16 model reads half the bytes of a float32 one.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Tensor/backend/cpu/gemms/gemv_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "Tensor/Half.h"
#include "Tensor/backend/cpu/gemms/gemv.h"

#ifndef TENSOR_GEMV_SIMD_ONCE
#define TENSOR_GEMV_SIMD_ONCE
namespace tensor::cpu::gemv_detail {

inline void store(float* out, int64_t i, int64_t incy, float alpha, float beta, float sum) {
  float& o = out[i * incy];
  o = beta == 0.0f ? alpha * sum : alpha * sum + beta * o;
}

}  // namespace tensor::cpu::gemv_detail
#endif

HWY_BEFORE_NAMESPACE();
namespace tensor::cpu {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using gemv_detail::store;

// Loads Lanes(df) weights starting at p as float32.
template <class DF>
HWY_INLINE hn::Vec<DF> load_w(DF df, const float* p) {
  return hn::LoadU(df, p);
}
template <class DF>
HWY_INLINE hn::Vec<DF> load_w(DF df, const hwy::float16_t* p) {
  return hn::PromoteTo(df, hn::LoadU(hn::Rebind<hwy::float16_t, DF>(), p));
}
template <class DF>
HWY_INLINE hn::Vec<DF> load_w(DF df, const hwy::bfloat16_t* p) {
  return hn::PromoteTo(df, hn::LoadU(hn::Rebind<hwy::bfloat16_t, DF>(), p));
}

HWY_INLINE float scalar_w(const float* p) { return *p; }
HWY_INLINE float scalar_w(const hwy::float16_t* p) {
  uint16_t b;
  std::memcpy(&b, p, 2);
  return detail::half_bits_to_float(b);
}
HWY_INLINE float scalar_w(const hwy::bfloat16_t* p) {
  uint16_t b;
  std::memcpy(&b, p, 2);
  return detail::bfloat16_bits_to_float(b);
}

// R rows at once share each load of x, with U vectors of each row per step. Streaming from
// memory, a core keeps only so many weight lines in flight; fewer instructions per line (x
// loaded once for R rows) let it run further ahead.
//
// `next`, when given, is the group after this one: the first two lines of each of its rows are
// asked for up front. The hardware prefetcher follows a row only after a few of its lines have
// missed, and with rows of a few KiB those first misses are a good part of each row's time.
template <int R, int U, class W>
HWY_INLINE void rows_group(const W* w, int64_t ld, const float* x, int64_t K, int64_t Kv,
                           float alpha, float beta, float* out, int64_t incy,
                           const W* next = nullptr) {
  const hn::ScalableTag<float> df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  if (next) {
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const char* p = reinterpret_cast<const char*>(next + r * ld);
      __builtin_prefetch(p, 0, 3);
      __builtin_prefetch(p + 64, 0, 3);
    }
  }
  hn::Vec<decltype(df)> acc[R][U];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) acc[r][u] = hn::Zero(df);
  }
  int64_t k = 0;
  for (; k + U * L <= Kv; k += U * L) {
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) {
      const auto xv = hn::LoadU(df, x + k + u * L);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        acc[r][u] = hn::MulAdd(load_w(df, w + r * ld + k + u * L), xv, acc[r][u]);
      }
    }
  }
  for (; k < Kv; k += L) {
    const auto xv = hn::LoadU(df, x + k);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) acc[r][0] = hn::MulAdd(load_w(df, w + r * ld + k), xv, acc[r][0]);
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    auto v = acc[r][0];
#pragma GCC unroll 4
    for (int u = 1; u < U; ++u) v = hn::Add(v, acc[r][u]);
    float s = hn::GetLane(hn::SumOfLanes(df, v));
    for (int64_t t = Kv; t < K; ++t) s += scalar_w(w + r * ld + t) * x[t];
    store(out, r, incy, alpha, beta, s);
  }
}

// Eight rows at a time, two vectors of each where there are registers for sixteen
// accumulators; then four rows, then one.
#if HWY_TARGET <= HWY_AVX3
constexpr int kRowVectors = 2;
#else
constexpr int kRowVectors = 1;
#endif

template <class W>
void rows_kernel(const W* w, int64_t ld, const float* x, int64_t rows, int64_t K, float alpha,
                 float beta, float* out, int64_t incy) {
  const hn::ScalableTag<float> df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t Kv = K - K % L;
  int64_t i = 0;
  for (; i + 8 <= rows; i += 8) {
    const W* next = i + 16 <= rows ? w + (i + 8) * ld : nullptr;
    rows_group<8, kRowVectors>(w + i * ld, ld, x, K, Kv, alpha, beta, out + i * incy, incy,
                               next);
  }
  if (i + 4 <= rows) {
    rows_group<4, 2>(w + i * ld, ld, x, K, Kv, alpha, beta, out + i * incy, incy);
    i += 4;
  }
  for (; i < rows; ++i) {
    rows_group<1, 2>(w + i * ld, ld, x, K, Kv, alpha, beta, out + i * incy, incy);
  }
}

// Strips of kStrip vectors of outputs (1 KiB of each row of the matrix with AVX-512); each step
// of k adds x[k] times that piece of row k. The strip's accumulators are independent chains,
// enough to cover the latency of the multiply-adds.
#if HWY_TARGET <= HWY_AVX3
constexpr int kStrip = 16;
#else
constexpr int kStrip = 8;
#endif

template <int NV, class W>
HWY_INLINE void cols_strip(const W* w, int64_t ld, const float* x, int64_t K, float alpha,
                           float beta, float* out, int64_t incy) {
  const hn::ScalableTag<float> df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  hn::Vec<decltype(df)> acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = hn::Zero(df);
  const W* p = w;
  for (int64_t k = 0; k < K; ++k, p += ld) {
    const auto xk = hn::Set(df, x[k]);
    for (int v = 0; v < NV; ++v) acc[v] = hn::MulAdd(load_w(df, p + v * L), xk, acc[v]);
  }
  HWY_ALIGN float sums[16];
  for (int v = 0; v < NV; ++v) {
    hn::Store(acc[v], df, sums);
    for (int64_t t = 0; t < L; ++t) store(out, v * L + t, incy, alpha, beta, sums[t]);
  }
}

template <class W>
void cols_kernel(const W* w, int64_t ld, const float* x, int64_t K, int64_t cols, float alpha,
                 float beta, float* out, int64_t incy) {
  const hn::ScalableTag<float> df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  int64_t j = 0;
  for (; j + kStrip * L <= cols; j += kStrip * L) {
    cols_strip<kStrip>(w + j, ld, x, K, alpha, beta, out + j * incy, incy);
  }
  for (; j + 4 * L <= cols; j += 4 * L) {
    cols_strip<4>(w + j, ld, x, K, alpha, beta, out + j * incy, incy);
  }
  for (; j + L <= cols; j += L) {
    cols_strip<1>(w + j, ld, x, K, alpha, beta, out + j * incy, incy);
  }
  for (; j < cols; ++j) {
    float s = 0.0f;
    for (int64_t k = 0; k < K; ++k) s += x[k] * scalar_w(w + k * ld + j);
    store(out, j, incy, alpha, beta, s);
  }
}

void GemvRows(GemvWeight type, const void* w, int64_t ld, const float* x, int64_t rows,
              int64_t K, float alpha, float beta, float* out, int64_t incy) {
  switch (type) {
    case GemvWeight::Float32:
      return rows_kernel(static_cast<const float*>(w), ld, x, rows, K, alpha, beta, out, incy);
    case GemvWeight::Float16:
      return rows_kernel(static_cast<const hwy::float16_t*>(w), ld, x, rows, K, alpha, beta, out,
                         incy);
    case GemvWeight::BFloat16:
      return rows_kernel(static_cast<const hwy::bfloat16_t*>(w), ld, x, rows, K, alpha, beta, out,
                         incy);
  }
}

void GemvCols(GemvWeight type, const void* w, int64_t ld, const float* x, int64_t K,
              int64_t cols, float alpha, float beta, float* out, int64_t incy) {
  switch (type) {
    case GemvWeight::Float32:
      return cols_kernel(static_cast<const float*>(w), ld, x, K, cols, alpha, beta, out, incy);
    case GemvWeight::Float16:
      return cols_kernel(static_cast<const hwy::float16_t*>(w), ld, x, K, cols, alpha, beta, out,
                         incy);
    case GemvWeight::BFloat16:
      return cols_kernel(static_cast<const hwy::bfloat16_t*>(w), ld, x, K, cols, alpha, beta, out,
                         incy);
  }
}

template <typename W>
void widen_kernel(const W* src, float* dst, int64_t n) {
  const hn::ScalableTag<float> d;
  const int64_t L = static_cast<int64_t>(hn::Lanes(d));
  int64_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(load_w(d, src + i), d, dst + i);
  for (; i < n; ++i) dst[i] = scalar_w(src + i);
}

void WidenToF32(GemvWeight type, const void* src, float* dst, int64_t n) {
  switch (type) {
    case GemvWeight::Float32:
      std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
      return;
    case GemvWeight::Float16:
      return widen_kernel(static_cast<const hwy::float16_t*>(src), dst, n);
    case GemvWeight::BFloat16:
      return widen_kernel(static_cast<const hwy::bfloat16_t*>(src), dst, n);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::cpu
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::cpu {

HWY_EXPORT(GemvRows);
HWY_EXPORT(GemvCols);
HWY_EXPORT(WidenToF32);

void widen_to_f32(GemvWeight type, const void* src, float* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(WidenToF32)(type, src, dst, n);
}

void gemv_rows(GemvWeight type, const void* w, int64_t ld, const float* x, int64_t rows,
               int64_t K, float alpha, float beta, float* out, int64_t incy) {
  HWY_DYNAMIC_DISPATCH(GemvRows)(type, w, ld, x, rows, K, alpha, beta, out, incy);
}

void gemv_cols(GemvWeight type, const void* w, int64_t ld, const float* x, int64_t K,
               int64_t cols, float alpha, float beta, float* out, int64_t incy) {
  HWY_DYNAMIC_DISPATCH(GemvCols)(type, w, ld, x, K, cols, alpha, beta, out, incy);
}

}  // namespace tensor::cpu
#endif
