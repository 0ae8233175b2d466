#pragma once

// Helpers of the recogniser benchmarks that build release-size models from deferred random
// weights.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tensor/NN/Module.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane::bench {

/// Casts the float32 parameters under `module` to bfloat16 one at a time, so that each drawn
/// float32 matrix is released before the next is drawn.
inline void toBFloat16(tensor::nn::Module& module) {
  std::vector<std::string> names;
  for (const auto& [name, array] : module.parameters())
    if (array.dtype() == tensor::Dtype::Float32) names.push_back(name);
  for (const auto& name : names) {
    tensor::Array value;
    for (const auto& [n, array] : module.parameters())
      if (n == name) value = array;
    module.update(std::map<std::string, tensor::Array>{
        {name, tensor::astype(value, tensor::Dtype::BFloat16)}});
  }
}

/// Draws what is still deferred, outside the timed runs.
inline void drawWeights(const tensor::nn::Module& module) {
  std::vector<tensor::Array> weights;
  for (const auto& [name, array] : module.parameters()) weights.push_back(array);
  tensor::eval(weights);
}

/// Gaussian noise at 0.1 of `seconds` of 16 kHz audio, the same in every run.
inline tensor::Array noise(double seconds) {
  tensor::random::seed(1);
  const tensor::Array audio =
      tensor::random::normal({static_cast<int>(seconds * 16000)}) * tensor::Array(0.1f);
  tensor::eval({audio});
  return audio;
}

// One release-size model at a time: building another releases the one held before.
inline std::shared_ptr<tensor::nn::Module>& heldModel() {
  static std::shared_ptr<tensor::nn::Module> held;
  return held;
}
inline std::string& heldName() {
  static std::string name;
  return name;
}

template <class M>
std::shared_ptr<M> hold(const std::string& name, const std::function<std::shared_ptr<M>()>& make) {
  if (heldName() != name) {
    heldModel().reset();
    heldName().clear();
    tensor::clear_cache();
    heldModel() = make();
    heldName() = name;
  }
  return std::static_pointer_cast<M>(heldModel());
}

}  // namespace corvane::bench
