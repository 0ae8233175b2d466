#include "Tensor/OpsIndexing.h"

#include <cstring>

#include "Tensor/DtypeDispatch.h"
#include "Tensor/OpsCommon.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/ElementOps.h"
#include "Tensor/backend/cpu/Iter.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor {

using detail::fail;
using detail::normalize_axis;

namespace {

// Row-contiguous int64 indices with negatives wrapped once; anything still outside [0, n)
// throws, so no kernel reads or writes outside an array.
std::vector<int64_t> checked_indices(const Array& idx, int64_t n, std::string_view op) {
  if (!is_integral(idx.dtype()) || idx.dtype() == Dtype::Bool) {
    fail(op, "Indices must be integers, not " + std::string(dtype_name(idx.dtype())) + ".");
  }
  std::vector<int64_t> v = idx.to_vector<int64_t>();
  for (auto& i : v) {
    int64_t orig = i;
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
      fail(op, "Index " + std::to_string(orig) + " is out of bounds for an axis of size " +
                   std::to_string(n) + ".");
    }
  }
  return v;
}

int64_t prod(const Shape& s, int from, int to) {
  int64_t n = 1;
  for (int i = from; i < to; ++i) n *= s[i];
  return n;
}

template <typename F>
void dispatch_bytes(size_t bytes, F&& f) {
  switch (bytes) {
    case 1: f(TypeTag<uint8_t>{}); break;
    case 2: f(TypeTag<uint16_t>{}); break;
    case 4: f(TypeTag<uint32_t>{}); break;
    case 8: f(TypeTag<uint64_t>{}); break;
    default: throw std::logic_error("unexpected item size");
  }
}

// Shape of `target` with axis `axis` replaced by `n`.
Shape with_axis(Shape s, int axis, int n) {
  s[axis] = n;
  return s;
}

// Broadcast shape of a and indices on every axis except `axis`; the axis keeps the indices' size.
Shape along_shape(const Array& a, const Array& idx, int axis, std::string_view op) {
  if (idx.ndim() != a.ndim()) {
    fail(op, "Indices of dimension " + std::to_string(idx.ndim()) +
                 " do not match array of dimension " + std::to_string(a.ndim()) + ".");
  }
  try {
    Shape s = broadcast_shapes(with_axis(a.shape(), axis, 1), with_axis(idx.shape(), axis, 1));
    s[axis] = idx.shape()[axis];
    return s;
  } catch (const std::invalid_argument&) {
    fail(op, "Cannot broadcast indices of shape " + shape_to_string(idx.shape()) +
                 " with array of shape " + shape_to_string(a.shape()) + ".");
  }
}

// out (row-contiguous, a's shape) gets values at idx along axis; idx and vals have shape s.
void scatter_along(Array& out, const std::vector<int64_t>& idx, const Array& vals,
                   const Shape& s, int axis, bool accumulate) {
  const int64_t outer = prod(s, 0, axis), m = s[axis], inner = prod(s, axis + 1, (int)s.size());
  const int64_t n = out.shape()[axis];
  auto body = [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* o = out.data<T>();
    const T* v = vals.data<T>();
    for (int64_t p = 0; p < outer; ++p) {
      for (int64_t j = 0; j < m; ++j) {
        for (int64_t q = 0; q < inner; ++q) {
          int64_t pos = (p * m + j) * inner + q;
          int64_t dst = (p * n + idx[pos]) * inner + q;
          if constexpr (std::is_same_v<T, bool>) {
            o[dst] = accumulate ? (o[dst] || v[pos]) : v[pos];
          } else {
            if (accumulate) o[dst] = convert<T>(compute_type_t<T>(o[dst]) + compute_type_t<T>(v[pos]));
            else o[dst] = v[pos];
          }
        }
      }
    }
  };
  if (accumulate) dispatch_all_types(out.dtype(), body);
  else dispatch_bytes(out.itemsize(), body);
}

