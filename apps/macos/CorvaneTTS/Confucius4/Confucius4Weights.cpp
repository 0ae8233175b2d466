#include "CorvaneTTS/Confucius4/Confucius4Weights.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

Confucius4Config Confucius4Config::decode(const nlohmann::json& object) {
  decoding::expectObject(object, "");
  Confucius4Config c;
  if (auto v = decoding::optional<int>(object, "sample_rate", "")) c.sampleRate = *v;
  if (auto v = decoding::optional<int>(object, "quant_bits", "")) c.quantBits = *v;
  if (auto v = decoding::optional<int>(object, "quant_group_size", "")) c.quantGroupSize = *v;
  return c;
}

Array reflectPad(const Array& x, int p) {
  if (p <= 0) return x;
  const int t = x.shape(1);
  if (p >= t) {
    throw AudioGenerationError::invalidInput("Reflect padding of " + std::to_string(p) +
                                             " frames needs more than " + std::to_string(t) +
                                             " frames");
  }
  std::vector<int32_t> left, right;
  for (int i = p; i >= 1; --i) left.push_back(i);
  for (int i = t - 2; i >= t - 1 - p; --i) right.push_back(i);
  const Array l = tensor::take(x, Array(left), 1);
  const Array r = tensor::take(x, Array(right), 1);
  return tensor::concatenate({l, x, r}, 1);
}

Confucius4Weights::Confucius4Weights(std::map<std::string, Array> weights, int groupSize, int bits)
    : weights(std::move(weights)), groupSize(groupSize), bits(bits) {}

const Array& Confucius4Weights::tensor(const std::string& name) const {
  const auto it = weights.find(name);
  if (it == weights.end()) {
    throw AudioGenerationError::invalidInput("Missing Confucius4 tensor " + name);
  }
  return it->second;
}

int Confucius4Weights::inputWidth(const std::string& prefix) const {
  const int stored = tensor(prefix + ".weight").shape(1);
  return has(prefix + ".scales") ? stored * (32 / bits) : stored;
}

Array Confucius4Weights::linear(const Array& x, const std::string& prefix, bool bias,
                                bool transposed) const {
  Array y;
  const auto scales = weights.find(prefix + ".scales");
  if (scales != weights.end()) {
    const auto biases = weights.find(prefix + ".biases");
    // Without stored biases the codes scale alone: a zero offset per group.
    const Array b = biases != weights.end() ? biases->second : tensor::zeros_like(scales->second);
    y = tensor::quantized_matmul(x, tensor(prefix + ".weight"), scales->second, b, true, groupSize,
                                 bits);
  } else {
    const Array& w = tensor(prefix + ".weight");
    y = tensor::matmul(x, transposed ? w : tensor::transpose(w));
  }
  if (bias) y = y + tensor(prefix + ".bias");
  return y;
}

Array Confucius4Weights::layerNorm(const Array& x, const std::string& prefix, float eps) const {
  const Array mu = tensor::mean(x, -1, true);
  const Array d = x - mu;
  const Array var = tensor::mean(d * d, -1, true);
  return d * tensor::rsqrt(var + eps) * tensor(prefix + ".weight") + tensor(prefix + ".bias");
}

Array Confucius4Weights::conv1d(const Array& x, const std::string& prefix, int dilation) const {
  const Array& w = tensor(prefix + ".weight");
  const int k = w.shape(2);
  const int p = dilation * (k - 1) / 2;
  const Array padded = reflectPad(x, p);
  const Array y = tensor::conv1d(padded, tensor::transpose(w, {0, 2, 1}), 1, 0, dilation, 1);
  return y + tensor(prefix + ".bias");
}

}  // namespace corvane
