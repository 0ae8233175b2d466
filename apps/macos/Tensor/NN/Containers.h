#pragma once

// Sequential and Dropout.

#include <memory>
#include <vector>

#include "Tensor/NN/Module.h"

namespace tensor::nn {

/// Applies its layers in order; they sit under the key "layers" ("layers.0", ...).
class Sequential : public UnaryLayer {
 public:
  Sequential();
  explicit Sequential(std::vector<std::shared_ptr<UnaryLayer>> layers);
  Array operator()(const Array& x) override;

  List<UnaryLayer> layers;
};

/// Zeroes each element with probability p and scales the rest by 1/(1 − p) in training mode
/// (the initial state); the identity after train(false) or with p = 0.
class Dropout : public UnaryLayer {
 public:
  explicit Dropout(float p = 0.5f);
  Array operator()(const Array& x) override;

 private:
  float p_;
};

}  // namespace tensor::nn
