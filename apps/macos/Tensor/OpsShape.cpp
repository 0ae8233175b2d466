#include "Tensor/OpsShape.h"

#include <algorithm>
#include <numeric>

#include "Tensor/OpsCommon.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/backend/cpu/Iter.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor {

namespace detail {

std::vector<int> normalize_axes(const std::vector<int>& axes, int ndim, std::string_view op) {
  std::vector<int> out;
  for (int a : axes) out.push_back(normalize_axis(a, ndim, op));
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end()) fail(op, "Received duplicate axes.");
  return out;
}

Dtype result_type(const Array& a, const Array& b) {
  if (a.weak() == b.weak()) return promote_types(a.dtype(), b.dtype());
  const Array& strong = a.weak() ? b : a;
  const Array& weak = a.weak() ? a : b;
  Dtype s = strong.dtype();
  switch (kind(weak.dtype())) {
    case DtypeKind::Bool: return s;
    case DtypeKind::Unsigned:
    case DtypeKind::Signed: return s == Dtype::Bool ? Dtype::Int32 : s;
    case DtypeKind::Floating: return is_inexact(s) ? s : Dtype::Float32;
    case DtypeKind::Complex: return Dtype::Complex64;
  }
  return promote_types(a.dtype(), b.dtype());
}

Array settle_weak(const Array& x, const Array& other) {
  if (!x.weak() || other.weak()) return x;
  return astype(x, result_type(x, other));
}

}  // namespace detail

using detail::fail;
using detail::normalize_axis;

Array astype(const Array& a, Dtype dtype) {
  if (a.dtype() == dtype) {
    if (!a.weak()) return a;
    return Array::strided_view(a, a.shape(), a.strides(), a.offset());
  }
  Array out = Array::allocate(a.shape(), dtype);
  cpu::copy_into(a, out);
  return out;
}

Array copy(const Array& a) {
  Array out = Array::allocate(a.shape(), a.dtype());
  cpu::copy_into(a, out);
  return out;
}

Array contiguous(const Array& a) { return a.flags().row_contiguous ? a : copy(a); }

Array view(const Array& a, Dtype dtype) {
  size_t from = a.itemsize(), to = size_of(dtype);
  Shape shape = a.shape();
  if (from != to) {
    if (a.ndim() == 0) {
      fail("view", "Changing the type of a scalar to one of a different size is not supported.");
    }
    int64_t last_bytes = static_cast<int64_t>(shape.back()) * static_cast<int64_t>(from);
    if (last_bytes % static_cast<int64_t>(to) != 0) {
      fail("view", "Cannot view an array of type " + std::string(dtype_name(a.dtype())) +
                       " and shape " + shape_to_string(shape) + " as " +
                       std::string(dtype_name(dtype)) + ".");
    }
    shape.back() = static_cast<int>(last_bytes / static_cast<int64_t>(to));
  }
  Array c = contiguous(a);
  int64_t byte_off = c.offset() * static_cast<int64_t>(from);
  if (byte_off % static_cast<int64_t>(to) != 0) {
    c = copy(a);
    byte_off = 0;
  }
  return Array::strided_view(c, shape, cpu::row_strides(shape), byte_off / static_cast<int64_t>(to),
                             dtype);
}

Array reshape(const Array& a, Shape shape) {
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("reshape", "Can only infer one dimension.");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      fail("reshape", "Invalid dimension in shape " + shape_to_string(shape) + ".");
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) {
    if (known == 0 || a.size() % known != 0) {
      fail("reshape", "Cannot infer the shape of an empty array or of size " +
                          std::to_string(a.size()) + " into shape " + shape_to_string(shape) + ".");
    }
    shape[infer] = static_cast<int>(a.size() / known);
  } else if (known != a.size()) {
    fail("reshape", "Cannot reshape array of size " + std::to_string(a.size()) + " into shape " +
                        shape_to_string(shape) + ".");
  }
  Array c = contiguous(a);
  return Array::strided_view(c, shape, cpu::row_strides(shape), c.offset());
}

