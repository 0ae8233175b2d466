#include "Tensor/NN/Linear.h"

#include <cmath>

#include "Tensor/Linalg.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"

namespace tensor::nn {

Linear::Linear(int input_dims, int output_dims, Bias bias) {
  float scale = 1.0f / std::sqrt(static_cast<float>(input_dims));
  // Drawn when first read: a checkpoint usually replaces them unread.
  weight = random::deferred_uniform(-scale, scale, {output_dims, input_dims});
  if (bias == Bias::Yes) this->bias = random::deferred_uniform(-scale, scale, {output_dims});
  register_all();
}

Linear::Linear(Array weight_, std::optional<Array> bias_)
    : weight(std::move(weight_)), bias(std::move(bias_)) {
  register_all();
}

void Linear::register_all() {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array Linear::operator()(const Array& x) {
  if (bias) return addmm(*bias, x, swapaxes(weight, -1, -2));
  return matmul(x, swapaxes(weight, -1, -2));
}

std::pair<int, int> Linear::shape() const {
  return {weight.shape(0), weight.shape(1)};
}

Embedding::Embedding(int embedding_count, int dimensions) {
  float scale = std::sqrt(1.0f / static_cast<float>(dimensions));
  weight = random::deferred_normal({embedding_count, dimensions}, Dtype::Float32, 0.0f, scale);
  register_parameter("weight", weight);
}

Embedding::Embedding(Array weight_) : weight(std::move(weight_)) {
  register_parameter("weight", weight);
}

Array Embedding::operator()(const Array& ids) {
  return take(weight, ids, 0);
}

Array Embedding::as_linear(const Array& x) {
  return matmul(x, swapaxes(weight, -1, -2));
}

}  // namespace tensor::nn
