#include "Tensor/FFT.h"

#include <string>

#include "Tensor/OpsCommon.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/fft.h"

namespace tensor::fft {

namespace {

// `a` with `axis` moved last, truncated or zero-padded there to `n`, row-contiguous.
Array prepare(const Array& a, int axis, int n, Dtype dtype) {
  Array x = moveaxis(astype(a, dtype), axis, -1);
  const int m = x.shape(-1);
  if (m > n) {
    Shape start(x.ndim(), 0), stop = x.shape();
    stop.back() = n;
    x = slice(x, start, stop);
  } else if (m < n) {
    x = pad(x, {x.ndim() - 1}, {0}, {n - m});
  }
  return contiguous(x);
}

int check(const Array& a, std::optional<int> n, int axis, const char* op, int default_n) {
  if (a.ndim() == 0) {
    detail::fail(op, "Input must have at least 1 dimension but got a scalar.");
  }
  detail::normalize_axis(axis, a.ndim(), op);
  const int len = n.value_or(default_n);
  if (len <= 0) detail::fail("fftn", "Invalid FFT output size requested " + std::to_string(len) + ".");
  return len;
}

Array complex_transform(const Array& a, std::optional<int> n, int axis, bool inverse) {
  const char* op = inverse ? "ifft" : "fft";
  const int ax = detail::normalize_axis(axis, std::max(a.ndim(), 1), op);
  const int len = check(a, n, axis, op, a.ndim() ? a.shape(ax) : 1);
  Array x = prepare(a, ax, len, Dtype::Complex64);
  Array out = Array::allocate(x.shape(), Dtype::Complex64);
  cpu::fft_rows(x, out, inverse, inverse ? 1.0f / static_cast<float>(len) : 1.0f);
  return moveaxis(out, -1, ax);
}

}  // namespace

Array fft(const Array& a, std::optional<int> n, int axis) {
  return complex_transform(a, n, axis, false);
}

Array ifft(const Array& a, std::optional<int> n, int axis) {
  return complex_transform(a, n, axis, true);
}

Array rfft(const Array& a, std::optional<int> n, int axis) {
  if (is_complex(a.dtype())) detail::fail("rfft", "Input must be real but got complex64.");
  const int ax = detail::normalize_axis(axis, std::max(a.ndim(), 1), "rfft");
  const int len = check(a, n, axis, "rfft", a.ndim() ? a.shape(ax) : 1);
  Array x = prepare(a, ax, len, Dtype::Float32);
  Shape oshape = x.shape();
  oshape.back() = len / 2 + 1;
  Array out = Array::allocate(oshape, Dtype::Complex64);
  cpu::rfft_rows(x, out);
  return moveaxis(out, -1, ax);
}

Array irfft(const Array& a, std::optional<int> n, int axis) {
  const int ax = detail::normalize_axis(axis, std::max(a.ndim(), 1), "irfft");
  const int len = check(a, n, axis, "irfft", a.ndim() ? 2 * (a.shape(ax) - 1) : 0);
  Array x = prepare(a, ax, len / 2 + 1, Dtype::Complex64);
  Shape oshape = x.shape();
  oshape.back() = len;
  Array out = Array::allocate(oshape, Dtype::Float32);
  cpu::irfft_rows(x, out, 1.0f / static_cast<float>(len));
  return moveaxis(out, -1, ax);
}

}  // namespace tensor::fft