Array flatten(const Array& a, int start_axis, int end_axis) {
  if (a.ndim() == 0) return reshape(a, {1});
  int s = normalize_axis(start_axis, a.ndim(), "flatten");
  int e = normalize_axis(end_axis, a.ndim(), "flatten");
  if (s > e) return a;
  Shape shape(a.shape().begin(), a.shape().begin() + s);
  int64_t n = 1;
  for (int i = s; i <= e; ++i) n *= a.shape()[i];
  shape.push_back(static_cast<int>(n));
  shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, shape);
}

Array unflatten(const Array& a, int axis, Shape shape) {
  int ax = normalize_axis(axis, a.ndim(), "unflatten");
  if (shape.empty()) fail("unflatten", "The shape must not be empty.");
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("unflatten", "Can only infer one dimension.");
      infer = static_cast<int>(i);
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0 && known > 0) shape[infer] = static_cast<int>(a.shape()[ax] / known);
  if (detail::shape_size(shape) != a.shape()[ax]) {
    fail("unflatten", "Cannot unflatten axis " + std::to_string(axis) + " of size " +
                          std::to_string(a.shape()[ax]) + " into shape " + shape_to_string(shape) +
                          ".");
  }
  Shape out(a.shape().begin(), a.shape().begin() + ax);
  out.insert(out.end(), shape.begin(), shape.end());
  out.insert(out.end(), a.shape().begin() + ax + 1, a.shape().end());
  return reshape(a, out);
}

Array squeeze(const Array& a, const std::vector<int>& axes) {
  auto ax = detail::normalize_axes(axes, a.ndim(), "squeeze");
  Shape shape;
  Strides strides;
  size_t j = 0;
  for (int i = 0; i < a.ndim(); ++i) {
    if (j < ax.size() && ax[j] == i) {
      if (a.shape()[i] != 1) {
        fail("squeeze", "Cannot squeeze axis " + std::to_string(i) + " of size " +
                            std::to_string(a.shape()[i]) + ".");
      }
      ++j;
      continue;
    }
    shape.push_back(a.shape()[i]);
    strides.push_back(a.strides()[i]);
  }
  return Array::strided_view(a, shape, strides, a.offset());
}

Array squeeze(const Array& a, int axis) { return squeeze(a, std::vector<int>{axis}); }

Array squeeze(const Array& a) {
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i) {
    if (a.shape()[i] == 1) axes.push_back(i);
  }
  return squeeze(a, axes);
}

Array expand_dims(const Array& a, const std::vector<int>& axes) {
  int out_nd = a.ndim() + static_cast<int>(axes.size());
  auto ax = detail::normalize_axes(axes, out_nd, "expand_dims");
  Shape shape;
  Strides strides;
  size_t j = 0, k = 0;
  for (int i = 0; i < out_nd; ++i) {
    if (j < ax.size() && ax[j] == i) {
      shape.push_back(1);
      strides.push_back(1);
      ++j;
    } else {
      shape.push_back(a.shape()[k]);
      strides.push_back(a.strides()[k]);
      ++k;
    }
  }
  return Array::strided_view(a, shape, strides, a.offset());
}

Array expand_dims(const Array& a, int axis) { return expand_dims(a, std::vector<int>{axis}); }

Array transpose(const Array& a, const std::vector<int>& axes) {
  if (static_cast<int>(axes.size()) != a.ndim()) {
    fail("transpose", "Received " + std::to_string(axes.size()) + " axes for array with " +
                          std::to_string(a.ndim()) + " dimensions.");
  }
  std::vector<int> norm;
  for (int x : axes) norm.push_back(normalize_axis(x, a.ndim(), "transpose"));
  std::vector<int> sorted = norm;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    fail("transpose", "Repeated axes in the permutation.");
  }
  Shape shape;
  Strides strides;
  for (int x : norm) {
    shape.push_back(a.shape()[x]);
    strides.push_back(a.strides()[x]);
  }
  return Array::strided_view(a, shape, strides, a.offset());
}

Array transpose(const Array& a) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

Array swapaxes(const Array& a, int axis1, int axis2) {
  int x = normalize_axis(axis1, a.ndim(), "swapaxes");
  int y = normalize_axis(axis2, a.ndim(), "swapaxes");
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[x], axes[y]);
  return transpose(a, axes);
}

