#include "Tensor/Gather.h"

#include <functional>
#include <map>
#include <numeric>

#include "Tensor/Linalg.h"
#include "Tensor/OpsCommon.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace tensor {

namespace {

struct Plan {
  Shape batch;                    // I
  std::vector<int64_t> lhs, rhs;  // one entry per element of I
};

Shape leading(const Array& a) {
  return Shape(a.shape().begin(), a.shape().end() - 2);
}

std::vector<int64_t> resolved(const std::optional<Array>& given, const Shape& batch,
                              const Shape& target, int64_t count, std::string_view op,
                              const char* which) {
  Array idx = given ? *given : reshape(arange(0, static_cast<int>(count), 1), batch);
  if (given && !is_integral(given->dtype())) detail::fail(op, "Indices must be integers.");
  std::vector<int64_t> out = broadcast_to(astype(idx, Dtype::Int64), target).to_vector<int64_t>();
  for (int64_t v : out)
    if (v < 0 || v >= count)
      detail::fail(op, std::string(which) + " index " + std::to_string(v) +
                           " is out of range for a batch of " + std::to_string(count) + ".");
  return out;
}

Plan plan(const Array& a, const Shape& b_batch, const std::optional<Array>& lhs,
          const std::optional<Array>& rhs, std::string_view op) {
  if (a.ndim() < 2) detail::fail(op, "The first operand needs at least 2 dimensions.");
  const Shape a_batch = leading(a);
  const Shape lhs_shape = lhs ? lhs->shape() : a_batch;
  const Shape rhs_shape = rhs ? rhs->shape() : b_batch;
  Plan p;
  p.batch = broadcast_shapes(lhs_shape, rhs_shape);
  p.lhs = resolved(lhs, a_batch, p.batch, detail::shape_size(a_batch), op, "Left");
  p.rhs = resolved(rhs, b_batch, p.batch, detail::shape_size(b_batch), op, "Right");
  return p;
}

// Runs one product per distinct right matrix over all rows that use it, then puts the rows back
// in index order.
Array run(const Plan& p, const Array& a_flat,
          const std::function<Array(int64_t, const Array&)>& product, const Shape& tail_of_empty,
          Dtype empty_dtype) {
  const int M = a_flat.shape(1), K = a_flat.shape(2);
  std::map<int64_t, std::vector<int>> groups;
  for (size_t i = 0; i < p.rhs.size(); ++i) groups[p.rhs[i]].push_back(static_cast<int>(i));
  std::vector<Array> parts;
  std::vector<int> order;
  for (const auto& [expert, rows] : groups) {
    std::vector<int> lhs_rows;
    for (int i : rows) lhs_rows.push_back(static_cast<int>(p.lhs[static_cast<size_t>(i)]));
    Array xs = reshape(take(a_flat, Array(lhs_rows), 0), {static_cast<int>(rows.size()) * M, K});
    Array y = product(expert, xs);
    parts.push_back(reshape(y, {static_cast<int>(rows.size()), M, y.shape(-1)}));
    order.insert(order.end(), rows.begin(), rows.end());
  }
  Shape out_shape = p.batch;
  if (parts.empty()) {
    out_shape.insert(out_shape.end(), tail_of_empty.begin(), tail_of_empty.end());
    return zeros(out_shape, empty_dtype);
  }
  Array stacked = parts.size() == 1 ? parts[0] : concatenate(parts, 0);
  std::vector<int> inverse(order.size());
  for (size_t j = 0; j < order.size(); ++j)
    inverse[static_cast<size_t>(order[j])] = static_cast<int>(j);
  Array out = take(stacked, Array(inverse), 0);
  out_shape.push_back(M);
  out_shape.push_back(stacked.shape(-1));
  return reshape(out, out_shape);
}

Array flat_batch(const Array& a) {
  Shape s{-1};
  s.insert(s.end(), a.shape().end() - 2, a.shape().end());
  return reshape(a, s);
}

}  // namespace

Array gather_mm(const Array& a, const Array& b, const std::optional<Array>& lhs_indices,
                const std::optional<Array>& rhs_indices, bool) {
  constexpr std::string_view op = "gather_mm";
  if (b.ndim() < 2) detail::fail(op, "The second operand needs at least 2 dimensions.");
  if (a.shape(-1) != b.shape(-2))
    detail::fail(op, "Last dimension of first input with shape " + shape_to_string(a.shape()) +
                         " must match second to last dimension of second input with shape " +
                         shape_to_string(b.shape()) + ".");
  Plan p = plan(a, leading(b), lhs_indices, rhs_indices, op);
  Array a_flat = flat_batch(a), b_flat = flat_batch(b);
  return run(
      p, a_flat,
      [&](int64_t e, const Array& xs) { return matmul(xs, take(b_flat, static_cast<int>(e), 0)); },
      {a.shape(-2), b.shape(-1)}, detail::result_type(a, b));
}

Array gather_qmm(const Array& x, const Array& wq, const Array& scales,
                 const std::optional<Array>& biases, const std::optional<Array>& lhs_indices,
                 const std::optional<Array>& rhs_indices, bool transpose,
                 std::optional<int> group_size, std::optional<int> bits, QuantizationMode mode,
                 bool) {
  constexpr std::string_view op = "gather_qmm";
  if (!lhs_indices && !rhs_indices)
    return quantized_matmul(x, wq, scales, biases, transpose, group_size, bits, mode);
  if (wq.ndim() < 2 || scales.ndim() != wq.ndim())
    detail::fail(op, "The quantized matrix and its scales need the same rank of at least 2.");
  // Up front, so that an empty index set is refused as well.
  check_quantized(wq, scales, biases, group_size, bits, mode, op);
  Plan p = plan(x, leading(wq), lhs_indices, rhs_indices, op);
  Array x_flat = flat_batch(x), w_flat = flat_batch(wq), s_flat = flat_batch(scales);
  std::optional<Array> b_flat;
  if (biases) b_flat = flat_batch(*biases);
  auto product = [&](int64_t e, const Array& xs) {
    const int i = static_cast<int>(e);
    std::optional<Array> be;
    if (b_flat) be = take(*b_flat, i, 0);
    return quantized_matmul(xs, take(w_flat, i, 0), take(s_flat, i, 0), be, transpose, group_size,
                            bits, mode);
  };
  // An empty index set still needs the output width; take it from the first matrix.
  if (detail::shape_size(p.batch) == 0) {
    Array probe = product(0, zeros({1, x.shape(-1)}, x.dtype()));
    return run(p, x_flat, product, {x.shape(-2), probe.shape(-1)}, probe.dtype());
  }
  return run(p, x_flat, product, {}, x.dtype());
}

}  // namespace tensor
