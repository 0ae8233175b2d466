#pragma once

// Array creation.

#include "Tensor/Array.h"

namespace tensor {

Array zeros(const Shape& shape, Dtype dtype = Dtype::Float32);
Array ones(const Shape& shape, Dtype dtype = Dtype::Float32);
/// Every element `value` (broadcast into shape); the dtype is value's unless given.
Array full(const Shape& shape, const Array& value);
Array full(const Shape& shape, const Array& value, Dtype dtype);
/// Same shape and dtype as `a`.
Array zeros_like(const Array& a);
Array ones_like(const Array& a);
Array full_like(const Array& a, const Array& value);

/// ceil((stop - start) / step) values start + i*step (length clamped at 0). Throws for step 0,
/// non-finite bounds and bool. The int overloads give int32.
Array arange(double start, double stop, double step, Dtype dtype = Dtype::Float32);
Array arange(double start, double stop, Dtype dtype);
Array arange(double stop, Dtype dtype);
Array arange(int start, int stop, int step = 1);
Array arange(int stop);

/// `num` evenly spaced values from start to stop inclusive: (1 - t)·start + t·stop with
/// t = i/(num - 1) in float32 (float64 for a float64 dtype), then cast.
Array linspace(double start, double stop, int num = 50, Dtype dtype = Dtype::Float32);

/// n×m with ones on diagonal k (m = n when negative).
Array eye(int n, int m = -1, int k = 0, Dtype dtype = Dtype::Float32);
Array identity(int n, Dtype dtype = Dtype::Float32);

}  // namespace tensor
