#pragma once

// Strided iteration shared by the kernels. `StridedLoop<N>` walks N operands of one shape, each
// with its own strides (in elements). Axes of size 1 are dropped and axes that are contiguous
// for every operand are merged, so a kernel gets long inner runs and handles the rest with a
// few counters:
//
//   StridedLoop<2> loop(shape, {in.strides(), out_strides});
//   loop.run([&](const int64_t* off) { for (j < loop.inner) out[off[1] + j * s1] = f(in[off[0] + j * s0]); });

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Tensor/Array.h"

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

  /// Calls f(offsets) once per inner run, offsets[k] relative to operand k's first element.
  template <typename F>
  void run(F&& f) const {
    // The walk itself is compiled once per N; only the per-run callback is per kernel.
    walk([](void* ctx, const int64_t* off) { (*static_cast<std::remove_reference_t<F>*>(ctx))(off); },
         const_cast<void*>(static_cast<const void*>(&f)));
  }

  void walk(void (*fn)(void*, const int64_t*), void* ctx) const {
    if (total == 0) return;
    std::array<int64_t, N> off{};
    const size_t nd = shape.size();
    if (nd == 0) {
      fn(ctx, off.data());
      return;
    }
    std::vector<int64_t> pos(nd, 0);
    while (true) {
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
