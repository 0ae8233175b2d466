#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "Tensor/backend/cpu/ElementOps.h"
#include "Tensor/backend/cpu/Kernels.h"
#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/fast.h"

namespace tensor::cpu {

namespace {

constexpr std::string_view kNames[] = {"Sum", "Prod", "Max", "Min", "All", "Any"};
static_assert(std::size(kNames) == static_cast<size_t>(ReduceOp::Count),
              "every reduce op needs a name");

// Accumulators in the compute type; halves accumulate in float and round once.
struct SumR {
  template <typename C> static constexpr bool ok = true;
  template <typename C> static C init() { return C(0); }
  template <typename C> C operator()(C a, C x) const { return ops::Add{}(a, x); }
};
struct ProdR {
  template <typename C> static constexpr bool ok = true;
  template <typename C> static C init() { return C(1); }
  template <typename C> C operator()(C a, C x) const { return ops::Multiply{}(a, x); }
};
struct MaxR {
  template <typename C> static constexpr bool ok = ops::is_real<C>;
  template <typename C> static C init() {
    if constexpr (std::is_floating_point_v<C>) return -std::numeric_limits<C>::infinity();
    else return std::numeric_limits<C>::lowest();
  }
  template <typename C> C operator()(C a, C x) const {
    if constexpr (std::is_floating_point_v<C>) {
      if (std::isnan(a) || std::isnan(x)) return std::numeric_limits<C>::quiet_NaN();
    }
    return x > a ? x : a;
  }
};
struct MinR {
  template <typename C> static constexpr bool ok = ops::is_real<C>;
  template <typename C> static C init() {
    if constexpr (std::is_floating_point_v<C>) return std::numeric_limits<C>::infinity();
    else return std::numeric_limits<C>::max();
  }
  template <typename C> C operator()(C a, C x) const {
    if constexpr (std::is_floating_point_v<C>) {
      if (std::isnan(a) || std::isnan(x)) return std::numeric_limits<C>::quiet_NaN();
    }
    return x < a ? x : a;
  }
};
struct AllR {
  template <typename C> static constexpr bool ok = std::is_same_v<C, bool>;
  template <typename C> static C init() { return true; }
  template <typename C> C operator()(C a, C x) const { return a && x; }
};
struct AnyR {
  template <typename C> static constexpr bool ok = std::is_same_v<C, bool>;
  template <typename C> static C init() { return false; }
  template <typename C> C operator()(C a, C x) const { return a || x; }
};

// Numpy's pairwise sum: runs of up to 128 values in eight interleaved partial sums, halves of
// longer runs summed apart and added, so the rounding error grows with log n.
template <typename C, typename T>
C pairwise_sum(const T* x, int64_t n) {
  if (n < 8) {
    C s = C(0);
    for (int64_t i = 0; i < n; ++i) s = s + C(x[i]);
    return s;
  }
  if (n <= 128) {
    C r[8];
    for (int k = 0; k < 8; ++k) r[k] = C(x[k]);
    int64_t i = 8;
    for (; i + 8 <= n; i += 8) {
      for (int k = 0; k < 8; ++k) r[k] = r[k] + C(x[i + k]);
    }
    C s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s = s + C(x[i]);
    return s;
  }
  int64_t half = n / 2;
  half -= half % 8;
  return pairwise_sum<C>(x, half) + pairwise_sum<C>(x + half, n - half);
}

// The product in order with its binary exponent kept apart. Interleaved partial products can
// overflow or underflow where the running product does not (their product is then inf, 0 or
// NaN); here the mantissas are the sequential product's, bit for bit, while that stays in range,
// and inf or 0 come out only where the whole product leaves the range.
template <typename C, typename T>
C running_product(const T* x, int64_t n) {
  constexpr C kTiny = C(1) / C(uint64_t{1} << 62);
  C m = C(1);
  int64_t e = 0;
  for (int64_t j = 0; j < n; ++j) {
    int ex;
    m *= std::frexp(C(x[j]), &ex);
    e += ex;
    if (std::abs(m) < kTiny) {  // also 0, which stays 0
      m = std::frexp(m, &ex);
      e += ex;
    }
  }
  return std::ldexp(m, static_cast<int>(std::clamp<int64_t>(e, -100000, 100000)));
}

template <typename R, typename T>
void reduce_impl(const Array& in, Array& out, int64_t outer, int64_t inner) {
  using C = compute_type_t<T>;
  const T* src = in.data<T>();
  T* dst = out.data<T>();
  R r;
  parallel_for(
      outer,
      [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          const T* row = src + i * inner;
          if constexpr (std::is_same_v<R, SumR> && ops::is_inexact_c<C>) {
            if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
              dst[i] = simd::sum(row, inner);
            } else {
              dst[i] = convert<T>(pairwise_sum<C>(row, inner));
            }
            continue;
          }
          if constexpr (std::is_same_v<R, ProdR> && ops::is_real_float<C>) {
            dst[i] = convert<T>(running_product<C>(row, inner));
            continue;
          } else if constexpr (std::is_same_v<R, ProdR> && ops::is_cplx<C>) {
            // In order: interleaved partial products can overflow where the running one does not.
            C acc = R::template init<C>();
            for (int64_t j = 0; j < inner; ++j) acc = r(acc, C(row[j]));
            dst[i] = convert<T>(acc);
            continue;
          }
          // Four independent partial results shorten the dependency chain of long rows.
          C acc[4] = {R::template init<C>(), R::template init<C>(), R::template init<C>(),
                      R::template init<C>()};
          int64_t j = 0;
          for (; j + 4 <= inner; j += 4) {
            for (int k = 0; k < 4; ++k) acc[k] = r(acc[k], C(row[j + k]));
          }
          for (; j < inner; ++j) acc[0] = r(acc[0], C(row[j]));
          dst[i] = convert<T>(r(r(acc[0], acc[1]), r(acc[2], acc[3])));
        }
      },
      std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(inner, 1)));
}

