#include "CorvaneSTT/MegaASR/MegaASRLoRAState.h"

#include <set>

#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

[[noreturn]] void incompatible(const std::string& target) {
  throw STTError::invalidInput("LoRA target is missing, quantized, or has incompatible factors: " +
                               target);
}

}  // namespace

std::string MegaASRLoRAState::modulePath(const std::string& target) {
  return target.rfind("layers.", 0) == 0 ? "model." + target : target;
}

std::pair<std::map<std::string, Array>, std::map<std::string, Array>> MegaASRLoRAState::factorPairs(
    const std::map<std::string, Array>& factors) {
  std::map<std::string, Array> a, b;
  for (const auto& [key, value] : factors) {
    if (key.ends_with(".lora_A"))
      a.insert_or_assign(key.substr(0, key.size() - 7), value);
    else if (key.ends_with(".lora_B"))
      b.insert_or_assign(key.substr(0, key.size() - 7), value);
    else
      throw STTError::invalidInput("Unexpected prepared LoRA tensor: " + key);
  }
  bool same = a.size() == b.size();
  for (auto ia = a.begin(), ib = b.begin(); same && ia != a.end(); ++ia, ++ib)
    same = ia->first == ib->first;
  if (a.empty() || !same)
    throw STTError::invalidInput("LoRA requires matching nonempty A/B factors");
  return {std::move(a), std::move(b)};
}

MegaASRLoRAState::MegaASRLoRAState(std::shared_ptr<nn::Module> m,
                                   const std::map<std::string, Array>& factors)
    : model(std::move(m)) {
  const auto [a, b] = factorPairs(factors);

  std::map<std::string, std::shared_ptr<nn::Module>> leaves;
  for (auto& [path, module] : model->leaf_modules()) leaves.emplace(path, module);
  std::map<std::string, Array> parameters;
  for (auto& [path, value] : model->parameters()) parameters.insert_or_assign(path, value);

  for (const auto& [target, down] : a) {
    const Array& up = b.at(target);
    const std::string path = modulePath(target);
    const auto leaf = leaves.find(path);
    // A quantized layer holds packed integers: no dense matrix to add a product to.
    if (leaf == leaves.end() || !std::dynamic_pointer_cast<nn::Linear>(leaf->second) ||
        std::dynamic_pointer_cast<nn::QuantizedLinear>(leaf->second))
      incompatible(target);
    const std::string key = path + ".weight";
    const auto weight = parameters.find(key);
    if (weight == parameters.end() || weight->second.ndim() != 2 || down.ndim() != 2 ||
        up.ndim() != 2)
      incompatible(target);
    const Array& w = weight->second;
    const int r = down.shape(0);
    if (r < 1 || up.shape(1) != r || down.shape(1) != w.shape(1) || up.shape(0) != w.shape(0))
      incompatible(target);
    if (!originals.count(key)) originals.emplace(key, w);
    const auto previous = adapted.find(key);
    const Array base = previous != adapted.end() ? previous->second : w;
    const Array delta = tensor::astype(
        tensor::matmul(tensor::astype(up, Dtype::Float32), tensor::astype(down, Dtype::Float32)),
        w.dtype());
    adapted.insert_or_assign(key, base + delta);
  }
}

void MegaASRLoRAState::swap(bool adaptedOn) {
  model->update(adaptedOn ? adapted : originals, nn::Verify::None);
  active = adaptedOn;
}

}  // namespace corvane