Array scatter_impl(const Array& a, const Array& indices, const Array& values, int axis,
                   bool accumulate, std::string_view op) {
  int ax = normalize_axis(axis, a.ndim(), op);
  Shape s = along_shape(a, indices, ax, op);
  if (s != with_axis(a.shape(), ax, s[ax])) {
    fail(op, "Indices of shape " + shape_to_string(indices.shape()) +
                 " do not fit array of shape " + shape_to_string(a.shape()) + ".");
  }
  auto idx = checked_indices(broadcast_to(indices, s), a.shape()[ax], op);
  Array vals;
  try {
    vals = contiguous(broadcast_to(astype(values, a.dtype()), s));
  } catch (const std::invalid_argument&) {
    fail(op, "Cannot broadcast values of shape " + shape_to_string(values.shape()) +
                 " into shape " + shape_to_string(s) + ".");
  }
  Array out = copy(a);
  scatter_along(out, idx, vals, s, ax, accumulate);
  return out;
}

}  // namespace

Array take(const Array& a, const Array& indices, int axis) {
  int ax = normalize_axis(axis, a.ndim(), "take");
  auto idx = checked_indices(indices, a.shape()[ax], "take");
  Array src = contiguous(a);
  Shape out_shape(a.shape().begin(), a.shape().begin() + ax);
  out_shape.insert(out_shape.end(), indices.shape().begin(), indices.shape().end());
  out_shape.insert(out_shape.end(), a.shape().begin() + ax + 1, a.shape().end());
  Array out = Array::allocate(out_shape, a.dtype());
  const int64_t outer = prod(a.shape(), 0, ax), n = a.shape()[ax];
  const size_t block = static_cast<size_t>(prod(a.shape(), ax + 1, a.ndim())) * a.itemsize();
  const char* s = static_cast<const char*>(src.raw_data());
  char* d = static_cast<char*>(out.raw_data());
  const int64_t m = static_cast<int64_t>(idx.size());
  for (int64_t p = 0; p < outer; ++p) {
    for (int64_t j = 0; j < m; ++j) {
      std::memcpy(d + (p * m + j) * block, s + (p * n + idx[j]) * block, block);
    }
  }
  return out;
}

Array take(const Array& a, const Array& indices) { return take(flatten(a), indices, 0); }

Array take(const Array& a, int index, int axis) {
  return take(a, Array(static_cast<int64_t>(index), Dtype::Int64), axis);
}

Array take_along_axis(const Array& a, const Array& indices, int axis) {
  int ax = normalize_axis(axis, a.ndim(), "take_along_axis");
  Shape s = along_shape(a, indices, ax, "take_along_axis");
  auto idx = checked_indices(broadcast_to(indices, s), a.shape()[ax], "take_along_axis");
  Array src = contiguous(broadcast_to(a, with_axis(s, ax, a.shape()[ax])));
  Array out = Array::allocate(s, a.dtype());
  const int64_t outer = prod(s, 0, ax), m = s[ax], inner = prod(s, ax + 1, (int)s.size());
  const int64_t n = a.shape()[ax];
  dispatch_bytes(a.itemsize(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = static_cast<const T*>(src.raw_data());
    T* o = static_cast<T*>(out.raw_data());
    for (int64_t p = 0; p < outer; ++p) {
      for (int64_t j = 0; j < m; ++j) {
        for (int64_t q = 0; q < inner; ++q) {
          int64_t pos = (p * m + j) * inner + q;
          o[pos] = x[(p * n + idx[pos]) * inner + q];
        }
      }
    }
  });
  return out;
}

Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis) {
  return scatter_impl(a, indices, values, axis, false, "put_along_axis");
}

Array scatter_add_axis(const Array& a, const Array& indices, const Array& values, int axis) {
  return scatter_impl(a, indices, values, axis, true, "scatter_add_axis");
}

