#include <array>
#include <mutex>

#include "Tensor/backend/cpu/ElementOps.h"
#include "Tensor/backend/cpu/Iter.h"
#include "Tensor/backend/cpu/Kernels.h"
#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/elementwise_simd.h"

namespace tensor::cpu {

namespace {

#define TENSOR_BINARY_OPS(X)                                                                 \
  X(Add) X(Subtract) X(Multiply) X(Divide) X(FloorDivide) X(Remainder) X(Power) X(Maximum)  \
  X(Minimum) X(Equal) X(NotEqual) X(Less) X(LessEqual) X(Greater) X(GreaterEqual)           \
  X(LogicalAnd) X(LogicalOr) X(BitwiseAnd) X(BitwiseOr) X(BitwiseXor) X(LeftShift)          \
  X(RightShift) X(Arctan2) X(LogAddExp)

#define TENSOR_COUNT(Name) +1
static_assert(0 TENSOR_BINARY_OPS(TENSOR_COUNT) == static_cast<int>(BinaryOp::Count),
              "every binary op needs a table row");

constexpr std::string_view kNames[] = {
#define TENSOR_NAME(Name) #Name,
    TENSOR_BINARY_OPS(TENSOR_NAME)
#undef TENSOR_NAME
};

template <typename Op, typename In>
using binary_out_t = std::conditional_t<
    std::is_same_v<decltype(Op{}(compute_type_t<In>{}, compute_type_t<In>{})), compute_type_t<In>>,
    In, decltype(Op{}(compute_type_t<In>{}, compute_type_t<In>{}))>;

template <typename Op, BinaryOp Id, typename In>
void binary_impl(const Array& a, const Array& b, Array& out) {
  using C = compute_type_t<In>;
  using Out = binary_out_t<Op, In>;
  static const BinaryRun vector_run = simd_binary_run(Id, dtype_of<In>());
  const In* pa = a.data<In>();
  const In* pb = b.data<In>();
  Out* po = out.data<Out>();
  Op op;
  StridedLoop<3> loop(out.shape(), {&a.strides(), &b.strides(), &out.strides()});
  const int64_t sa = loop.inner_stride[0], sb = loop.inner_stride[1], so = loop.inner_stride[2];
  for_each_run(loop, [&](const int64_t* off, int64_t n) {
    const In* x = pa + off[0];
    const In* y = pb + off[1];
    Out* o = po + off[2];
    if (vector_run && so == 1 && (sa | sb) == 1) {  // both dense, or one a scalar
      vector_run(x, sa, y, sb, o, n);
    } else if (so != 1) {
      for (int64_t j = 0; j < n; ++j) o[j * so] = convert<Out>(op(C(x[j * sa]), C(y[j * sb])));
    } else if (sa == 1 && sb == 1) {
      for (int64_t j = 0; j < n; ++j) o[j] = convert<Out>(op(C(x[j]), C(y[j])));
    } else if (sa == 1 && sb == 0) {  // an array with a scalar or a broadcast row
      const C yv = C(y[0]);
      for (int64_t j = 0; j < n; ++j) o[j] = convert<Out>(op(C(x[j]), yv));
    } else if (sa == 0 && sb == 1) {
      const C xv = C(x[0]);
      for (int64_t j = 0; j < n; ++j) o[j] = convert<Out>(op(xv, C(y[j])));
    } else {
      for (int64_t j = 0; j < n; ++j) o[j] = convert<Out>(op(C(x[j * sa]), C(y[j * sb])));
    }
  });
}

using Table =
    std::array<std::array<BinaryKernel, kDtypeCount>, static_cast<size_t>(BinaryOp::Count)>;

template <typename Op, BinaryOp Id>
void fill_row(std::array<BinaryKernel, kDtypeCount>& row) {
  for (int t = 0; t < kDtypeCount; ++t) {
    dispatch_all_types(static_cast<Dtype>(t), [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (Op::template ok<compute_type_t<T>>) row[t] = &binary_impl<Op, Id, T>;
      else row[t] = nullptr;
    });
  }
}

Table& table() {
  static Table t = [] {
    Table tb{};
    int i = 0;
#define TENSOR_FILL(Name) fill_row<ops::Name, BinaryOp::Name>(tb[i++]);
    TENSOR_BINARY_OPS(TENSOR_FILL)
#undef TENSOR_FILL
    return tb;
  }();
  return t;
}

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string_view op_name(BinaryOp op) { return kNames[static_cast<int>(op)]; }

BinaryKernel binary_kernel(BinaryOp op, Dtype in) {
  return table()[static_cast<int>(op)][static_cast<int>(in)];
}

void set_binary_kernel(BinaryOp op, Dtype in, BinaryKernel k) {
  std::lock_guard lock(table_mutex());
  table()[static_cast<int>(op)][static_cast<int>(in)] = k;
}

}  // namespace tensor::cpu