Array moveaxis(const Array& a, int source, int destination) {
  int s = normalize_axis(source, a.ndim(), "moveaxis");
  int d = normalize_axis(destination, a.ndim(), "moveaxis");
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i) {
    if (i != s) axes.push_back(i);
  }
  axes.insert(axes.begin() + d, s);
  return transpose(a, axes);
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da == db || db == 1) {
      out[i] = da;
    } else if (da == 1) {
      out[i] = db;
    } else {
      fail("broadcast_shapes", "Shapes " + shape_to_string(a) + " and " + shape_to_string(b) +
                                   " cannot be broadcast.");
    }
  }
  return out;
}

Array broadcast_to(const Array& a, const Shape& shape) {
  if (a.shape() == shape) return a;
  if (shape.size() < a.shape().size()) {
    fail("broadcast_to", "Cannot broadcast array of shape " + shape_to_string(a.shape()) +
                             " into shape " + shape_to_string(shape) + ".");
  }
  size_t lead = shape.size() - a.shape().size();
  Strides strides(shape.size(), 0);
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) fail("broadcast_to", "Negative dimension in " + shape_to_string(shape) + ".");
    if (i < lead) continue;
    int d = a.shape()[i - lead];
    if (d == shape[i]) {
      strides[i] = a.strides()[i - lead];
    } else if (d != 1) {
      fail("broadcast_to", "Cannot broadcast array of shape " + shape_to_string(a.shape()) +
                               " into shape " + shape_to_string(shape) + ".");
    }
  }
  return Array::strided_view(a, shape, strides, a.offset());
}

std::vector<Array> broadcast_arrays(const std::vector<Array>& arrays) {
  Shape shape;
  for (auto& x : arrays) shape = broadcast_shapes(shape, x.shape());
  std::vector<Array> out;
  for (auto& x : arrays) out.push_back(broadcast_to(x, shape));
  return out;
}

namespace {

// Resolves a Python slice against an axis of size n: first index and element count.
std::pair<int64_t, int64_t> resolve_slice(const Slice& s, int64_t n, std::string_view op) {
  if (s.step == 0) fail(op, "Slice step cannot be zero.");
  int64_t start, stop;
  if (s.step > 0) {
    start = s.start ? *s.start : 0;
    stop = s.stop ? *s.stop : n;
    if (start < 0) start += n;
    if (stop < 0) stop += n;
    start = std::clamp<int64_t>(start, 0, n);
    stop = std::clamp<int64_t>(stop, 0, n);
    int64_t len = stop > start ? (stop - start + s.step - 1) / s.step : 0;
    return {start, len};
  }
  start = s.start ? *s.start : n - 1;
  stop = s.stop ? *s.stop : -n - 1;
  if (start < 0) start += n;
  if (stop < 0) stop += n;
  start = std::clamp<int64_t>(start, -1, n - 1);
  stop = std::clamp<int64_t>(stop, -1, n - 1);
  int64_t len = start > stop ? (start - stop + (-s.step) - 1) / (-s.step) : 0;
  return {start, len};
}

Array slice_axes(const Array& a, const std::vector<Slice>& slices, std::string_view op) {
  if (slices.size() > static_cast<size_t>(a.ndim())) {
    fail(op, "Too many slices (" + std::to_string(slices.size()) + ") for array with " +
                 std::to_string(a.ndim()) + " dimensions.");
  }
  Shape shape = a.shape();
  Strides strides = a.strides();
  int64_t offset = a.offset();
  for (size_t i = 0; i < slices.size(); ++i) {
    auto [start, len] = resolve_slice(slices[i], shape[i], op);
    if (len > 0) offset += start * strides[i];
    strides[i] *= slices[i].step;
    shape[i] = static_cast<int>(len);
  }
  return Array::strided_view(a, shape, strides, offset);
}

}  // namespace

Array slice(const Array& a, const std::vector<Slice>& slices) {
  return slice_axes(a, slices, "slice");
}

Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& strides) {
  if (start.size() != stop.size() || start.size() != strides.size()) {
    fail("slice", "Start, stop and strides must have the same length.");
  }
  std::vector<Slice> s;
  for (size_t i = 0; i < start.size(); ++i) s.emplace_back(start[i], stop[i], strides[i]);
  return slice_axes(a, s, "slice");
}

Array slice(const Array& a, const Shape& start, const Shape& stop) {
  return slice(a, start, stop, Shape(start.size(), 1));
}

