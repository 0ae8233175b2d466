// Numpy-style subscripts on Array: basic indices make views, integer arrays gather.

#include <algorithm>
#include <numeric>

#include "Tensor/OpsCommon.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Iter.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor {

using detail::fail;

namespace {

struct Parsed {
  Array view;                  // basic indexing applied; advanced axes kept whole
  std::vector<int> adv_axes;   // axes of `view` indexed by arrays, ascending
  std::vector<Array> adv_idx;  // the index arrays, broadcast together
  Shape adv_shape;             // their broadcast shape
};

int64_t wrap_index(int64_t i, int64_t n, int axis) {
  int64_t orig = i;
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    fail("index", "Index " + std::to_string(orig) + " is out of bounds for axis " +
                      std::to_string(axis) + " with size " + std::to_string(n) + ".");
  }
  return i;
}

std::pair<int64_t, int64_t> resolve(const Slice& s, int64_t n) {
  // Same rules as slice(): normalise negatives, clamp, count.
  if (s.step == 0) fail("index", "Slice step cannot be zero.");
  int64_t start, stop;
  if (s.step > 0) {
    start = s.start ? *s.start : 0;
    stop = s.stop ? *s.stop : n;
    if (start < 0) start += n;
    if (stop < 0) stop += n;
    start = std::clamp<int64_t>(start, 0, n);
    stop = std::clamp<int64_t>(stop, 0, n);
    return {start, stop > start ? (stop - start + s.step - 1) / s.step : 0};
  }
  start = s.start ? *s.start : n - 1;
  stop = s.stop ? *s.stop : -n - 1;
  if (start < 0) start += n;
  if (stop < 0) stop += n;
  start = std::clamp<int64_t>(start, -1, n - 1);
  stop = std::clamp<int64_t>(stop, -1, n - 1);
  return {start, start > stop ? (start - stop - s.step - 1) / (-s.step) : 0};
}

Parsed parse(const Array& a, const std::vector<Index>& indices, bool assigning) {
  int consuming = 0, ellipses = 0;
  bool has_adv = false;
  for (auto& ix : indices) {
    if (std::holds_alternative<Ellipsis>(ix.value)) ++ellipses;
    else if (!std::holds_alternative<NewAxis>(ix.value)) ++consuming;
    if (std::holds_alternative<Array>(ix.value)) has_adv = true;
    if (assigning && std::holds_alternative<NewAxis>(ix.value)) {
      fail("index", "new_axis is not allowed in an assignment.");
    }
  }
  if (ellipses > 1) fail("index", "An index can only have a single ellipsis.");
  if (consuming > a.ndim()) {
    fail("index", "Too many indices (" + std::to_string(consuming) + ") for array with " +
                      std::to_string(a.ndim()) + " dimensions.");
  }
  Shape shape;
  Strides strides;
  int64_t offset = a.offset();
  Parsed p;
  std::vector<Array> adv;
  int d = 0;
  auto keep_axis = [&] {
    shape.push_back(a.shape()[d]);
    strides.push_back(a.strides()[d]);
    ++d;
  };
  for (auto& ix : indices) {
    if (auto* i = std::get_if<int64_t>(&ix.value)) {
      if (has_adv) {
        p.adv_axes.push_back(static_cast<int>(shape.size()));
        adv.push_back(Array(*i, Dtype::Int64));
        keep_axis();
      } else {
        offset += wrap_index(*i, a.shape()[d], d) * a.strides()[d];
        ++d;
      }
    } else if (auto* s = std::get_if<Slice>(&ix.value)) {
      auto [start, len] = resolve(*s, a.shape()[d]);
      if (len > 0) offset += start * a.strides()[d];
      shape.push_back(static_cast<int>(len));
      strides.push_back(a.strides()[d] * s->step);
      ++d;
    } else if (std::holds_alternative<NewAxis>(ix.value)) {
      shape.push_back(1);
      strides.push_back(0);
    } else if (std::holds_alternative<Ellipsis>(ix.value)) {
      for (int k = 0; k < a.ndim() - consuming; ++k) keep_axis();
    } else {
      const Array& idx = std::get<Array>(ix.value);
      if (!is_integral(idx.dtype()) || idx.dtype() == Dtype::Bool) {
        fail("index", "Array indices must be integers (boolean masks are not supported; use where).");
      }
      p.adv_axes.push_back(static_cast<int>(shape.size()));
      adv.push_back(idx);
      keep_axis();
    }
  }
  while (d < a.ndim()) keep_axis();
  p.view = Array::strided_view(a, shape, strides, offset);
  if (!adv.empty()) {
    p.adv_idx = broadcast_arrays(adv);
    p.adv_shape = p.adv_idx[0].shape();
  }
  return p;
}

bool adjacent(const std::vector<int>& axes) {
  for (size_t i = 1; i < axes.size(); ++i) {
    if (axes[i] != axes[i - 1] + 1) return false;
  }
  return true;
}

// Permutation of the view putting the advanced axes first.
std::vector<int> adv_first(const Parsed& p) {
  std::vector<int> perm = p.adv_axes;
  for (int i = 0; i < p.view.ndim(); ++i) {
    if (std::find(p.adv_axes.begin(), p.adv_axes.end(), i) == p.adv_axes.end()) perm.push_back(i);
  }
  return perm;
}

