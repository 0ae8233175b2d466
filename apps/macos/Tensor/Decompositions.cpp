#include <cmath>
#include <string>

#include "Tensor/Linalg.h"
#include "Tensor/OpsCommon.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/linalg.h"

namespace tensor {

Array hadamard_transform(const Array& x, std::optional<float> scale) {
  const char* op = "hadamard_transform";
  if (x.ndim() < 1) detail::fail(op, "The input must have at least 1 dimension.");
  const int64_t n = x.shape(-1);
  if (n <= 0 || (n & (n - 1)) != 0) {
    detail::fail(op, "The last dimension must be a power of two but got " + std::to_string(n) + ".");
  }
  if (x.dtype() == Dtype::Complex64) detail::fail(op, "Complex inputs are not supported.");
  const Dtype out = is_floating(x.dtype()) ? x.dtype() : Dtype::Float32;
  // A fresh float32 copy that the kernel transforms in place.
  Array a = copy(astype(x, Dtype::Float32));
  a = contiguous(a);
  cpu::hadamard_rows(a.data<float>(), a.size() / n, n,
                     scale.value_or(1.0f / std::sqrt(static_cast<float>(n))));
  return astype(a, out);
}

namespace linalg {

Array norm(const Array& x, const std::vector<int>& axes, bool keepdims) {
  Array a = x.dtype() == Dtype::Complex64
                ? abs(x)
                : abs(astype(x, is_floating(x.dtype()) ? x.dtype() : Dtype::Float32));
  Array sq = square(a);
  return sqrt(axes.empty() ? sum(sq, keepdims) : sum(sq, axes, keepdims));
}

std::pair<Array, Array> qr(const Array& a) {
  const char* op = "qr";
  if (a.ndim() < 2) {
    detail::fail(op, "Arrays must have >= 2 dimensions. Received array with " +
                         std::to_string(a.ndim()) + " dimensions.");
  }
  if (a.dtype() != Dtype::Float32) {
    detail::fail(op, "Arrays must be type float32. Received array with type " +
                         std::string(dtype_name(a.dtype())) + ".");
  }
  const int M = a.shape(-2), N = a.shape(-1), K = std::min(M, N);
  Array ac = contiguous(a);
  Shape qs = a.shape(), rs = a.shape();
  qs.back() = K;
  rs[rs.size() - 2] = K;
  Array q = Array::allocate(qs, Dtype::Float32), r = Array::allocate(rs, Dtype::Float32);
  const int64_t batch = a.size() / std::max<int64_t>(int64_t{M} * N, 1);
  for (int64_t i = 0; i < batch && M * N > 0; ++i) {
    cpu::householder_qr(ac.data<float>() + i * M * N, M, N, q.data<float>() + i * M * K,
                        r.data<float>() + i * K * N);
  }
  return {q, r};
}

}  // namespace linalg

}  // namespace tensor
