#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "Tensor/backend/cpu/ElementOps.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor::cpu {

namespace {

// Ascending with NaNs after every number: a strict weak order even with NaNs present.
template <typename C>
bool nan_last_less(C a, C b) {
  if constexpr (std::is_floating_point_v<C>) {
    if (std::isnan(b)) return !std::isnan(a);
    if (std::isnan(a)) return false;
  }
  return a < b;
}

}  // namespace

void sort_rows(const Array& in, Array& out, int64_t outer, int64_t inner, SortKind kind, int kth) {
  dispatch_real_types(in.dtype(), "sort", [&](auto tag) {
    using T = typename decltype(tag)::type;
    // bool is sorted as bytes: std::vector<bool> has no element references.
    using C = std::conditional_t<std::is_same_v<T, bool>, uint8_t, compute_type_t<T>>;
    const T* src = in.data<T>();
    std::vector<C> vals(static_cast<size_t>(inner));
    std::vector<uint32_t> idx(static_cast<size_t>(inner));
    for (int64_t i = 0; i < outer; ++i) {
      const T* x = src + i * inner;
      for (int64_t j = 0; j < inner; ++j) vals[j] = C(x[j]);
      if (kind == SortKind::Sort || kind == SortKind::Partition) {
        T* y = out.data<T>() + i * inner;
        if (kind == SortKind::Sort) {
          std::stable_sort(vals.begin(), vals.end(), nan_last_less<C>);
        } else {
          std::nth_element(vals.begin(), vals.begin() + kth, vals.end(), nan_last_less<C>);
        }
        for (int64_t j = 0; j < inner; ++j) y[j] = convert<T>(vals[j]);
      } else {
        uint32_t* y = out.data<uint32_t>() + i * inner;
        std::iota(idx.begin(), idx.end(), 0u);
        auto cmp = [&](uint32_t a, uint32_t b) { return nan_last_less(vals[a], vals[b]); };
        if (kind == SortKind::ArgSort) {
          std::stable_sort(idx.begin(), idx.end(), cmp);
        } else {
          std::nth_element(idx.begin(), idx.begin() + kth, idx.end(), cmp);
        }
        std::copy(idx.begin(), idx.end(), y);
      }
    }
  });
}

}  // namespace tensor::cpu
