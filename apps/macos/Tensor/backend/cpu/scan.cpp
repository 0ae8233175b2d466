#include "Tensor/backend/cpu/ElementOps.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor::cpu {

void cumsum_rows(const Array& in, Array& out, int64_t outer, int64_t inner, bool reverse,
                 bool inclusive) {
  dispatch_all_types(in.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = compute_type_t<T>;
    const T* src = in.data<T>();
    T* dst = out.data<T>();
    for (int64_t i = 0; i < outer; ++i) {
      const T* x = src + i * inner;
      T* y = dst + i * inner;
      // The running sum is stored in T after every step, as a sequential scan in T does.
      T acc = convert<T>(C(0));
      for (int64_t k = 0; k < inner; ++k) {
        int64_t j = reverse ? inner - 1 - k : k;
        if (inclusive) {
          acc = convert<T>(ops::Add{}(C(acc), C(x[j])));
          y[j] = acc;
        } else {
          y[j] = acc;
          acc = convert<T>(ops::Add{}(C(acc), C(x[j])));
        }
      }
    }
  });
}

}  // namespace tensor::cpu
