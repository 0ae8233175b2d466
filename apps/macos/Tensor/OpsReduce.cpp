#include "Tensor/OpsReduce.h"

#include <cmath>
#include <numeric>

#include "Tensor/OpsCommon.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor {

using cpu::ReduceOp;
using detail::fail;
using detail::normalize_axis;

namespace {

std::vector<int> all_axes(const Array& a) {
  std::vector<int> v(a.ndim());
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// The input laid out as row-contiguous [outer, inner] with the reduced axes last.
struct Rows {
  Array x;
  int64_t outer = 1, inner = 1;
  Shape out_shape;   // reduced axes removed
  Shape keep_shape;  // reduced axes kept with size 1
};

Rows to_rows(const Array& a, const std::vector<int>& axes, std::string_view op) {
  auto ax = detail::normalize_axes(axes, a.ndim(), op);
  Rows r;
  std::vector<int> perm;
  std::vector<bool> reduced(a.ndim(), false);
  for (int x : ax) reduced[x] = true;
  for (int i = 0; i < a.ndim(); ++i) {
    if (!reduced[i]) {
      perm.push_back(i);
      r.out_shape.push_back(a.shape()[i]);
      r.keep_shape.push_back(a.shape()[i]);
      r.outer *= a.shape()[i];
    } else {
      r.keep_shape.push_back(1);
    }
  }
  for (int x : ax) {
    perm.push_back(x);
    r.inner *= a.shape()[x];
  }
  r.x = contiguous(transpose(a, perm));
  return r;
}

Dtype sum_dtype(Dtype t) {
  switch (t) {
    case Dtype::Bool:
    case Dtype::Int8:
    case Dtype::Int16:
    case Dtype::Int32: return Dtype::Int32;
    case Dtype::UInt8:
    case Dtype::UInt16:
    case Dtype::UInt32: return Dtype::UInt32;
    default: return t;
  }
}

Array reduce(ReduceOp op, std::string_view name, const Array& a, const std::vector<int>& axes,
             bool keepdims) {
  Dtype t = a.dtype();
  if (op == ReduceOp::Sum || op == ReduceOp::Prod) t = sum_dtype(t);
  if (op == ReduceOp::All || op == ReduceOp::Any) t = Dtype::Bool;
  auto kernel = cpu::reduce_kernel(op, t);
  if (!kernel) fail(name, "Not supported for " + std::string(dtype_name(t)) + ".");
  Rows r = to_rows(astype(a, t), axes, name);
  if (r.inner == 0 && (op == ReduceOp::Max || op == ReduceOp::Min)) {
    fail(name, "Cannot " + std::string(name) + " reduce zero size array.");
  }
  Array out = Array::allocate(r.out_shape, t);
  kernel(r.x, out, r.outer, r.inner);
  return keepdims ? reshape(out, r.keep_shape) : out;
}

int64_t reduced_count(const Array& a, const std::vector<int>& axes, std::string_view op) {
  int64_t n = 1;
  for (int x : detail::normalize_axes(axes, a.ndim(), op)) n *= a.shape()[x];
  return n;
}

Array arg_reduce(const Array& a, int axis, bool keepdims, bool is_max, std::string_view name) {
  int ax = normalize_axis(axis, a.ndim(), name);
  Rows r = to_rows(a, {ax}, name);
  if (r.inner == 0) fail(name, "Cannot " + std::string(name) + " reduce zero size array.");
  if (a.dtype() == Dtype::Complex64) fail(name, "Not supported for complex64.");
  Array out = Array::allocate(r.out_shape, Dtype::UInt32);
  cpu::arg_reduce_rows(r.x, out, r.outer, r.inner, is_max);
  return keepdims ? reshape(out, r.keep_shape) : out;
}

// Moves `axis` last, runs a row kernel writing `out_dtype`, and moves it back.
template <typename F>
Array along_last(const Array& a, int axis, Dtype out_dtype, F&& kernel) {
  int ax = normalize_axis(axis, a.ndim(), "axis");
  Array moved = contiguous(moveaxis(a, ax, -1));
  int64_t inner = moved.ndim() ? moved.shape().back() : 1;
  int64_t outer = inner ? moved.size() / inner : 0;
  Array out = Array::allocate(moved.shape(), out_dtype);
  if (moved.size() > 0) kernel(moved, out, outer, inner);
  return moveaxis(out, -1, ax);
}

}  // namespace

#define TENSOR_REDUCTION(fn, Op)                                                            \
  Array fn(const Array& a, const std::vector<int>& axes, bool keepdims) {                  \
    return reduce(ReduceOp::Op, #fn, a, axes, keepdims);                                    \
  }                                                                                         \
  Array fn(const Array& a, int axis, bool keepdims) {                                       \
    return reduce(ReduceOp::Op, #fn, a, {axis}, keepdims);                                  \
  }                                                                                         \
  Array fn(const Array& a, bool keepdims) { return reduce(ReduceOp::Op, #fn, a, all_axes(a), keepdims); }
TENSOR_REDUCTION(sum, Sum)
TENSOR_REDUCTION(prod, Prod)
TENSOR_REDUCTION(max, Max)
TENSOR_REDUCTION(min, Min)
TENSOR_REDUCTION(all, All)
TENSOR_REDUCTION(any, Any)
#undef TENSOR_REDUCTION

Array mean(const Array& a, const std::vector<int>& axes, bool keepdims) {
  Dtype t = at_least_float(a.dtype());
  int64_t n = reduced_count(a, axes, "mean");
  // Integers are summed in int64 and halves in float32, so the mean of many elements does not
  // overflow where their sum in the input type would.
  Array x = a;
  if (is_integral(a.dtype())) x = astype(a, Dtype::Int64);
  else if (t == Dtype::Float16 || t == Dtype::BFloat16) x = astype(a, Dtype::Float32);
  Dtype acc = at_least_float(x.dtype());
  Array s = astype(sum(x, axes, keepdims), acc);
  return astype(multiply(s, Array(n > 0 ? 1.0 / static_cast<double>(n) : NAN, acc)), t);
}
Array mean(const Array& a, int axis, bool keepdims) {
  return mean(a, std::vector<int>{axis}, keepdims);
}
Array mean(const Array& a, bool keepdims) { return mean(a, all_axes(a), keepdims); }

Array var(const Array& a, const std::vector<int>& axes, bool keepdims, int ddof) {
  Dtype out_t = at_least_float(a.dtype());
  Dtype t = (out_t == Dtype::Float16 || out_t == Dtype::BFloat16) ? Dtype::Float32 : out_t;
  int64_t n = reduced_count(a, axes, "var");
  Array x = astype(a, t);
  Array mu = mean(x, axes, true);
  Array d = subtract(x, mu);
  Array ss = sum(multiply(d, d), axes, keepdims);
  double denom = static_cast<double>(std::max<int64_t>(n - ddof, 0));
  return astype(multiply(ss, Array(1.0 / denom, t)), out_t);
}
Array var(const Array& a, int axis, bool keepdims, int ddof) {
  return var(a, std::vector<int>{axis}, keepdims, ddof);
}
Array var(const Array& a, bool keepdims, int ddof) { return var(a, all_axes(a), keepdims, ddof); }

Array std(const Array& a, const std::vector<int>& axes, bool keepdims, int ddof) {
  return sqrt(var(a, axes, keepdims, ddof));
}
Array std(const Array& a, int axis, bool keepdims, int ddof) {
  return sqrt(var(a, axis, keepdims, ddof));
}
Array std(const Array& a, bool keepdims, int ddof) { return sqrt(var(a, keepdims, ddof)); }

Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims) {
  if (a.size() == 0) fail("logsumexp", "Received empty array.");
  Dtype out_t = at_least_float(a.dtype());
  Dtype t = (out_t == Dtype::Float16 || out_t == Dtype::BFloat16) ? Dtype::Float32 : out_t;
  Array x = astype(a, t);
  Array m = max(x, axes, true);
  Array inf = isinf(m);
  Array safe = where(inf, Array(0.0, t), m);
  Array s = add(log(sum(exp(subtract(x, safe)), axes, true)), safe);
  Array out = astype(where(inf, m, s), out_t);
  if (!keepdims) out = squeeze(out, detail::normalize_axes(axes, a.ndim(), "logsumexp"));
  return out;
}
Array logsumexp(const Array& a, int axis, bool keepdims) {
  return logsumexp(a, std::vector<int>{axis}, keepdims);
}
Array logsumexp(const Array& a, bool keepdims) { return logsumexp(a, all_axes(a), keepdims); }

Array argmax(const Array& a, int axis, bool keepdims) {
  return arg_reduce(a, axis, keepdims, true, "argmax");
}
Array argmin(const Array& a, int axis, bool keepdims) {
  return arg_reduce(a, axis, keepdims, false, "argmin");
}
Array argmax(const Array& a, bool keepdims) {
  Array out = arg_reduce(flatten(a), 0, false, true, "argmax");
  return keepdims ? reshape(out, Shape(a.ndim(), 1)) : out;
}
Array argmin(const Array& a, bool keepdims) {
  Array out = arg_reduce(flatten(a), 0, false, false, "argmin");
  return keepdims ? reshape(out, Shape(a.ndim(), 1)) : out;
}

Array softmax(const Array& a, const std::vector<int>& axes, bool precise) {
  Dtype t = at_least_float(a.dtype());
  if (t == Dtype::Complex64) fail("softmax", "Not supported for complex64.");
  if (a.size() == 0) return astype(a, t);
  auto ax = detail::normalize_axes(axes, a.ndim(), "softmax");
  Rows r = to_rows(astype(a, t), ax, "softmax");
  Array out = Array::allocate({static_cast<int>(r.outer), static_cast<int>(r.inner)}, t);
  cpu::softmax_rows(r.x, out, r.outer, r.inner, precise);
  // Undo the move of the softmax axes to the end.
  Shape moved_shape;
  std::vector<int> perm;
  std::vector<bool> is_ax(a.ndim(), false);
  for (int x : ax) is_ax[x] = true;
  for (int i = 0; i < a.ndim(); ++i) {
    if (!is_ax[i]) perm.push_back(i);
  }
  for (int x : ax) perm.push_back(x);
  for (int p : perm) moved_shape.push_back(a.shape()[p]);
  std::vector<int> inverse(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) inverse[perm[i]] = i;
  return transpose(reshape(out, moved_shape), inverse);
}
Array softmax(const Array& a, int axis, bool precise) {
  return softmax(a, std::vector<int>{axis}, precise);
}
Array softmax(const Array& a, bool precise) { return softmax(a, all_axes(a), precise); }

Array cumsum(const Array& a, int axis, bool reverse, bool inclusive) {
  Dtype t = a.dtype() == Dtype::Bool ? Dtype::Int32 : a.dtype();
  int ax = normalize_axis(axis, a.ndim(), "cumsum");
  return along_last(astype(a, t), ax, t, [&](const Array& x, Array& out, int64_t o, int64_t i) {
    cpu::cumsum_rows(x, out, o, i, reverse, inclusive);
  });
}
Array cumsum(const Array& a) { return cumsum(flatten(a), 0); }

namespace {
Array sort_impl(const Array& a, int axis, cpu::SortKind kind, int kth, std::string_view name) {
  if (a.dtype() == Dtype::Complex64) fail(name, "Not supported for complex64.");
  int ax = normalize_axis(axis, a.ndim(), name);
  int n = a.shape()[ax];
  if (kind == cpu::SortKind::Partition || kind == cpu::SortKind::ArgPartition) {
    int k = kth < 0 ? kth + n : kth;
    if (k < 0 || k >= n) {
      fail(name, "Received invalid kth " + std::to_string(kth) + " along axis " +
                     std::to_string(axis) + " for array with shape " + shape_to_string(a.shape()) +
                     ".");
    }
    kth = k;
  }
  bool arg = kind == cpu::SortKind::ArgSort || kind == cpu::SortKind::ArgPartition;
  return along_last(a, ax, arg ? Dtype::UInt32 : a.dtype(),
                    [&](const Array& x, Array& out, int64_t o, int64_t i) {
                      cpu::sort_rows(x, out, o, i, kind, kth);
                    });
}
}  // namespace

Array sort(const Array& a, int axis) { return sort_impl(a, axis, cpu::SortKind::Sort, 0, "sort"); }
Array sort(const Array& a) { return sort(flatten(a), 0); }
Array argsort(const Array& a, int axis) {
  return sort_impl(a, axis, cpu::SortKind::ArgSort, 0, "argsort");
}
Array argsort(const Array& a) { return argsort(flatten(a), 0); }
Array partition(const Array& a, int kth, int axis) {
  return sort_impl(a, axis, cpu::SortKind::Partition, kth, "partition");
}
Array argpartition(const Array& a, int kth, int axis) {
  return sort_impl(a, axis, cpu::SortKind::ArgPartition, kth, "argpartition");
}

Array topk(const Array& a, int k, int axis) {
  int ax = normalize_axis(axis, a.ndim(), "topk");
  int n = a.shape()[ax];
  if (k < 0 || k > n) {
    fail("topk", "Received invalid k=" + std::to_string(k) + " along axis " +
                     std::to_string(axis) + " for array with shape " + shape_to_string(a.shape()) +
                     ".");
  }
  if (k == n) return a;
  if (k == 0) {
    Shape s = a.shape();
    s[ax] = 0;
    return zeros(s, a.dtype());
  }
  Array p = partition(a, -k, ax);
  std::vector<Slice> sl(ax + 1);
  sl[ax] = Slice(n - k, n);
  return slice(p, sl);
}

}  // namespace tensor
