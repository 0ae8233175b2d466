#include "Tensor/NN/Activations.h"

#include <algorithm>
#include <cmath>

#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/elementwise_simd.h"

namespace tensor::nn {

namespace {
// A float32 activation as one pass. A dense array in any axis order (a channels-last signal
// seen channels-first) is one run of memory, and the result keeps its layout, so the
// convolution after it reads it without a copy; any other view is copied once and the pass runs
// in place on the copy.
template <class Pass>
Array one_pass_f32(const Array& x, Pass pass) {
  const bool forward =
      std::all_of(x.strides().begin(), x.strides().end(), [](int64_t s) { return s >= 0; });
  const bool dense = x.flags().contiguous && forward;
  Array buffer =
      dense ? Array::allocate({static_cast<int>(x.size())}, Dtype::Float32) : contiguous(x);
  const float* src = dense ? x.data<float>() : buffer.data<float>();
  float* dst = buffer.data<float>();
  cpu::parallel_for(x.size(), [&](int64_t b, int64_t e) { pass(src + b, dst + b, e - b); });
  if (!dense || x.flags().row_contiguous) return reshape(buffer, x.shape());
  return Array::strided_view(buffer, x.shape(), x.strides(), 0);
}
}  // namespace

Array gelu(const Array& x) {
  // One pass instead of five for float32 (acoustic decoders apply it at every layer), with the
  // values of the composition below, which alone overflows near the largest float.
  if (x.dtype() == Dtype::Float32 && x.size() > 0) return one_pass_f32(x, cpu::gelu_f32);
  return x * (1.0f + erf(x / static_cast<float>(M_SQRT2))) / 2.0f;
}

Array gelu_approx(const Array& x) {
  const float c = static_cast<float>(std::sqrt(2.0 / M_PI));
  return 0.5f * x * (1.0f + tanh(c * (x + 0.044715f * x * x * x)));
}

Array gelu_fast_approx(const Array& x) {
  return x * sigmoid(1.702f * x);
}

Array silu(const Array& x) {
  return x * sigmoid(x);
}

Array relu(const Array& x) {
  return maximum(x, Array(0));
}

Array relu6(const Array& x) {
  return minimum(maximum(x, Array(0)), Array(6));
}

Array relu_squared(const Array& x) {
  return square(relu(x));
}

Array leaky_relu(const Array& x, float negative_slope) {
  if (x.dtype() != Dtype::Float32 || !x.flags().row_contiguous) {
    return maximum(negative_slope * x, x);
  }
  // One pass instead of a product and a maximum: vocoders apply it before every convolution.
  Array out = Array::allocate(x.shape(), Dtype::Float32);
  const float* src = x.data<float>();
  float* dst = out.data<float>();
  cpu::parallel_for(x.size(), [&](int64_t b, int64_t e) {
    cpu::leaky_relu_f32(src + b, dst + b, e - b, negative_slope);
  });
  return out;
}

Array elu(const Array& x, float alpha) {
  if (x.dtype() != Dtype::Float32) return where(x > 0.0f, x, alpha * (exp(x) - 1.0f));
  // One pass instead of five (a codec's decoder applies it before every convolution).
  return one_pass_f32(
      x, [alpha](const float* s, float* d, int64_t n) { cpu::elu_f32(s, d, n, alpha); });
}

Array celu(const Array& x, float alpha) {
  return maximum(x, Array(0.0f)) + alpha * (exp(minimum(x, Array(0.0f)) / alpha) - 1.0f);
}

Array selu(const Array& x) {
  return 1.0507f * elu(x, 1.67326f);
}

Array mish(const Array& x) {
  return x * tanh(softplus(x));
}

Array log_sigmoid(const Array& x) {
  return -softplus(-x);
}

Array prelu(const Array& x, const Array& alpha) {
  return maximum(Array(0.0f), x) + alpha * minimum(Array(0.0f), x);
}

Array hard_swish(const Array& x) {
  return x * minimum(maximum(x + 3.0f, Array(0.0f)), Array(6.0f)) / 6.0f;
}

Array hard_tanh(const Array& x, float min_val, float max_val) {
  return minimum(maximum(x, Array(min_val)), Array(max_val));
}

Array hard_shrink(const Array& x, float lambda) {
  return where(abs(x) > lambda, x, zeros_like(x));
}

Array soft_shrink(const Array& x, float lambda) {
  return where(abs(x) > lambda, x - sign(x) * lambda, zeros_like(x));
}

Array softsign(const Array& x) {
  return x / (1.0f + abs(x));
}

Array glu(const Array& x, int axis) {
  auto halves = split(x, 2, axis);
  return halves[0] * sigmoid(halves[1]);
}

Array step(const Array& x, float threshold) {
  return astype(x > threshold, x.dtype());
}

Array GELU::operator()(const Array& x) {
  switch (approx_) {
    case Approximation::None:
      return gelu(x);
    case Approximation::Precise:
    case Approximation::Tanh:
      return gelu_approx(x);
    case Approximation::Fast:
      return gelu_fast_approx(x);
  }
  return gelu(x);
}

Tanh::Tanh() : Activation([](const Array& x) { return tanh(x); }) {}
Sigmoid::Sigmoid() : Activation([](const Array& x) { return sigmoid(x); }) {}

PReLU::PReLU(int count, float init) : weight(full({count}, Array(init))) {
  register_parameter("weight", weight);
}

}  // namespace tensor::nn
