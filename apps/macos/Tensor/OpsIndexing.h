#pragma once

// Gathers, scatters and selection. Index arrays must be integers. A negative index wraps once
// (i + n); an index still outside [0, n) throws std::invalid_argument instead of reading or
// writing outside the array.

#include "Tensor/Array.h"

namespace tensor {

/// Output shape a.shape[:axis] + indices.shape + a.shape[axis+1:]; without an axis `a` is
/// flattened first.
Array take(const Array& a, const Array& indices, int axis);
Array take(const Array& a, const Array& indices);
Array take(const Array& a, int index, int axis);

/// indices.ndim must equal a.ndim; both are broadcast on every axis except `axis`.
Array take_along_axis(const Array& a, const Array& indices, int axis);
/// A copy of `a` with values (cast to a's dtype, broadcast to the indices' shape) written at the
/// indices along `axis`. When an index repeats, the last write in row-major order wins.
Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis);
/// Like put_along_axis, but adds; repeated indices accumulate.
Array scatter_add_axis(const Array& a, const Array& indices, const Array& values, int axis);
/// out = a; out[..., indices[i], ...] += updates[..., i, ...] along `axis`, for a 1-D `indices`
/// and `updates` whose shape is a's with indices.size() along axis (broadcastable to that).
Array scatter_add(const Array& a, const Array& indices, const Array& updates, int axis);

/// A copy of `a` with the region start:stop:strides (slice rules) replaced by `update`, cast to
/// a's dtype and broadcast to the region's shape.
Array slice_update(const Array& a, const Array& update, const Shape& start, const Shape& stop);
Array slice_update(const Array& a, const Array& update, const Shape& start, const Shape& stop,
                   const Shape& strides);
/// The same for an array the caller gives up (`c = slice_update(std::move(c), ...)`): when `a` is
/// donatable() and `update` does not share its buffer, the region is written in place and the
/// result holds a's buffer; otherwise `a` is copied as above.
Array slice_update(Array&& a, const Array& update, const Shape& start, const Shape& stop);
Array slice_update(Array&& a, const Array& update, const Shape& start, const Shape& stop,
                   const Shape& strides);

/// Picks x where cond (cast to bool) is true, else y; x and y are promoted, all three broadcast.
Array where(const Array& cond, const Array& x, const Array& y);

}  // namespace tensor
