#include <cstring>

#include "Tensor/DtypeDispatch.h"
#include "Tensor/backend/cpu/Iter.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor::cpu {

namespace {

template <typename In, typename Out>
void copy_typed(const Array& src, Array& dst) {
  const In* s = src.data<In>();
  Out* d = dst.data<Out>();
  StridedLoop<2> loop(src.shape(), {&src.strides(), &dst.strides()});
  const int64_t ss = loop.inner_stride[0], ds = loop.inner_stride[1];
  for_each_run(loop, [&](const int64_t* off, int64_t n) {
    const In* a = s + off[0];
    Out* b = d + off[1];
    if (ss == 1 && ds == 1) {
      if constexpr (std::is_same_v<In, Out>) {
        std::memcpy(b, a, static_cast<size_t>(n) * sizeof(In));
      } else {
        for (int64_t j = 0; j < n; ++j) b[j] = convert<Out>(a[j]);
      }
    } else {
      for (int64_t j = 0; j < n; ++j) b[j * ds] = convert<Out>(a[j * ss]);
    }
  });
}

}  // namespace

void copy_into(const Array& src, Array& dst) {
  dispatch_all_types(src.dtype(), [&](auto in) {
    dispatch_all_types(dst.dtype(), [&](auto out) {
      copy_typed<typename decltype(in)::type, typename decltype(out)::type>(src, dst);
    });
  });
}

}  // namespace tensor::cpu
