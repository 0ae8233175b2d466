#include "CorvaneTTS/Qwen3TTSTalker/Qwen3TTSRotary.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "CorvaneCodecs/SNAC/Layers.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

Array rotaryInverseFrequencies(int dim, float base) {
  if (dim < 1) throw std::invalid_argument("The rotary width must be positive");
  std::vector<float> values;
  for (int i = 0; i < dim; i += 2) {
    const float exponent = static_cast<float>(i) / static_cast<float>(dim);
    values.push_back(1.0f / std::pow(base, exponent));
  }
  const int n = static_cast<int>(values.size());
  return Array(values, {n});
}

Array rotateHalf(const Array& x) {
  if (x.ndim() == 0 || x.shape(-1) % 2 != 0)
    throw std::invalid_argument("rotateHalf needs an even last axis");
  return snac::rotateHalf(x);
}

std::pair<Array, Array> applyRotaryPosEmb(const Array& q, const Array& k, const Array& cos,
                                          const Array& sin) {
  const Array c = tensor::expand_dims(cos, 1), s = tensor::expand_dims(sin, 1);
  return {q * c + rotateHalf(q) * s, k * c + rotateHalf(k) * s};
}

const std::function<Array(const Array&, const Array&)>& compiledSiLUGate() {
  static const std::function<Array(const Array&, const Array&)> gate =
      [](const Array& a, const Array& b) { return tensor::nn::silu(a) * b; };
  return gate;
}

Qwen3TTSRotaryEmbedding::Qwen3TTSRotaryEmbedding(int d, float base)
    : dim(d), invFreq(rotaryInverseFrequencies(d, base)) {}

std::pair<Array, Array> Qwen3TTSRotaryEmbedding::operator()(const Array& x,
                                                            const Array& positionIds) const {
  const int B = positionIds.shape(0), L = positionIds.shape(1);
  const int n = invFreq.shape(0);
  const Array inv = tensor::broadcast_to(tensor::reshape(invFreq, {1, n, 1}), {B, n, 1});
  const Array pos = tensor::reshape(tensor::astype(positionIds, tensor::Dtype::Float32), {B, 1, L});
  const Array freqs = tensor::swapaxes(tensor::matmul(inv, pos), 1, 2);
  const Array emb = tensor::concatenate({freqs, freqs}, -1);
  return {tensor::astype(tensor::cos(emb), x.dtype()), tensor::astype(tensor::sin(emb), x.dtype())};
}

}  // namespace corvane