Array scatter_add(const Array& a, const Array& indices, const Array& updates, int axis) {
  int ax = normalize_axis(axis, a.ndim(), "scatter_add");
  if (indices.ndim() != 1) fail("scatter_add", "Indices must be one-dimensional.");
  Shape ishape(a.ndim(), 1);
  ishape[ax] = indices.shape()[0];
  Shape target = with_axis(a.shape(), ax, indices.shape()[0]);
  return scatter_impl(a, broadcast_to(reshape(indices, ishape), target), updates, ax, true,
                      "scatter_add");
}

namespace {

// Writes update into out[start:stop:strides].
void write_region(Array& out, const Array& update, const Shape& start, const Shape& stop,
                  const Shape& strides) {
  if (start.size() != stop.size() || start.size() != strides.size() ||
      start.size() > static_cast<size_t>(out.ndim())) {
    fail("slice_update", "Start, stop and strides must have one entry per axis of the array.");
  }
  Array region = slice(out, start, stop, strides);
  Array src;
  try {
    src = broadcast_to(astype(update, out.dtype()), region.shape());
  } catch (const std::invalid_argument&) {
    fail("slice_update", "Cannot broadcast update of shape " + shape_to_string(update.shape()) +
                             " into the slice of shape " + shape_to_string(region.shape()) + ".");
  }
  cpu::copy_into(src, region);
}

}  // namespace

Array slice_update(const Array& a, const Array& update, const Shape& start, const Shape& stop,
                   const Shape& strides) {
  Array out = copy(a);
  write_region(out, update, start, stop, strides);
  return out;
}

Array slice_update(const Array& a, const Array& update, const Shape& start, const Shape& stop) {
  return slice_update(a, update, start, stop, Shape(start.size(), 1));
}

Array slice_update(Array&& a, const Array& update, const Shape& start, const Shape& stop,
                   const Shape& strides) {
  if (!a.donatable() || update.shares_buffer_with(a)) {
    return slice_update(static_cast<const Array&>(a), update, start, stop, strides);
  }
  // Written through `a` itself, so a bad update leaves the caller's handle as it was; the
  // handle stays valid (sharing the result) rather than moved-from.
  write_region(a, update, start, stop, strides);
  Array out = a;
  return out;
}

Array slice_update(Array&& a, const Array& update, const Shape& start, const Shape& stop) {
  return slice_update(std::move(a), update, start, stop, Shape(start.size(), 1));
}

Array where(const Array& cond, const Array& x, const Array& y) {
  Dtype t = detail::result_type(x, y);
  Shape shape;
  try {
    shape = broadcast_shapes(broadcast_shapes(cond.shape(), x.shape()), y.shape());
  } catch (const std::invalid_argument&) {
    fail("where", "Shapes " + shape_to_string(cond.shape()) + ", " + shape_to_string(x.shape()) +
                      " and " + shape_to_string(y.shape()) + " cannot be broadcast.");
  }
  Array c = broadcast_to(astype(cond, Dtype::Bool), shape);
  Array a = broadcast_to(astype(x, t), shape);
  Array b = broadcast_to(astype(y, t), shape);
  Array out = Array::allocate(shape, t);
  {
    cpu::StridedLoop<4> loop(shape, {&c.strides(), &a.strides(), &b.strides(), &out.strides()});
    const bool* pc = c.data<bool>();
    dispatch_bytes(size_of(t), [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* pa = static_cast<const T*>(a.raw_data());
      const T* pb = static_cast<const T*>(b.raw_data());
      T* po = static_cast<T*>(out.raw_data());
      const int64_t n = loop.inner;
      const int64_t s0 = loop.inner_stride[0], s1 = loop.inner_stride[1], s2 = loop.inner_stride[2],
                    s3 = loop.inner_stride[3];
      loop.run([&](const int64_t* off) {
        for (int64_t j = 0; j < n; ++j) {
          po[off[3] + j * s3] = pc[off[0] + j * s0] ? pa[off[1] + j * s1] : pb[off[2] + j * s2];
        }
      });
    });
  }
  return out;
}

}  // namespace tensor
