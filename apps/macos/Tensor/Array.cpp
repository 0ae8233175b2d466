#include "Tensor/Array.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Allocator.h"
#include "Tensor/backend/cpu/Iter.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor {

namespace {

int64_t checked_size(const Shape& shape, const char* op) {
  int64_t n = 1;
  for (int d : shape) {
    if (d < 0) {
      throw std::invalid_argument(std::string("[") + op + "] Negative dimension in shape " +
                                  shape_to_string(shape) + ".");
    }
    n *= d;
  }
  return n;
}

Array::Flags compute_flags(const Shape& shape, const Strides& strides) {
  Array::Flags f;
  int64_t expect = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] == 1) continue;
    if (shape[i] == 0) return f;  // empty arrays count as dense
    if (strides[i] != expect) f.row_contiguous = false;
    expect *= shape[i];
  }
  expect = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (strides[i] != expect) f.col_contiguous = false;
    expect *= shape[i];
  }
  if (f.row_contiguous || f.col_contiguous) {
    f.contiguous = true;
    return f;
  }
  // Dense in some axis order: the non-unit axes sorted by stride form a row-major layout.
  std::vector<std::pair<int64_t, int64_t>> ax;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 1) ax.push_back({strides[i], shape[i]});
  }
  std::sort(ax.begin(), ax.end());
  expect = 1;
  f.contiguous = true;
  for (auto& [st, n] : ax) {
    if (st != expect) f.contiguous = false;
    expect *= n;
  }
  return f;
}

}  // namespace

