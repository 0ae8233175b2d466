#pragma once

// DESIGN
//
// Tensor is an eager, CPU-only array library with MLX's semantics (inference only: no gradients,
// no graphs). Every op runs when it is called.
//
// - `Array` is a cheap handle to a shared, immutable descriptor: a shared buffer, shape, strides
//   in elements, an element offset, the dtype and cached contiguity flags. Views (reshape of a
//   contiguous array, transpose, slicing, broadcast_to, as_strided, expand_dims, ...) share the
//   buffer; ops never write into an input. Kernels write only into arrays they allocated. The
//   one exception is donation: slice_update given an rvalue, and Array::set, write into the
//   array's own buffer when no other handle or view shares it (see donatable()), so a cache
//   updated a row at a time is not copied whole on every update.
// - Public op declarations live in headers by family, independent of any backend:
//     Tensor/OpsCreation.h     zeros, ones, full, arange, linspace, eye
//     Tensor/OpsShape.h        astype, view, reshape, transpose, slicing, split, concatenate, pad ...
//     Tensor/OpsIndexing.h     take, take_along_axis, put_along_axis, scatter_add, slice_update, where
//     Tensor/OpsElementwise.h  unary and binary math, comparisons, logic, operators
//     Tensor/OpsReduce.h       reductions, softmax, logsumexp, cumsum, sort, partition, topk
//     Tensor/Random.h          keyed random generators and the global generator
//     Tensor/Runtime.h         eval, compile, memory counters, device
//     Tensor/Tensor.h          umbrella include of all of the above
//   Op sources (Tensor/Ops*.cpp) check arguments, work out the output shape and dtype, allocate
//   the output and call a kernel. An argument error throws std::invalid_argument whose message
//   begins with the op name in brackets: "[reshape] Cannot reshape array of size 6 into shape (4,2).".
// - Kernels live in Tensor/backend/cpu/<family>.cpp and only compute. Each has a flat loop for
//   row-contiguous data and a general strided loop (backend/cpu/Iter.h, `StridedLoop<N>`, which
//   merges contiguous axes so the inner run is long). Dtypes map to C++ types in one place:
//   `dispatch_all_types` / `dispatch_float_types` / ... and `convert<To>(from)` in
//   Tensor/DtypeDispatch.h. Halves are computed in `compute_type_t<T>` (float) and rounded back.
//   Element functors are defined once in backend/cpu/ElementOps.h; large loops split over a small
//   pool with `parallel_for` (backend/cpu/Parallel.h). Kernels allocate nothing but their output:
//   `Array::allocate(shape, dtype)` gives an uninitialised row-contiguous array; a kernel may
//   write through `data<T>()` only into arrays it allocated.
// - Kernel seam: backend/cpu/Kernels.h keeps tables of function pointers keyed by op and input
//   dtype for the unary, binary and reduction families (`set_unary_kernel`, `set_binary_kernel`,
//   `set_reduce_kernel`); the op asks the table, so a faster kernel for one op and one element
//   type is installed there without touching any caller. A null entry means "unsupported" and the
//   op reports it. Other families add their own seam in the same style (e.g. `matmul<T>`).
// - Scalars made from C++ values are "weak" (see Array(T)): combined with an array they are
//   first cast to the array's dtype (an integer scalar with a bool array to int32, a float
//   scalar with an integer array to float32), and only then does the op promote, in every op:
//   `x_f16 * 0.5` stays float16, `uint8 + 300` wraps to `uint8 + 44`, and `uint8 / 300`, which
//   computes in float32, divides by 44. `detail::result_type(a, b)` and `detail::settle_weak`
//   (Tensor/OpsCommon.h, an internal header) implement the rule for the op sources.
//
// Other families: Tensor/Linalg.h (matmul, addmm), Tensor/FFT.h, Tensor/Conv.h,
// Tensor/Quantized.h, Tensor/Fast.h (layer/RMS norm, rope, scaled dot-product attention), with
// kernels in backend/cpu/{matmul, gemms/*, fft, conv, quantized, fast}.cpp; Tensor/NN/* (modules)
// and Tensor/Safetensors.h sit on top of the ops and add no kernels. Tests go into
// Tensor/tests/<Area>_test.cpp, one file per area; tests/Fixtures.h reads numpy/torch cases from
// tests/data/ops_cases.json (regenerate with /usr/bin/python3 tests/data/gen_ops.py). To add a
// header to the umbrella, add one include line to Tensor/Tensor.h.
//
// Rules the models rely on beyond MLX's documented behaviour:
// - as_strided views a's row-major elements (a is made contiguous first, so its own strides never
//   leak in), with strides and offset in elements; any layout whose every element falls inside
//   them is allowed, overlapping windows included, and nothing is copied.
// - scatter_add and scatter_add_axis accumulate every update of a repeated index (none is lost);
//   put_along_axis keeps the last in row-major order.
// - gather_mm without index arrays is the batched matmul of its operands; with them, out[i] is
//   a_flat[lhs[i]] @ b_flat[rhs[i]], the indices broadcast together.
// - Grouped transposed convolution, weight [Cout, K, Cin/G]: group g reads input channels
//   g·Cin/G .. (g+1)·Cin/G − 1 and writes output channels g·Cout/G .. (g+1)·Cout/G − 1 through
//   the weight rows of those output channels.

