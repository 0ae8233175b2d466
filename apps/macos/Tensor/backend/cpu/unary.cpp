#include <algorithm>
#include <array>
#include <mutex>

#include "Tensor/backend/cpu/ElementOps.h"
#include "Tensor/backend/cpu/Iter.h"
#include "Tensor/backend/cpu/Kernels.h"
#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/elementwise_simd.h"

namespace tensor::cpu {

namespace {

#define TENSOR_UNARY_OPS(X)                                                                      \
  X(Abs) X(Negative) X(Sign) X(Square) X(Floor) X(Ceil) X(Round) X(Exp) X(Expm1) X(Log) X(Log2) \
  X(Log10) X(Log1p) X(Sqrt) X(Rsqrt) X(Reciprocal) X(Sin) X(Cos) X(Tan) X(Arcsin) X(Arccos)     \
  X(Arctan) X(Sinh) X(Cosh) X(Tanh) X(Arcsinh) X(Arccosh) X(Arctanh) X(Sigmoid) X(Erf)          \
  X(Erfinv) X(Softplus) X(LogicalNot) X(BitwiseInvert) X(IsNan) X(IsInf) X(IsPosInf)            \
  X(IsNegInf) X(Real) X(Imag) X(Conjugate)

#define TENSOR_COUNT(Name) +1
static_assert(0 TENSOR_UNARY_OPS(TENSOR_COUNT) == static_cast<int>(UnaryOp::Count),
              "every unary op needs a table row");

constexpr std::string_view kNames[] = {
#define TENSOR_NAME(Name) #Name,
    TENSOR_UNARY_OPS(TENSOR_NAME)
#undef TENSOR_NAME
};

// The stored type of an op's result: a half input keeps its type when the op returns the
// compute type.
template <typename Op, typename In>
using unary_out_t = std::conditional_t<
    std::is_same_v<decltype(Op{}(compute_type_t<In>{})), compute_type_t<In>>, In,
    decltype(Op{}(compute_type_t<In>{}))>;

template <typename Op, UnaryOp Id, typename In>
void unary_impl(const Array& in, Array& out) {
  using C = compute_type_t<In>;
  using Out = unary_out_t<Op, In>;
  static const UnaryRun vector_run = simd_unary_run(Id, dtype_of<In>());
  // A half input of an op with a float32 vector loop is widened a block at a time, passed through
  // that loop, and rounded once, as the scalar form computes it in float and rounds.
  static const UnaryRun float_run =
      is_half_v<In> && std::is_same_v<Out, In> ? simd_unary_run(Id, Dtype::Float32) : nullptr;
  const In* src = in.data<In>();
  Out* dst = out.data<Out>();
  Op op;
  StridedLoop<2> loop(in.shape(), {&in.strides(), &out.strides()});
  const int64_t si = loop.inner_stride[0], so = loop.inner_stride[1];
  for_each_run(loop, [&](const int64_t* off, int64_t n) {
    const In* s = src + off[0];
    Out* d = dst + off[1];
    if (vector_run && so == 1) {
      if (si == 1) {
        vector_run(s, d, n);
        return;
      }
      // Strided input through the same vector loop, so results do not depend on the layout.
      constexpr int64_t kBlock = 256;
      In buf[kBlock];
      for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
        const int64_t len = std::min(kBlock, n - j0);
        for (int64_t j = 0; j < len; ++j) buf[j] = s[(j0 + j) * si];
        vector_run(buf, d + j0, len);
      }
    } else if (float_run) {
      if constexpr (is_half_v<In> && std::is_same_v<Out, In>) {
        constexpr int64_t kBlock = 256;
        float wide[kBlock];
        for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
          const int64_t len = std::min(kBlock, n - j0);
          for (int64_t j = 0; j < len; ++j) wide[j] = static_cast<float>(s[(j0 + j) * si]);
          float_run(wide, wide, len);
          for (int64_t j = 0; j < len; ++j) d[(j0 + j) * so] = convert<Out>(wide[j]);
        }
      }
    } else if (si == 1 && so == 1) {
      for (int64_t j = 0; j < n; ++j) d[j] = convert<Out>(op(static_cast<C>(s[j])));
    } else {
      for (int64_t j = 0; j < n; ++j) d[j * so] = convert<Out>(op(static_cast<C>(s[j * si])));
    }
  });
}

using Table = std::array<std::array<UnaryKernel, kDtypeCount>, static_cast<size_t>(UnaryOp::Count)>;

template <typename Op, UnaryOp Id>
void fill_row(std::array<UnaryKernel, kDtypeCount>& row) {
  for (int t = 0; t < kDtypeCount; ++t) {
    dispatch_all_types(static_cast<Dtype>(t), [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (Op::template ok<compute_type_t<T>>) row[t] = &unary_impl<Op, Id, T>;
      else row[t] = nullptr;
    });
  }
}

Table& table() {
  static Table t = [] {
    Table tb{};
    int i = 0;
#define TENSOR_FILL(Name) fill_row<ops::Name, UnaryOp::Name>(tb[i++]);
    TENSOR_UNARY_OPS(TENSOR_FILL)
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

void nan_to_num(const Array& in, Array& out, double nan, double posinf, double neginf) {
  auto run = [&](auto tag) {
    using T = typename decltype(tag)::type;
    using R = std::conditional_t<std::is_same_v<T, complex64_t>, float, T>;
    const R vn = convert<R>(nan), vp = convert<R>(posinf), vm = convert<R>(neginf);
    auto fix = [&](R x) {
      const auto c = static_cast<compute_type_t<R>>(x);
      if (std::isnan(c)) return vn;
      if (std::isinf(c)) return c > 0 ? vp : vm;
      return x;
    };
    auto one = [&](T x) {
      if constexpr (std::is_same_v<T, complex64_t>)
        return T(fix(x.real()), fix(x.imag()));
      else
        return fix(x);
    };
    const T* src = in.data<T>();
    T* dst = out.data<T>();
    StridedLoop<2> loop(in.shape(), {&in.strides(), &out.strides()});
    const int64_t si = loop.inner_stride[0], so = loop.inner_stride[1];
    for_each_run(loop, [&](const int64_t* off, int64_t n) {
      const T* s = src + off[0];
      T* d = dst + off[1];
      if (si == 1 && so == 1) {
        for (int64_t j = 0; j < n; ++j) d[j] = one(s[j]);
      } else {
        for (int64_t j = 0; j < n; ++j) d[j * so] = one(s[j * si]);
      }
    });
  };
  if (in.dtype() == Dtype::Complex64) {
    run(TypeTag<complex64_t>{});
    return;
  }
  dispatch_float_types(in.dtype(), "nan_to_num", run);
}

std::string_view op_name(UnaryOp op) { return kNames[static_cast<int>(op)]; }

UnaryKernel unary_kernel(UnaryOp op, Dtype in) {
  return table()[static_cast<int>(op)][static_cast<int>(in)];
}

void set_unary_kernel(UnaryOp op, Dtype in, UnaryKernel k) {
  std::lock_guard lock(table_mutex());
  table()[static_cast<int>(op)][static_cast<int>(in)] = k;
}

}  // namespace tensor::cpu