using Table =
    std::array<std::array<ReduceKernel, kDtypeCount>, static_cast<size_t>(ReduceOp::Count)>;

template <typename R>
void fill_row(std::array<ReduceKernel, kDtypeCount>& row) {
  for (int t = 0; t < kDtypeCount; ++t) {
    dispatch_all_types(static_cast<Dtype>(t), [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (R::template ok<compute_type_t<T>>) row[t] = &reduce_impl<R, T>;
      else row[t] = nullptr;
    });
  }
}

Table& table() {
  static Table t = [] {
    Table tb{};
    fill_row<SumR>(tb[0]);
    fill_row<ProdR>(tb[1]);
    fill_row<MaxR>(tb[2]);
    fill_row<MinR>(tb[3]);
    fill_row<AllR>(tb[4]);
    fill_row<AnyR>(tb[5]);
    return tb;
  }();
  return t;
}

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string_view op_name(ReduceOp op) { return kNames[static_cast<int>(op)]; }

ReduceKernel reduce_kernel(ReduceOp op, Dtype in) {
  return table()[static_cast<int>(op)][static_cast<int>(in)];
}

void set_reduce_kernel(ReduceOp op, Dtype in, ReduceKernel k) {
  std::lock_guard lock(table_mutex());
  table()[static_cast<int>(op)][static_cast<int>(in)] = k;
}

void arg_reduce_rows(const Array& in, Array& out, int64_t outer, int64_t inner, bool is_max) {
  uint32_t* dst = out.data<uint32_t>();
  dispatch_real_types(in.dtype(), is_max ? "argmax" : "argmin", [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_type_t<T>;
    const T* src = in.data<T>();
    for (int64_t i = 0; i < outer; ++i) {
      const T* row = src + i * inner;
      C best = C(row[0]);
      uint32_t at = 0;
      // Strict comparisons keep the first index on ties; a leading NaN is never beaten and a
      // later NaN never wins.
      for (int64_t j = 1; j < inner; ++j) {
        C v = C(row[j]);
        if (is_max ? (v > best) : (v < best)) {
          best = v;
          at = static_cast<uint32_t>(j);
        }
      }
      dst[i] = at;
    }
  });
}

void softmax_rows(const Array& in, Array& out, int64_t outer, int64_t inner, bool precise) {
  dispatch_float_types(in.dtype(), "softmax", [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_type_t<T>;
    const T* src = in.data<T>();
    T* dst = out.data<T>();
    parallel_for(
        outer,
        [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            const T* x = src + i * inner;
            T* y = dst + i * inner;
            if constexpr (std::is_same_v<T, float>) {
              std::copy(x, x + inner, y);
              const float s = simd::exp_sub_sum(y, inner, simd::max(x, inner));
              simd::scale(y, inner, 1.0f / s);
              continue;
            }
            C m = -std::numeric_limits<C>::infinity();
            for (int64_t j = 0; j < inner; ++j) m = MaxR{}(m, C(x[j]));
            if constexpr (std::is_same_v<T, double>) {
              for (int64_t j = 0; j < inner; ++j) y[j] = std::exp(x[j] - m);
              const double inv = 1.0 / simd::sum(y, inner);
              for (int64_t j = 0; j < inner; ++j) y[j] *= inv;
            } else if (precise) {
              // The exponentials in float, a block at a time, summed pairwise.
              constexpr int64_t kBlock = 128;
              C e[kBlock];
              // Block sums meet in a binary tree: level k holds the sum of 2^k blocks.
              C level[64];
              uint64_t count = 0;
              for (int64_t j0 = 0; j0 < inner; j0 += kBlock) {
                const int64_t n = std::min(kBlock, inner - j0);
                for (int64_t j = 0; j < n; ++j) e[j] = std::exp(C(x[j0 + j]) - m);
                C v = pairwise_sum<C>(e, n);
                int k = 0;
                for (uint64_t c = count; c & 1; c >>= 1, ++k) v = level[k] + v;
                level[k] = v;
                ++count;
              }
              C s = C(0);
              for (int k = 0; (count >> k) != 0; ++k) {
                if ((count >> k) & 1) s = level[k] + s;
              }
              C inv = C(1) / s;
              for (int64_t j = 0; j < inner; ++j) y[j] = convert<T>(std::exp(C(x[j]) - m) * inv);
            } else {
              // Exp and sum rounded to the half type at every step.
              T s = T(0.0f);
              for (int64_t j = 0; j < inner; ++j) {
                y[j] = T(std::exp(C(x[j]) - m));
                s = T(C(s) + C(y[j]));
              }
              T inv = T(1.0f / C(s));
              for (int64_t j = 0; j < inner; ++j) y[j] = T(C(y[j]) * C(inv));
            }
          }
        },
        std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(inner, 1)));
  });
}

}  // namespace tensor::cpu
