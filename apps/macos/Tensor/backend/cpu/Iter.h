#pragma once

// Strided iteration shared by the kernels. `StridedLoop<N>` walks N operands of one shape, each
// with its own strides (in elements). Axes of size 1 are dropped and axes that are contiguous
// for every operand are merged, so a kernel gets long inner runs and handles the rest with a
// few counters:
//
//   StridedLoop<2> loop(shape, {&in.strides(), &out_strides});
//   for_each_run(loop, [&](const int64_t* off, int64_t n) {
//     for (j < n) out[off[1] + j * s1] = f(in[off[0] + j * s0]);
//   });

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/backend/cpu/Parallel.h"

namespace tensor::cpu {

template <int N>
struct StridedLoop {
  std::vector<int64_t> shape;                 // outer axes, innermost last
  std::array<std::vector<int64_t>, N> steps;  // per operand, per outer axis
  int64_t inner = 1;                          // length of each inner run
  std::array<int64_t, N> inner_stride{};      // per operand stride within a run
  int64_t total = 0;

  StridedLoop(const Shape& shp, const std::array<const Strides*, N>& strides) {
    total = 1;
    for (int d : shp) total *= d;
    // Collapse from the innermost axis outward.
    std::vector<int64_t> cs;
    std::array<std::vector<int64_t>, N> cst;
    for (int d = static_cast<int>(shp.size()) - 1; d >= 0; --d) {
      if (shp[d] == 1) continue;
      bool merge = !cs.empty();
      if (merge) {
        for (int k = 0; k < N; ++k) {
          if ((*strides[k])[d] != cst[k].back() * cs.back()) merge = false;
        }
      }
      if (merge) {
        cs.back() *= shp[d];
      } else {
        cs.push_back(shp[d]);
        for (int k = 0; k < N; ++k) cst[k].push_back((*strides[k])[d]);
      }
    }
    // cs is innermost-first here.
    if (!cs.empty()) {
      inner = cs[0];
      for (int k = 0; k < N; ++k) inner_stride[k] = cst[k][0];
    } else {
      for (int k = 0; k < N; ++k) inner_stride[k] = 0;
    }
    for (size_t i = cs.size(); i-- > 1;) {
      shape.push_back(cs[i]);
      for (int k = 0; k < N; ++k) steps[k].push_back(cst[k][i]);
    }
  }

  /// Number of inner runs.
  int64_t runs() const { return inner > 0 ? total / inner : 0; }

  /// Calls f(offsets) once per inner run, offsets[k] relative to operand k's first element.
  template <typename F>
  void run(F&& f) const {
    run_range(0, runs(), std::forward<F>(f));
  }

  /// The same for runs [first, last) in row-major order.
  template <typename F>
  void run_range(int64_t first, int64_t last, F&& f) const {
    // The walk itself is compiled once per N; only the per-run callback is per kernel.
    walk(first, last,
         [](void* ctx, const int64_t* off) { (*static_cast<std::remove_reference_t<F>*>(ctx))(off); },
         const_cast<void*>(static_cast<const void*>(&f)));
  }

  void walk(int64_t first, int64_t last, void (*fn)(void*, const int64_t*), void* ctx) const {
    if (total == 0 || first >= last) return;
    std::array<int64_t, N> off{};
    const size_t nd = shape.size();
    if (nd == 0) {
      fn(ctx, off.data());
      return;
    }
    std::vector<int64_t> pos(nd, 0);
    for (int64_t rest = first, d = static_cast<int64_t>(nd) - 1; d >= 0; --d) {
      pos[static_cast<size_t>(d)] = rest % shape[static_cast<size_t>(d)];
      rest /= shape[static_cast<size_t>(d)];
      for (int k = 0; k < N; ++k) off[k] += pos[static_cast<size_t>(d)] * steps[k][static_cast<size_t>(d)];
    }
    for (int64_t r = first; r < last; ++r) {
      fn(ctx, off.data());
      size_t d = nd;
      while (d-- > 0) {
        if (++pos[d] < shape[d]) {
          for (int k = 0; k < N; ++k) off[k] += steps[k][d];
          break;
        }
        for (int k = 0; k < N; ++k) off[k] -= steps[k][d] * (shape[d] - 1);
        pos[d] = 0;
        if (d == 0) return;
      }
    }
  }
};

/// The grain for splitting `items` pieces of work of `item_elems` elements each: work under
/// 2·kParallelGrain elements stays on the caller; larger work goes in equal chunks, four per
/// thread, so that no thread is left with one chunk more than the others.
inline int64_t balanced_grain(int64_t items, int64_t item_elems) {
  if (items * item_elems < 2 * kParallelGrain) return std::max<int64_t>(items, 1);
  return std::max<int64_t>(1, items / (4 * static_cast<int64_t>(thread_count())));
}

/// The element-wise walk of the kernels: N operands of one shape (any strides, stride 0 where
/// broadcast) visited as runs f(offsets, length) along the merged innermost axis, whose
/// per-operand strides are loop.inner_stride. Large work is split across the pool, a single long
/// run (dense operands, or an array with a scalar) into pieces of itself.
template <int N, typename F>
void for_each_run(const StridedLoop<N>& loop, F&& f) {
  if (loop.total == 0) return;
  if (loop.shape.empty()) {
    parallel_for(loop.inner, [&](int64_t b, int64_t e) {
      std::array<int64_t, N> off;
      for (int k = 0; k < N; ++k) off[k] = b * loop.inner_stride[k];
      f(off.data(), e - b);
    }, balanced_grain(loop.inner, 1));
    return;
  }
  parallel_for(
      loop.runs(),
      [&](int64_t r0, int64_t r1) {
        loop.run_range(r0, r1, [&](const int64_t* off) { f(off, loop.inner); });
      },
      balanced_grain(loop.runs(), loop.inner));
}

/// Row-major strides of a dense array of `shape`.
inline Strides row_strides(const Shape& shape) {
  Strides s(shape.size());
  int64_t st = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = st;
    st *= shape[i];
  }
  return s;
}

}  // namespace tensor::cpu