#include <complex>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Tensor/Dtype.h"
#include "Tensor/Forward.h"
#include "Tensor/Half.h"

namespace tensor {

using Shape = std::vector<int>;
using Strides = std::vector<int64_t>;
using complex64_t = std::complex<float>;

/// The dtype that holds a C++ element type exactly (double -> float64, int -> int32).
template <typename T>
constexpr Dtype dtype_of() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return Dtype::Bool;
  else if constexpr (std::is_same_v<U, float16_t>) return Dtype::Float16;
  else if constexpr (std::is_same_v<U, bfloat16_t>) return Dtype::BFloat16;
  else if constexpr (std::is_same_v<U, float>) return Dtype::Float32;
  else if constexpr (std::is_same_v<U, double>) return Dtype::Float64;
  else if constexpr (std::is_same_v<U, complex64_t>) return Dtype::Complex64;
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    if constexpr (sizeof(U) == 1) return Dtype::Int8;
    else if constexpr (sizeof(U) == 2) return Dtype::Int16;
    else if constexpr (sizeof(U) == 4) return Dtype::Int32;
    else return Dtype::Int64;
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (sizeof(U) == 1) return Dtype::UInt8;
    else if constexpr (sizeof(U) == 2) return Dtype::UInt16;
    else if constexpr (sizeof(U) == 4) return Dtype::UInt32;
    else return Dtype::UInt64;
  } else {
    static_assert(sizeof(U) == 0, "no dtype for this C++ type");
  }
}

template <typename T>
inline constexpr bool is_element_type_v =
    std::is_arithmetic_v<T> || is_half_v<T> || std::is_same_v<T, complex64_t>;

/// Python-style slice start:stop:step. A missing bound means "from the start"/"to the end" in
/// the direction of the step. Bounds are resolved against the axis size and clamped, so an
/// out-of-range slice shrinks instead of failing.
struct Slice {
  std::optional<int64_t> start;
  std::optional<int64_t> stop;
  int64_t step = 1;

  Slice() = default;
  explicit Slice(std::optional<int64_t> start_, std::optional<int64_t> stop_ = std::nullopt,
                 int64_t step_ = 1)
      : start(start_), stop(stop_), step(step_) {}
};

struct Ellipsis {};
struct NewAxis {};
inline constexpr Ellipsis ellipsis{};
inline constexpr NewAxis new_axis{};

struct Index;

class Array {
 public:
  struct Flags {
    bool row_contiguous = true;  // dense, row-major order
    bool col_contiguous = true;  // dense, column-major order
    bool contiguous = true;      // dense in some axis order
  };

  /// An empty float32 array of shape (0).
  Array();

  /// A scalar from a C++ value: bool -> bool, int -> int32, int64_t -> int64, float and double
  /// -> float32, other types as dtype_of. Such a scalar is "weak": combined with an array it
  /// takes the array's dtype (an int scalar with a bool array gives int32, a float scalar with
  /// an integer array gives float32).
  template <typename T, typename = std::enable_if_t<is_element_type_v<T>>>
  Array(T value) : Array(&value, dtype_of<T>(), {}, scalar_dtype<T>(), /*weak=*/true) {}
  /// A scalar converted to `dtype`.
  template <typename T, typename = std::enable_if_t<is_element_type_v<T>>>
  Array(T value, Dtype dtype) : Array(&value, dtype_of<T>(), {}, dtype, false) {}

