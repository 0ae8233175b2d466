#pragma once

// Type conversion, layout and shape operations. Unless a comment says it copies, the result is a
// view sharing the input's buffer.

#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace tensor {

/// Converts to `dtype` (a copy). Float -> integer truncates toward zero; float -> bool is x != 0;
/// to float16/bfloat16 rounds to nearest even (float16 overflows to inf).
Array astype(const Array& a, Dtype dtype);
/// Reinterprets the bytes as `dtype`. The last axis is rescaled by the size ratio, so it must
/// divide evenly; a 0-d array needs equal sizes. Copies first if the array is not row-contiguous.
Array view(const Array& a, Dtype dtype);
/// `a` itself when row-contiguous, else a row-contiguous copy.
Array contiguous(const Array& a);
/// Always a new row-contiguous buffer.
Array copy(const Array& a);

/// One axis may be -1 (inferred). A view when the layout allows, else a copy.
Array reshape(const Array& a, Shape shape);
/// Merges axes start..end (inclusive, negative from the end) into one.
Array flatten(const Array& a, int start_axis = 0, int end_axis = -1);
/// Splits `axis` into `shape` (one entry may be -1).
Array unflatten(const Array& a, int axis, Shape shape);
/// Removes every size-1 axis, or the given ones (each must have size 1).
Array squeeze(const Array& a);
Array squeeze(const Array& a, int axis);
Array squeeze(const Array& a, const std::vector<int>& axes);
/// Inserts size-1 axes; positions refer to the result (negative from its end).
Array expand_dims(const Array& a, int axis);
Array expand_dims(const Array& a, const std::vector<int>& axes);
/// Reverses the axes, or permutes them: result axis i is input axis axes[i].
Array transpose(const Array& a);
Array transpose(const Array& a, const std::vector<int>& axes);
Array swapaxes(const Array& a, int axis1, int axis2);
Array moveaxis(const Array& a, int source, int destination);

/// Numpy broadcasting of two shapes; throws when they are incompatible.
Shape broadcast_shapes(const Shape& a, const Shape& b);
/// A stride-0 view expanding size-1 (or missing leading) axes to `shape`.
Array broadcast_to(const Array& a, const Shape& shape);
std::vector<Array> broadcast_arrays(const std::vector<Array>& arrays);

/// Python slicing per axis: start/stop are normalised (negative + n) and clamped, steps may be
/// negative. Axes beyond the given vectors are kept whole.
Array slice(const Array& a, const Shape& start, const Shape& stop);
Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& strides);
/// Slices along the listed axes with Slice values.
Array slice(const Array& a, const std::vector<Slice>& slices);
/// A view with arbitrary shape and element strides over `a`'s row-major elements (a is made
/// contiguous first). Throws if an element would fall outside them.
Array as_strided(const Array& a, Shape shape, Strides strides, int64_t offset = 0);

/// `num_splits` equal parts (exact division required), or cuts at the given indices.
std::vector<Array> split(const Array& a, int num_splits, int axis = 0);
std::vector<Array> split(const Array& a, const Shape& indices, int axis = 0);
/// Copies. All inputs are promoted to their common dtype.
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
Array stack(const std::vector<Array>& arrays, int axis = 0);

/// Edge repeats the border element; Reflect mirrors about it without repeating it (numpy's
/// "reflect": [1, 2, 3] padded by 2 is [3, 2, 1, 2, 3, 2, 1]). A Reflect width of the axis
/// length or more reflects the padded signal again, as numpy does ([1, 2, 3] padded by (5, 0)
/// is [2, 1, 2, 3, 2, 1, 2, 3]), and a one-element axis is repeated; an empty axis is refused.
enum class PadMode { Constant, Edge, Reflect };
/// Pads with (low, high) widths per axis (or one pair for every axis, or one width); widths
/// must be non-negative. The constant is cast to a's dtype.
Array pad(const Array& a, const std::vector<std::pair<int, int>>& widths,
          const Array& value = Array(0), PadMode mode = PadMode::Constant);
Array pad(const Array& a, int width, const Array& value = Array(0),
          PadMode mode = PadMode::Constant);
/// Pads only `axes` by low[i]/high[i].
Array pad(const Array& a, const std::vector<int>& axes, const Shape& low, const Shape& high,
          const Array& value = Array(0), PadMode mode = PadMode::Constant);

/// Repeats each element `repeats` times along `axis` (the flattened array without an axis).
Array repeat(const Array& a, int repeats, int axis);
Array repeat(const Array& a, int repeats);
/// Tiles the array `reps[i]` times along each axis (numpy rules for unequal lengths).
Array tile(const Array& a, const std::vector<int>& reps);
/// Cyclic shift; without an axis the flattened array is rolled and reshaped back.
Array roll(const Array& a, int shift);
Array roll(const Array& a, int shift, int axis);
Array roll(const Array& a, const Shape& shifts, const std::vector<int>& axes);
/// Keeps the elements on and below (tril) or above (triu) diagonal k of the last two axes.
Array tril(const Array& a, int k = 0);
Array triu(const Array& a, int k = 0);

}  // namespace tensor