// Wrapped, checked index values of each advanced axis, flattened over the broadcast shape.
std::vector<std::vector<int64_t>> index_values(const Parsed& p) {
  std::vector<std::vector<int64_t>> out;
  for (size_t k = 0; k < p.adv_axes.size(); ++k) {
    int64_t n = p.view.shape()[p.adv_axes[k]];
    auto v = p.adv_idx[k].to_vector<int64_t>();
    for (auto& i : v) i = wrap_index(i, n, p.adv_axes[k]);
    out.push_back(std::move(v));
  }
  return out;
}

// Where numpy puts the broadcast index axes in the result: in place of adjacent advanced axes,
// else in front.
int result_position(const Parsed& p) { return adjacent(p.adv_axes) ? p.adv_axes[0] : 0; }

}  // namespace

Array Array::operator[](std::initializer_list<Index> indices) const {
  Parsed p = parse(*this, std::vector<Index>(indices), false);
  if (p.adv_axes.empty()) return p.view;
  auto values = index_values(p);
  std::vector<int> perm = adv_first(p);
  Array moved = tensor::transpose(p.view, perm);
  Shape flat_shape{1};
  for (int ax : p.adv_axes) flat_shape[0] *= p.view.shape()[ax];
  Shape rest(moved.shape().begin() + p.adv_axes.size(), moved.shape().end());
  flat_shape.insert(flat_shape.end(), rest.begin(), rest.end());
  std::vector<int64_t> linear(values.empty() ? 0 : values[0].size(), 0);
  for (size_t k = 0; k < p.adv_axes.size(); ++k) {
    int64_t n = p.view.shape()[p.adv_axes[k]];
    for (size_t j = 0; j < linear.size(); ++j) linear[j] = linear[j] * n + values[k][j];
  }
  Array result = tensor::take(tensor::reshape(moved, flat_shape), Array(linear, p.adv_shape), 0);
  int pos = result_position(p);
  if (pos == 0) return result;
  // Move the index axes from the front to `pos`.
  int nb = static_cast<int>(p.adv_shape.size());
  std::vector<int> order;
  for (int i = 0; i < pos; ++i) order.push_back(nb + i);
  for (int i = 0; i < nb; ++i) order.push_back(i);
  for (int i = nb + pos; i < result.ndim(); ++i) order.push_back(i);
  return tensor::transpose(result, order);
}

Array Array::operator[](const Index& index) const { return (*this)[{index}]; }

void Array::set(std::initializer_list<Index> indices, const Array& value) {
  Array out = donatable() && !value.shares_buffer_with(*this) ? *this : tensor::copy(*this);
  Parsed p = parse(out, std::vector<Index>(indices), true);
  Array v = tensor::astype(value, dtype());
  if (p.adv_axes.empty()) {
    Array src;
    try {
      src = tensor::broadcast_to(v, p.view.shape());
    } catch (const std::invalid_argument&) {
      fail("index", "Cannot assign a value of shape " + shape_to_string(value.shape()) +
                        " to an index of shape " + shape_to_string(p.view.shape()) + ".");
    }
    cpu::copy_into(src, p.view);
    *this = out;
    return;
  }
  auto values = index_values(p);
  std::vector<int> perm = adv_first(p);
  Array moved = tensor::transpose(p.view, perm);  // still a view of `out`
  size_t k = p.adv_axes.size();
  Shape rest(moved.shape().begin() + k, moved.shape().end());
  Strides rest_strides(moved.strides().begin() + k, moved.strides().end());
  // The value is given in result layout; bring it to [index axes..., rest...].
  int pos = result_position(p);
  int nb = static_cast<int>(p.adv_shape.size());
  Shape result_shape(rest.begin(), rest.begin() + pos);
  result_shape.insert(result_shape.end(), p.adv_shape.begin(), p.adv_shape.end());
  result_shape.insert(result_shape.end(), rest.begin() + pos, rest.end());
  Array vb;
  try {
    vb = tensor::broadcast_to(v, result_shape);
  } catch (const std::invalid_argument&) {
    fail("index", "Cannot assign a value of shape " + shape_to_string(value.shape()) +
                      " to an index of shape " + shape_to_string(result_shape) + ".");
  }
  if (pos > 0) {
    std::vector<int> order;
    for (int i = 0; i < nb; ++i) order.push_back(pos + i);
    for (int i = 0; i < pos; ++i) order.push_back(i);
    for (int i = pos + nb; i < vb.ndim(); ++i) order.push_back(i);
    vb = tensor::transpose(vb, order);
  }
  Shape rows_shape{static_cast<int>(detail::shape_size(p.adv_shape))};
  rows_shape.insert(rows_shape.end(), rest.begin(), rest.end());
  Array rows = tensor::reshape(vb, rows_shape);
  int64_t row_elems = detail::shape_size(rest);
  for (size_t j = 0; j < values[0].size(); ++j) {
    int64_t off = moved.offset();
    for (size_t a = 0; a < k; ++a) off += values[a][j] * moved.strides()[a];
    Array dst = Array::strided_view(out, rest, rest_strides, off);
    Array src = Array::strided_view(rows, rest, cpu::row_strides(rest),
                                    rows.offset() + static_cast<int64_t>(j) * row_elems);
    cpu::copy_into(src, dst);
  }
  *this = out;
}

}  // namespace tensor
