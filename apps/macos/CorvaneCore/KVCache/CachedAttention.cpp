#include "CorvaneCore/KVCache/CachedAttention.h"

#include <limits>

#include "CorvaneCore/KVCache/TurboQuantKVCache.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

Array attentionWithCacheUpdate(const Array& queries, const Array& keys, const Array& values,
                               KVCache* cache, float scale, const AttentionMaskMode& mask) {
  if (!cache)
    return tensor::fast::scaled_dot_product_attention(queries, keys, values, scale, mask.toFast());
  if (auto* turbo = dynamic_cast<TurboQuantKVCache*>(cache)) {
    // Single-token steps and everything after compression read the compressed stores; only a
    // prefill before compression attends over the raw tokens.
    if (queries.shape(2) < 2 || turbo->isCompressed())
      return turbo->compressedAttention(queries, keys, values, scale, mask);
    auto [k, v] = turbo->update(keys, values);
    return tensor::fast::scaled_dot_product_attention(queries, k, v, scale, mask.toFast());
  }
  if (auto* attending = dynamic_cast<KVCacheAttentionProtocol*>(cache))
    return attending->updateAndAttend(queries, keys, values, scale, mask);
  if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    auto [k, v] = quantized->updateQuantized(keys, values);
    return quantizedScaledDotProductAttention(queries, k, v, scale, mask, quantized->groupSize(),
                                              quantized->bits(), quantized->mode());
  }
  auto [k, v] = cache->update(keys, values);
  return tensor::fast::scaled_dot_product_attention(queries, k, v, scale, mask.toFast());
}

namespace {
Array minFinite(tensor::Dtype dtype) {
  switch (dtype) {
    case tensor::Dtype::Float16:
      return Array(-65504.0f, dtype);
    case tensor::Dtype::BFloat16:
      return Array(-3.3895313892515355e38f, dtype);
    case tensor::Dtype::Float64:
      return Array(std::numeric_limits<double>::lowest(), dtype);
    default:
      return Array(std::numeric_limits<float>::lowest(), dtype);
  }
}
QuantizedTriple withGroupAxis(const QuantizedTriple& t) {
  QuantizedTriple out{tensor::expand_dims(t.weights, -3), tensor::expand_dims(t.scales, -3),
                      std::nullopt};
  if (t.biases) out.biases = tensor::expand_dims(*t.biases, -3);
  return out;
}
}  // namespace

Array quantizedScaledDotProductAttention(const Array& queries, const QuantizedTriple& keys,
                                         const QuantizedTriple& values, float scale,
                                         const AttentionMaskMode& mask, int groupSize, int bits,
                                         std::uint8_t modeValue) {
  const auto mode = static_cast<tensor::QuantizationMode>(modeValue);
  const int B = queries.shape(0), Hq = queries.shape(1), L = queries.shape(2), D = queries.shape(3);
  const int Hkv = keys.weights.shape(-3);
  const int repeats = Hq / Hkv;
  Array q = queries * Array(scale);
  QuantizedTriple k = keys, v = values;
  if (repeats >= 2) {
    q = tensor::reshape(q, {B, Hkv, repeats, L, D});
    k = withGroupAxis(keys);
    v = withGroupAxis(values);
  }
  Array scores =
      tensor::quantized_matmul(q, k.weights, k.scales, k.biases, true, groupSize, bits, mode);
  const Array fill = minFinite(scores.dtype());
  auto apply = [&](Array m) {
    if (repeats > 1 && m.ndim() == 4) m = tensor::expand_dims(m, -3);
    if (m.dtype() == tensor::Dtype::Bool)
      scores = tensor::where(m, scores, fill);
    else
      scores = scores + m;
  };
  switch (mask.kind) {
    case AttentionMaskMode::Kind::none:
      break;
    case AttentionMaskMode::Kind::array:
      apply(*mask.array);
      break;
    case AttentionMaskMode::Kind::arrays:
      if (!mask.arrays.empty()) apply(mask.arrays.front());
      break;
    case AttentionMaskMode::Kind::window:
      apply(mask.windowArray(scores.shape(-2), scores.shape(-1)));
      break;
    case AttentionMaskMode::Kind::causal: {
      const int qL = scores.shape(-2), kL = scores.shape(-1);
      Array qi = tensor::expand_dims(tensor::arange(0, qL, 1), 1) + Array(kL - qL);
      Array ki = tensor::expand_dims(tensor::arange(0, kL, 1), 0);
      scores = tensor::where(tensor::greater_equal(qi, ki), scores, fill);
      break;
    }
  }
  Array probabilities = tensor::softmax(scores, -1);
  Array out = tensor::quantized_matmul(probabilities, v.weights, v.scales, v.biases, false,
                                       groupSize, bits, mode);
  if (repeats >= 2) out = tensor::reshape(out, {B, Hq, L, D});
  return out;
}

}  // namespace corvane