  /// Arrays from host data, copied. The dtype is dtype_of<T> unless given.
  template <typename T, typename = std::enable_if_t<is_element_type_v<T>>>
  Array(std::initializer_list<T> data)
      : Array(data.begin(), dtype_of<T>(), Shape{static_cast<int>(data.size())}, dtype_of<T>(),
              false) {}
  template <typename T, typename = std::enable_if_t<is_element_type_v<T>>>
  Array(std::initializer_list<T> data, Shape shape)
      : Array(data.begin(), dtype_of<T>(), checked(data.size(), shape), dtype_of<T>(), false) {}
  template <typename T, typename = std::enable_if_t<is_element_type_v<T>>>
  Array(std::initializer_list<T> data, Shape shape, Dtype dtype)
      : Array(data.begin(), dtype_of<T>(), checked(data.size(), shape), dtype, false) {}
  template <typename T, typename = std::enable_if_t<is_element_type_v<T>>>
  explicit Array(const std::vector<T>& data)
      : Array(data.data(), dtype_of<T>(), Shape{static_cast<int>(data.size())}, dtype_of<T>(),
              false) {}
  template <typename T>
  Array(const std::vector<T>& data, Shape shape)
      : Array(data.data(), dtype_of<T>(), checked(data.size(), shape), dtype_of<T>(), false) {}
  template <typename T>
  Array(const std::vector<T>& data, Shape shape, Dtype dtype)
      : Array(data.data(), dtype_of<T>(), checked(data.size(), shape), dtype, false) {}
  Array(const std::vector<bool>& data, Shape shape);
  /// `shape`'s element count of T read from `data`.
  template <typename T>
  Array(const T* data, Shape shape)
      : Array(static_cast<const void*>(data), dtype_of<T>(), std::move(shape), dtype_of<T>(),
              false) {}

  /// Reinterprets `nbytes` raw bytes (host byte order) as elements of `dtype`. Throws unless
  /// nbytes equals the element count times the item size.
  static Array from_bytes(const void* bytes, size_t nbytes, Shape shape, Dtype dtype);
  /// A new row-contiguous array whose elements are not initialised (for kernels).
  static Array allocate(Shape shape, Dtype dtype);
  /// The same with every byte zero. Large ones come as fresh pages that the system zeroes when
  /// they are first touched, so untouched parts cost neither time nor memory.
  static Array allocate_zeroed(Shape shape, Dtype dtype);
  /// An array over memory it does not own (a mapped file): `owner` keeps `data` alive for as
  /// long as the array or a view of it exists. `data` must be aligned for `dtype` and must not
  /// change while the array lives; nothing ever writes through it.
  static Array from_external(std::shared_ptr<const void> owner, const void* data, size_t nbytes,
                             Shape shape, Dtype dtype);
  /// An array whose elements `make` computes when they are first read (through data(),
  /// raw_data() or any op that reads them, views included); shape and dtype are known at once.
  /// A handle replaced before any read never runs `make`, so a layer's initial values cost
  /// nothing when a checkpoint replaces them. `make` must return an array of this shape and
  /// dtype; it runs at most once (again only if it threw).
  static Array deferred(Shape shape, Dtype dtype, std::function<Array()> make);
  /// True while the elements of a deferred array (or of a view of one) are not computed yet.
  bool pending() const;
  /// A view of `base`'s buffer with the given layout, no checks (for ops; see as_strided).
  static Array strided_view(const Array& base, Shape shape, Strides strides, int64_t offset);
  /// The same, reading the buffer as `dtype` (offset and strides in elements of `dtype`).
  static Array strided_view(const Array& base, Shape shape, Strides strides, int64_t offset,
                            Dtype dtype);

  Dtype dtype() const { return desc_->dtype; }
  const Shape& shape() const { return desc_->shape; }
  /// Size of one axis; a negative axis counts from the end.
  int shape(int axis) const;
  const Strides& strides() const { return desc_->strides; }
  int ndim() const { return static_cast<int>(desc_->shape.size()); }
  int64_t size() const { return desc_->size; }
  size_t itemsize() const { return size_of(desc_->dtype); }
  size_t nbytes() const { return static_cast<size_t>(desc_->size) * itemsize(); }
  /// Offset of the first element in the buffer, in elements.
  int64_t offset() const { return desc_->offset; }
  const Flags& flags() const { return desc_->flags; }
  /// True for a scalar made from a C++ value (see the scalar constructor).
  bool weak() const { return desc_->weak; }
  /// True when both handles refer to the same buffer (a view and its base).
  bool shares_buffer_with(const Array& other) const { return desc_->buffer == other.desc_->buffer; }
  /// True when this handle is the only one on its buffer (no copy of the handle, no view), the
  /// buffer was allocated here (not external memory), the array is not a weak scalar, and its
  /// layout gives every index an element of its own (a broadcast or an overlapping as_strided
  /// view would spread one write over several indices): an op may then write into it without
  /// anyone seeing the change.
  bool donatable() const {
    return desc_.use_count() == 1 && desc_->buffer.use_count() == 1 && desc_->owned &&
           !desc_->weak && (desc_->flags.contiguous || distinct_elements());
  }

