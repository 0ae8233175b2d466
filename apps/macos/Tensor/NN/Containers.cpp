#include "Tensor/NN/Containers.h"

#include <stdexcept>
#include <string>

#include "Tensor/OpsElementwise.h"
#include "Tensor/Random.h"

namespace tensor::nn {

Sequential::Sequential() {
  register_module("layers", layers);
}

Sequential::Sequential(std::vector<std::shared_ptr<UnaryLayer>> ls) {
  for (auto& l : ls) layers.push_back(std::move(l));
  register_module("layers", layers);
}

Array Sequential::operator()(const Array& x) {
  Array y = x;
  for (const auto& l : layers) y = (*l)(y);
  return y;
}

Dropout::Dropout(float p) : p_(p) {
  if (!(p >= 0.0f && p < 1.0f)) {
    throw std::invalid_argument("[Dropout] The dropout probability should be in [0, 1), got " +
                                std::to_string(p) + ".");
  }
}

Array Dropout::operator()(const Array& x) {
  if (!training() || p_ == 0.0f) return x;
  Array keep = random::bernoulli(Array(1.0f - p_), x.shape());
  return x * keep * (1.0f / (1.0f - p_));
}

}  // namespace tensor::nn
