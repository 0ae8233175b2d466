#pragma once

// Random weights for a module and the torch reference forwards of tests/data/lm_reference.py.

#include <map>
#include <string>

#include "Tensor/NN/Module.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane::testing {

/// Replaces every parameter by normal values of standard deviation `scale` (deterministic).
inline std::map<std::string, tensor::Array> randomizeParameters(tensor::nn::Module& module,
                                                                std::uint64_t seed, float scale = 0.3f) {
  std::map<std::string, tensor::Array> weights;
  tensor::Array key = tensor::random::key(seed);
  for (const auto& [name, value] : module.parameters()) {
    auto [next, sub] = tensor::random::split(key);
    key = next;
    weights.emplace(name, tensor::random::normal(value.shape(), tensor::float32, 0, scale, sub));
  }
  module.update(weights);
  return weights;
}

/// Runs `call` (a Python expression over W, the named inputs and the reference functions) and
/// returns its result as "out".
inline tensor::Array referenceOutput(const std::map<std::string, tensor::Array>& weights,
                                     std::map<std::string, tensor::Array> inputs,
                                     const std::string& call) {
  for (const auto& [k, v] : weights) inputs.emplace(k, v);
  const std::string script =
      "exec(open('" + std::string(KESTRO_TEST_DATA_DIR) + "/lm_reference.py').read())\n"
      "W = {k: v for k, v in list(globals().items()) if isinstance(v, np.ndarray) and '.' in k}\n"
      "out = " + call + "\n";
  auto result = tensor::testing::run_oracle(inputs, script, {"out"});
  return result.count("out") ? result.at("out") : tensor::Array();
}

}  // namespace corvane::testing