  /// Pointer to the first element. Throws if sizeof(T) differs from the item size.
  template <typename T>
  T* data() {
    check_item_type(sizeof(T));
    return reinterpret_cast<T*>(base()) + desc_->offset;
  }
  template <typename T>
  const T* data() const {
    check_item_type(sizeof(T));
    return reinterpret_cast<const T*>(base()) + desc_->offset;
  }
  void* raw_data() { return static_cast<char*>(base()) + desc_->offset * itemsize(); }
  const void* raw_data() const {
    return static_cast<const char*>(base()) + desc_->offset * itemsize();
  }

  /// The single element converted to T. Throws unless size() == 1.
  template <typename T>
  T item() const {
    T out;
    item_into(&out, dtype_of<T>());
    return out;
  }
  /// All elements in row-major order, converted to T.
  template <typename T>
  std::vector<T> to_vector() const {
    if constexpr (std::is_same_v<T, bool>) {
      std::vector<uint8_t> bytes(static_cast<size_t>(size()));
      copy_out(bytes.data(), Dtype::Bool);
      return std::vector<bool>(bytes.begin(), bytes.end());
    } else {
      std::vector<T> out(static_cast<size_t>(size()));
      copy_out(out.data(), dtype_of<T>());
      return out;
    }
  }

  // Shorthands for the free functions of the same names.
  Array astype(Dtype dtype) const;
  Array reshape(Shape shape) const;
  Array transpose() const;
  Array view(Dtype dtype) const;
  Array flatten() const;

  /// Numpy-style indexing: integers (negative count from the end), Slice, ellipsis, new_axis and
  /// integer arrays (a gather, numpy's advanced-indexing rules).
  Array operator[](std::initializer_list<Index> indices) const;
  Array operator[](const Index& index) const;
  /// Writes `value` (cast to this dtype, broadcast) into the indexed region and rebinds this
  /// handle to the result; other handles keep the old contents. The write goes into this
  /// array's own buffer when it is donatable() and `value` does not share it, else into a copy.
  void set(std::initializer_list<Index> indices, const Array& value);

  /// Copies the elements out in row-major order as `out_dtype`, converting.
  void copy_out(void* out, Dtype out_dtype) const;

 private:
  struct Deferred;
  struct Desc {
    std::shared_ptr<void> buffer;  // owns the allocation; see Runtime.h for the counters
    void* base = nullptr;
    Shape shape;
    Strides strides;
    int64_t offset = 0;
    int64_t size = 0;
    Dtype dtype = Dtype::Float32;
    Flags flags;
    bool weak = false;
    bool owned = false;  // allocated by allocate_buffer, so ours to write
    Deferred* deferred = nullptr;  // set for deferred arrays and their views; `buffer` owns it
  };

  Array(const void* src, Dtype src_dtype, Shape shape, Dtype dtype, bool weak);
  explicit Array(std::shared_ptr<const Desc> d) : desc_(std::move(d)) {}

  template <typename T>
  static constexpr Dtype scalar_dtype() {
    if constexpr (std::is_same_v<T, double>) return Dtype::Float32;
    else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) return Dtype::Int64;
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
      return Dtype::Int32;
    else return dtype_of<T>();
  }
  void* base() const { return desc_->deferred ? materialize() : desc_->base; }
  void* materialize() const;
  static Shape checked(size_t count, const Shape& shape);
  bool distinct_elements() const;
  void check_item_type(size_t bytes) const;
  void item_into(void* out, Dtype out_dtype) const;

  std::shared_ptr<const Desc> desc_;
};

struct Index {
  std::variant<int64_t, Slice, Ellipsis, NewAxis, Array> value;

  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  Index(I i) : value(static_cast<int64_t>(i)) {}
  Index(Slice s) : value(std::move(s)) {}
  Index(Ellipsis e) : value(e) {}
  Index(NewAxis n) : value(n) {}
  Index(Array a) : value(std::move(a)) {}
};

/// "(2,3)"-style text of a shape, as used in error messages.
std::string shape_to_string(const Shape& shape);

}  // namespace tensor