Array as_strided(const Array& a, Shape shape, Strides strides, int64_t offset) {
  if (shape.size() != strides.size()) {
    fail("as_strided", "Shape " + shape_to_string(shape) + " and " +
                           std::to_string(strides.size()) + " strides differ in length.");
  }
  Array c = contiguous(a);
  int64_t lo = offset, hi = offset;
  bool empty = false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) fail("as_strided", "Negative dimension in " + shape_to_string(shape) + ".");
    if (shape[i] == 0) empty = true;
    int64_t span = static_cast<int64_t>(shape[i] - 1) * strides[i];
    (span < 0 ? lo : hi) += span;
  }
  if (!empty && (lo < 0 || hi >= c.size())) {
    fail("as_strided", "The view of shape " + shape_to_string(shape) +
                           " reaches outside the array of size " + std::to_string(c.size()) + ".");
  }
  return Array::strided_view(c, std::move(shape), std::move(strides), c.offset() + offset);
}

std::vector<Array> split(const Array& a, const Shape& indices, int axis) {
  int ax = normalize_axis(axis, a.ndim(), "split");
  std::vector<Array> out;
  int n = a.shape()[ax];
  std::vector<Slice> s(ax + 1);
  // Piece i is a[indices[i-1]:indices[i]] with slice clamping, as numpy cuts: an index that
  // steps back gives an empty piece, and the next piece starts from it again.
  int64_t prev = 0;
  for (size_t i = 0; i <= indices.size(); ++i) {
    int64_t next = i < indices.size() ? indices[i] : n;
    if (next < 0) next += n;
    next = std::clamp<int64_t>(next, 0, n);
    s[ax] = Slice(prev, std::max(prev, next));
    out.push_back(slice_axes(a, s, "split"));
    prev = next;
  }
  return out;
}

std::vector<Array> split(const Array& a, int num_splits, int axis) {
  int ax = normalize_axis(axis, a.ndim(), "split");
  int n = a.shape()[ax];
  if (num_splits <= 0 || n % num_splits != 0) {
    fail("split", "Array split does not result in sub arrays with equal size: attempting " +
                      std::to_string(num_splits) + " splits along axis " + std::to_string(axis) +
                      " of size " + std::to_string(n) + ".");
  }
  Shape idx;
  for (int i = 1; i < num_splits; ++i) idx.push_back(i * (n / num_splits));
  return split(a, idx, ax);
}

Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("concatenate", "No arrays to concatenate.");
  const Array& first = arrays[0];
  int ax = normalize_axis(axis, first.ndim(), "concatenate");
  Dtype dtype = first.dtype();
  Shape shape = first.shape();
  for (size_t i = 1; i < arrays.size(); ++i) {
    const Array& x = arrays[i];
    bool ok = x.ndim() == first.ndim();
    for (int d = 0; ok && d < x.ndim(); ++d) {
      if (d != ax && x.shape()[d] != first.shape()[d]) ok = false;
    }
    if (!ok) {
      fail("concatenate", "All the input array dimensions must match exactly except for the "
                          "concatenation axis; got " + shape_to_string(first.shape()) + " and " +
                              shape_to_string(x.shape()) + ".");
    }
    dtype = promote_types(dtype, x.dtype());
    shape[ax] += x.shape()[ax];
  }
  Array out = Array::allocate(shape, dtype);
  int64_t pos = 0;
  for (auto& x : arrays) {
    Array dst = Array::strided_view(out, x.shape(), out.strides(), pos * out.strides()[ax]);
    cpu::copy_into(x, dst);
    pos += x.shape()[ax];
  }
  return out;
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) fail("stack", "No arrays to stack.");
  for (auto& x : arrays) {
    if (x.shape() != arrays[0].shape()) {
      fail("stack", "All arrays must have the same shape; got " +
                        shape_to_string(arrays[0].shape()) + " and " + shape_to_string(x.shape()) +
                        ".");
    }
  }
  int ax = normalize_axis(axis, arrays[0].ndim() + 1, "stack");
  std::vector<Array> expanded;
  for (auto& x : arrays) expanded.push_back(expand_dims(x, ax));
  return concatenate(expanded, ax);
}