std::string shape_to_string(const Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

Array::Array() : Array(nullptr, Dtype::Float32, Shape{0}, Dtype::Float32, false) {}

Array::Array(const void* src, Dtype src_dtype, Shape shape, Dtype dtype, bool weak) {
  auto d = std::make_shared<Desc>();
  d->size = checked_size(shape, "array");
  d->dtype = dtype;
  d->strides = cpu::row_strides(shape);
  d->flags = compute_flags(shape, d->strides);
  d->shape = std::move(shape);
  d->buffer = cpu::allocate_buffer(static_cast<size_t>(d->size) * size_of(dtype));
  d->base = d->buffer.get();
  d->weak = weak;
  d->owned = true;
  desc_ = d;
  if (src && d->size > 0) {
    if (src_dtype == dtype) {
      std::memcpy(d->base, src, static_cast<size_t>(d->size) * size_of(dtype));
    } else {
      // Wrap the host data without copying, then convert through the copy kernel.
      auto s = std::make_shared<Desc>(*d);
      s->buffer = std::shared_ptr<void>(const_cast<void*>(src), [](void*) {});
      s->base = s->buffer.get();
      s->owned = false;
      s->dtype = src_dtype;
      Array in = Array(std::shared_ptr<const Desc>(s));
      cpu::copy_into(in, *this);
    }
  }
}

Array::Array(const std::vector<bool>& data, Shape shape) {
  std::vector<uint8_t> bytes(data.begin(), data.end());
  *this = Array(bytes.data(), Dtype::Bool, checked(data.size(), shape), Dtype::Bool, false);
}

Shape Array::checked(size_t count, const Shape& shape) {
  int64_t n = checked_size(shape, "array");
  if (static_cast<size_t>(n) != count) {
    throw std::invalid_argument("[array] Data size " + std::to_string(count) +
                                " does not match shape " + shape_to_string(shape) + ".");
  }
  return shape;
}

Array Array::from_bytes(const void* bytes, size_t nbytes, Shape shape, Dtype dtype) {
  int64_t n = checked_size(shape, "from_bytes");
  if (static_cast<size_t>(n) * size_of(dtype) != nbytes) {
    throw std::invalid_argument("[from_bytes] " + std::to_string(nbytes) +
                                " bytes do not hold an array of shape " + shape_to_string(shape) +
                                " and type " + std::string(dtype_name(dtype)) + ".");
  }
  return Array(bytes, dtype, std::move(shape), dtype, false);
}

Array Array::from_external(std::shared_ptr<const void> owner, const void* data, size_t nbytes,
                           Shape shape, Dtype dtype) {
  int64_t n = checked_size(shape, "from_external");
  if (static_cast<size_t>(n) * size_of(dtype) != nbytes) {
    throw std::invalid_argument("[from_external] " + std::to_string(nbytes) +
                                " bytes do not hold an array of shape " + shape_to_string(shape) +
                                " and type " + std::string(dtype_name(dtype)) + ".");
  }
  if (!owner || (n > 0 && !data) || reinterpret_cast<uintptr_t>(data) % size_of(dtype) != 0) {
    throw std::invalid_argument("[from_external] The memory must be owned and aligned for " +
                                std::string(dtype_name(dtype)) + ".");
  }
  auto d = std::make_shared<Desc>();
  // Aliasing constructor: shares ownership with `owner` but points at the data.
  d->buffer = std::shared_ptr<void>(std::const_pointer_cast<void>(owner), const_cast<void*>(data));
  d->base = const_cast<void*>(data);
  d->size = n;
  d->strides = cpu::row_strides(shape);
  d->flags = compute_flags(shape, d->strides);
  d->shape = std::move(shape);
  d->dtype = dtype;
  return Array(std::shared_ptr<const Desc>(d));
}

struct Array::Deferred {
  Shape shape;
  Dtype dtype;
  std::once_flag once;
  std::function<Array()> make;  // dropped once it has run
  std::optional<Array> value;   // row-contiguous, from make
  std::atomic<bool> done{false};
};

Array Array::deferred(Shape shape, Dtype dtype, std::function<Array()> make) {
  auto d = std::make_shared<Desc>();
  d->size = checked_size(shape, "deferred");
  d->strides = cpu::row_strides(shape);
  d->flags = compute_flags(shape, d->strides);
  d->shape = std::move(shape);
  d->dtype = dtype;
  d->owned = true;
  auto state = std::make_shared<Deferred>();
  state->shape = d->shape;
  state->dtype = dtype;
  state->make = std::move(make);
  d->deferred = state.get();
  // The buffer is the deferred state, so donation and shares_buffer_with count the handles
  // and views of a deferred array like those of any other buffer.
  d->buffer = std::shared_ptr<void>(std::move(state), d->deferred);
  return Array(std::shared_ptr<const Desc>(d));
}

bool Array::pending() const { return desc_->deferred && !desc_->deferred->done.load(); }

void* Array::materialize() const {
  Deferred& d = *desc_->deferred;
  std::call_once(d.once, [&d] {
    Array v = d.make();
    if (v.shape() != d.shape || v.dtype() != d.dtype) {
      throw std::logic_error("[deferred] Made an array of shape " + shape_to_string(v.shape()) +
                             " and type " + std::string(dtype_name(v.dtype())) + " for one of " +
                             shape_to_string(d.shape) + " and " + std::string(dtype_name(d.dtype)) + ".");
    }
    // Kept only when row-contiguous and unshared: the deferred array may be donated, and a
    // write into it must not reach another holder of the maker's result.
    d.value = v.flags().row_contiguous && v.donatable() ? v : copy(v);
    d.make = nullptr;
    d.done.store(true);
  });
  return const_cast<void*>(d.value->raw_data());
}

Array Array::allocate(Shape shape, Dtype dtype) {
  return Array(nullptr, dtype, std::move(shape), dtype, false);
}

Array Array::allocate_zeroed(Shape shape, Dtype dtype) {
  auto d = std::make_shared<Desc>();
  d->size = checked_size(shape, "zeros");
  d->dtype = dtype;
  d->strides = cpu::row_strides(shape);
  d->flags = compute_flags(shape, d->strides);
  d->shape = std::move(shape);
  d->buffer = cpu::allocate_zeroed_buffer(static_cast<size_t>(d->size) * size_of(dtype));
  d->base = d->buffer.get();
  d->owned = true;
  return Array(std::shared_ptr<const Desc>(d));
}

Array Array::strided_view(const Array& base, Shape shape, Strides strides, int64_t offset) {
  auto d = std::make_shared<Desc>(*base.desc_);
  d->size = checked_size(shape, "view");
  d->flags = compute_flags(shape, strides);
  d->shape = std::move(shape);
  d->strides = std::move(strides);
  d->offset = offset;
  d->weak = false;
  return Array(std::shared_ptr<const Desc>(d));
}

Array Array::strided_view(const Array& base, Shape shape, Strides strides, int64_t offset,
                          Dtype dtype) {
  auto d = std::make_shared<Desc>(*base.desc_);
  d->size = checked_size(shape, "view");
  d->flags = compute_flags(shape, strides);
  d->shape = std::move(shape);
  d->strides = std::move(strides);
  d->offset = offset;
  d->dtype = dtype;
  d->weak = false;
  return Array(std::shared_ptr<const Desc>(d));
}

int Array::shape(int axis) const {
  int nd = ndim();
  int a = axis < 0 ? axis + nd : axis;
  if (a < 0 || a >= nd) {
    throw std::invalid_argument("[shape] Axis " + std::to_string(axis) +
                                " is out of bounds for array with " + std::to_string(nd) +
                                " dimensions.");
  }
  return desc_->shape[a];
}

// Sufficient test that no two indices reach one element: with the axes sorted by |stride|, each
// stride steps over everything the smaller axes can reach. Layouts it refuses are only copied.
bool Array::distinct_elements() const {
  std::vector<std::pair<int64_t, int64_t>> ax;
  for (size_t i = 0; i < desc_->shape.size(); ++i) {
    if (desc_->shape[i] == 0) return true;
    if (desc_->shape[i] != 1) ax.push_back({std::abs(desc_->strides[i]), desc_->shape[i]});
  }
  std::sort(ax.begin(), ax.end());
  int64_t reach = 0;  // largest offset the smaller axes span
  for (auto& [st, n] : ax) {
    if (st <= reach) return false;
    reach += st * (n - 1);
  }
  return true;
}

void Array::check_item_type(size_t bytes) const {
  if (bytes != itemsize()) {
    throw std::invalid_argument("[data] Element size " + std::to_string(bytes) +
                                " does not match array type " +
                                std::string(dtype_name(dtype())) + ".");
  }
}

void Array::copy_out(void* out, Dtype out_dtype) const {
  if (size() == 0) return;
  auto d = std::make_shared<Desc>();
  d->shape = shape();
  d->strides = cpu::row_strides(d->shape);
  d->flags = compute_flags(d->shape, d->strides);
  d->size = size();
  d->dtype = out_dtype;
  d->buffer = std::shared_ptr<void>(out, [](void*) {});
  d->base = out;
  Array dst = Array(std::shared_ptr<const Desc>(d));
  cpu::copy_into(*this, dst);
}

void Array::item_into(void* out, Dtype out_dtype) const {
  if (size() != 1) {
    throw std::invalid_argument("[item] Only an array of size 1 has an item, not shape " +
                                shape_to_string(shape()) + ".");
  }
  copy_out(out, out_dtype);
}

Array Array::astype(Dtype dtype) const { return tensor::astype(*this, dtype); }
Array Array::reshape(Shape shape) const { return tensor::reshape(*this, std::move(shape)); }
Array Array::transpose() const { return tensor::transpose(*this); }
Array Array::view(Dtype dtype) const { return tensor::view(*this, dtype); }
Array Array::flatten() const { return tensor::flatten(*this); }

}  // namespace tensor
