#include "Tensor/Linalg.h"

#include <stdexcept>
#include <string>

#include "Tensor/OpsCommon.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Kernels.h"
#include "Tensor/backend/cpu/gemm.h"

namespace tensor {

namespace {

struct ProductShape {
  Array a, b;       // at least 2-D
  Shape full;       // batch + [M, N]
  Shape result;     // full without the axes of 1-D operands
};

ProductShape product_shape(const Array& a_in, const Array& b_in, const char* op) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0) {
    detail::fail(op, "Got 0 dimension input. Inputs must have at least one dimension.");
  }
  ProductShape p{a_in.ndim() == 1 ? expand_dims(a_in, 0) : a_in,
                 b_in.ndim() == 1 ? expand_dims(b_in, -1) : b_in, {}, {}};
  if (p.a.shape(-1) != p.b.shape(-2)) {
    detail::fail(op, "Last dimension of first input with shape " + shape_to_string(a_in.shape()) +
                         " must match second to last dimension of second input with shape " +
                         shape_to_string(b_in.shape()) + ".");
  }
  Shape ab(p.a.shape().begin(), p.a.shape().end() - 2);
  Shape bb(p.b.shape().begin(), p.b.shape().end() - 2);
  try {
    p.full = broadcast_shapes(ab, bb);
  } catch (const std::invalid_argument&) {
    detail::fail(op, "Batch shapes of inputs with shapes " + shape_to_string(a_in.shape()) +
                         " and " + shape_to_string(b_in.shape()) + " cannot be broadcast.");
  }
  p.result = p.full;
  if (a_in.ndim() > 1) p.result.push_back(p.a.shape(-2));
  if (b_in.ndim() > 1) p.result.push_back(p.b.shape(-1));
  p.full.push_back(p.a.shape(-2));
  p.full.push_back(p.b.shape(-1));
  return p;
}

void check_type(Dtype t, const char* op) {
  if (t == Dtype::Bool || t == Dtype::Complex64) {
    detail::fail(op, "Not supported for " + std::string(dtype_name(t)) + ".");
  }
}

}  // namespace

Array matmul(const Array& a, const Array& b) {
  ProductShape p = product_shape(a, b, "matmul");
  const Dtype t = detail::result_type(a, b);
  check_type(t, "matmul");
  Array out = Array::allocate(p.full, t);
  cpu::matmul_into(astype(p.a, t), astype(p.b, t), out, 1.0f, 0.0f);
  return reshape(out, p.result);
}

Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
  ProductShape p = product_shape(a, b, "addmm");
  const Dtype t = at_least_float(promote_types(detail::result_type(a, b), c.dtype()));
  if (!is_floating(t)) detail::fail("addmm", "Only real floating point types are supported.");
  Shape cs;
  try {
    cs = broadcast_shapes(c.shape(), p.result);
  } catch (const std::invalid_argument&) {
  }
  if (cs != p.result) {
    detail::fail("addmm", "Addend with shape " + shape_to_string(c.shape()) +
                              " cannot be broadcast to the product's shape " +
                              shape_to_string(p.result) + ".");
  }
  Array out = Array::allocate(p.full, t);
  if (beta != 0.0f) cpu::copy_into(reshape(broadcast_to(c, p.result), p.full), out);
  cpu::matmul_into(astype(p.a, t), astype(p.b, t), out, alpha, beta);
  return reshape(out, p.result);
}

}  // namespace tensor