namespace {

// The source index of every element of an axis of n elements reflect-padded by (lo, hi), as
// numpy fills it: each round mirrors at most the current length minus one elements on each
// side about the current edges (left first), so a width past the length reflects the padded
// signal again. A single element is repeated.
std::vector<int32_t> reflect_indices(int n, int lo, int hi) {
  const int64_t total = int64_t{n} + lo + hi;
  std::vector<int32_t> idx(static_cast<size_t>(total));
  for (int64_t t = 0; t < total; ++t) {
    idx[static_cast<size_t>(t)] = static_cast<int32_t>(std::clamp<int64_t>(t - lo, 0, n - 1));
  }
  if (n == 1) return idx;
  int64_t left = lo, right = hi;
  while (left > 0 || right > 0) {
    const int64_t span = total - left - right - 1;
    if (left > 0) {
      const int64_t chunk = std::min(span, left);
      for (int64_t c = 0; c < chunk; ++c) {
        idx[static_cast<size_t>(left - 1 - c)] = idx[static_cast<size_t>(left + 1 + c)];
      }
      left -= chunk;
    }
    if (right > 0) {
      const int64_t chunk = std::min(span, right);
      const int64_t edge = total - right;  // first element still to fill on the right
      for (int64_t c = 0; c < chunk; ++c) {
        idx[static_cast<size_t>(edge + c)] = idx[static_cast<size_t>(edge - 2 - c)];
      }
      right -= chunk;
    }
  }
  return idx;
}

}  // namespace

Array pad(const Array& a, const std::vector<int>& axes, const Shape& low, const Shape& high,
          const Array& value, PadMode mode) {
  if (axes.size() != low.size() || axes.size() != high.size()) {
    fail("pad", "Axes, low and high widths must have the same length.");
  }
  if (value.size() != 1) fail("pad", "The pad value must be a scalar.");
  Shape shape = a.shape();
  Shape lo(a.ndim(), 0), hi(a.ndim(), 0);
  for (size_t i = 0; i < axes.size(); ++i) {
    int ax = normalize_axis(axes[i], a.ndim(), "pad");
    if (low[i] < 0 || high[i] < 0) {
      fail("pad", "Invalid padding (" + std::to_string(low[i]) + ", " + std::to_string(high[i]) +
                      ") for axis " + std::to_string(axes[i]) + "; widths must be non-negative.");
    }
    lo[ax] = low[i];
    hi[ax] = high[i];
    shape[ax] += low[i] + high[i];
  }
  if (mode == PadMode::Constant) {
    Array out = Array::allocate(shape, a.dtype());
    cpu::copy_into(broadcast_to(astype(reshape(value, {}), a.dtype()), shape), out);
    int64_t off = 0;
    for (int d = 0; d < a.ndim(); ++d) off += lo[d] * out.strides()[d];
    Array dst = Array::strided_view(out, a.shape(), out.strides(), off);
    cpu::copy_into(a, dst);
    return out;
  }
  Array cur = a;
  if (mode == PadMode::Reflect) {
    for (int d = 0; d < a.ndim(); ++d) {
      if (lo[d] == 0 && hi[d] == 0) continue;
      const int n = cur.shape()[d];
      if (n == 0) fail("pad", "Reflect padding of an empty axis is not possible.");
      const auto idx = reflect_indices(n, lo[d], hi[d]);
      cur = take(cur, Array(idx, {static_cast<int>(idx.size())}), d);
    }
    return cur.shares_buffer_with(a) ? copy(a) : cur;
  }
  for (int d = 0; d < a.ndim(); ++d) {
    if (lo[d] == 0 && hi[d] == 0) continue;
    int n = cur.shape()[d];
    if (n == 0) fail("pad", "Edge padding of an empty axis is not possible.");
    std::vector<Array> parts;
    std::vector<Slice> s(d + 1);
    if (lo[d] > 0) {
      s[d] = Slice(0, 1);
      Shape bs = cur.shape();
      bs[d] = lo[d];
      parts.push_back(broadcast_to(slice(cur, s), bs));
    }
    parts.push_back(cur);
    if (hi[d] > 0) {
      s[d] = Slice(n - 1, n);
      Shape bs = cur.shape();
      bs[d] = hi[d];
      parts.push_back(broadcast_to(slice(cur, s), bs));
    }
    cur = concatenate(parts, d);
  }
  return cur.shares_buffer_with(a) ? copy(a) : cur;
}

