#include "Tensor/OpsCreation.h"

#include <cmath>
#include <cstring>

#include "Tensor/DtypeDispatch.h"
#include "Tensor/OpsCommon.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsShape.h"

namespace tensor {

using detail::fail;

Array zeros(const Shape& shape, Dtype dtype) {
  return Array::allocate_zeroed(shape, dtype);  // all-zero bits are zero in every dtype
}

Array ones(const Shape& shape, Dtype dtype) { return full(shape, Array(1, dtype)); }

Array full(const Shape& shape, const Array& value) {
  try {
    return copy(broadcast_to(value, shape));
  } catch (const std::invalid_argument&) {
    fail("full", "Cannot broadcast a value of shape " + shape_to_string(value.shape()) +
                     " into shape " + shape_to_string(shape) + ".");
  }
}

Array full(const Shape& shape, const Array& value, Dtype dtype) {
  return full(shape, astype(value, dtype));
}

Array zeros_like(const Array& a) { return zeros(a.shape(), a.dtype()); }
Array ones_like(const Array& a) { return ones(a.shape(), a.dtype()); }
Array full_like(const Array& a, const Array& value) { return full(a.shape(), value, a.dtype()); }

Array arange(double start, double stop, double step, Dtype dtype) {
  if (dtype == Dtype::Bool) fail("arange", "Cannot make an arange of type bool.");
  if (!std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step)) {
    fail("arange", "Cannot compute length: start, stop and step must be finite.");
  }
  if (step == 0) fail("arange", "Cannot compute length with a step of zero.");
  double len = std::ceil((stop - start) / step);
  if (len > 2147483647.0) fail("arange", "Maximum size exceeded.");
  int n = len > 0 ? static_cast<int>(len) : 0;
  Array out = Array::allocate({n}, dtype);
  dispatch_all_types(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = out.data<T>();
    for (int i = 0; i < n; ++i) p[i] = convert<T>(start + i * step);
  });
  return out;
}

Array arange(double start, double stop, Dtype dtype) { return arange(start, stop, 1.0, dtype); }
Array arange(double stop, Dtype dtype) { return arange(0.0, stop, 1.0, dtype); }
Array arange(int start, int stop, int step) {
  return arange(static_cast<double>(start), static_cast<double>(stop), static_cast<double>(step),
                Dtype::Int32);
}
Array arange(int stop) { return arange(0, stop, 1); }

Array linspace(double start, double stop, int num, Dtype dtype) {
  if (num < 0) fail("linspace", "The number of samples, " + std::to_string(num) + ", must be non-negative.");
  if (num == 1) return full({1}, Array(start, dtype));
  Dtype t = dtype == Dtype::Float64 ? Dtype::Float64 : Dtype::Float32;
  Array frac = divide(arange(0.0, static_cast<double>(num), 1.0, t), Array(num - 1, t));
  Array v = add(multiply(subtract(Array(1, t), frac), Array(start, t)),
                multiply(frac, Array(stop, t)));
  return astype(v, dtype);
}

Array eye(int n, int m, int k, Dtype dtype) {
  if (m < 0) m = n;
  if (n < 0) fail("eye", "The number of rows must be non-negative.");
  Array rows = reshape(arange(0, n), {n, 1});
  Array cols = reshape(arange(0, m), {1, m});
  return astype(equal(subtract(cols, rows), Array(k)), dtype);
}

Array identity(int n, Dtype dtype) { return eye(n, n, 0, dtype); }

}  // namespace tensor