Array pad(const Array& a, const std::vector<std::pair<int, int>>& widths, const Array& value,
          PadMode mode) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  Shape lo, hi;
  if (widths.size() == 1) {
    lo.assign(a.ndim(), widths[0].first);
    hi.assign(a.ndim(), widths[0].second);
  } else if (widths.size() == static_cast<size_t>(a.ndim())) {
    for (auto& [l, h] : widths) {
      lo.push_back(l);
      hi.push_back(h);
    }
  } else {
    fail("pad", "Expected one (low, high) pair or one per axis (" + std::to_string(a.ndim()) +
                    "), got " + std::to_string(widths.size()) + ".");
  }
  return pad(a, axes, lo, hi, value, mode);
}

Array pad(const Array& a, int width, const Array& value, PadMode mode) {
  return pad(a, std::vector<std::pair<int, int>>{{width, width}}, value, mode);
}

Array repeat(const Array& a, int repeats, int axis) {
  int ax = normalize_axis(axis, a.ndim(), "repeat");
  if (repeats < 0) fail("repeat", "Number of repeats cannot be negative.");
  Array e = expand_dims(a, ax + 1);
  Shape bs = e.shape();
  bs[ax + 1] = repeats;
  Shape out = a.shape();
  out[ax] *= repeats;
  return reshape(copy(broadcast_to(e, bs)), out);
}

Array repeat(const Array& a, int repeats) { return repeat(flatten(a), repeats, 0); }

Array tile(const Array& a, const std::vector<int>& reps) {
  std::vector<int> r = reps;
  Array x = a;
  while (r.size() < static_cast<size_t>(x.ndim())) r.insert(r.begin(), 1);
  if (static_cast<size_t>(x.ndim()) < r.size()) {
    Shape s = x.shape();
    s.insert(s.begin(), r.size() - s.size(), 1);
    x = reshape(x, s);
  }
  Shape expanded, bshape, out;
  std::vector<int> axes;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] < 0) fail("tile", "Repetitions cannot be negative.");
    expanded.push_back(1);
    expanded.push_back(x.shape()[i]);
    bshape.push_back(r[i]);
    bshape.push_back(x.shape()[i]);
    out.push_back(r[i] * x.shape()[i]);
  }
  return reshape(copy(broadcast_to(reshape(x, expanded), bshape)), out);
}

Array roll(const Array& a, const Shape& shifts, const std::vector<int>& axes) {
  if (shifts.size() != axes.size()) fail("roll", "Shifts and axes must have the same length.");
  Array cur = a;
  for (size_t i = 0; i < axes.size(); ++i) {
    int ax = normalize_axis(axes[i], a.ndim(), "roll");
    int n = cur.shape()[ax];
    if (n == 0) continue;
    int s = ((shifts[i] % n) + n) % n;
    if (s == 0) continue;
    std::vector<Slice> head(ax + 1), tail(ax + 1);
    head[ax] = Slice(n - s, n);
    tail[ax] = Slice(0, n - s);
    cur = concatenate({slice(cur, head), slice(cur, tail)}, ax);
  }
  return cur.shares_buffer_with(a) ? copy(a) : cur;
}

Array roll(const Array& a, int shift, int axis) { return roll(a, Shape{shift}, {axis}); }

Array roll(const Array& a, int shift) {
  return reshape(roll(flatten(a), Shape{shift}, {0}), a.shape());
}

namespace {
Array tri_mask(const Array& a, int k, bool lower, std::string_view op) {
  if (a.ndim() < 2) fail(op, "The array must have at least 2 dimensions.");
  int n = a.shape(-2), m = a.shape(-1);
  Array rows = reshape(arange(0, n), {n, 1});
  Array cols = reshape(arange(0, m), {1, m});
  Array keep = lower ? (cols <= rows + k) : (cols >= rows + k);
  return where(keep, a, zeros({}, a.dtype()));
}
}  // namespace

Array tril(const Array& a, int k) { return tri_mask(a, k, true, "tril"); }
Array triu(const Array& a, int k) { return tri_mask(a, k, false, "triu"); }

}  // namespace tensor
