#pragma once

// The rotary tables, the half rotation and the SiLU gate shared by the talker and its code
// predictor.

#include <functional>
#include <utility>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace corvane {

/// 1 / base^(i / dim) for i = 0, 2, 4, ... below dim (float32; dim / 2 values, one more for an
/// odd dim).
tensor::Array rotaryInverseFrequencies(int dim, float base);

/// [-x2, x1] of the two halves of the last axis; throws std::invalid_argument for an odd width.
tensor::Array rotateHalf(const tensor::Array& x);

/// (q cos + rotateHalf(q) sin, k cos + rotateHalf(k) sin) with cos and sin [B, L, D] expanded
/// over the heads of q [B, heads, L, D] and k [B, kvHeads, L, D].
std::pair<tensor::Array, tensor::Array> applyRotaryPosEmb(const tensor::Array& q,
                                                          const tensor::Array& k,
                                                          const tensor::Array& cos,
                                                          const tensor::Array& sin);

/// silu(a) * b element-wise: one function made on first use and shared.
const std::function<tensor::Array(const tensor::Array&, const tensor::Array&)>& compiledSiLUGate();

/// Plain rotary embedding of the code predictor: no trainable parameters.
class Qwen3TTSRotaryEmbedding : public tensor::nn::Module {
 public:
  Qwen3TTSRotaryEmbedding(int dim, float base);
  /// (cos, sin), each [B, L, dim] in x's dtype, of integer positions [B, L].
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x,
                                                     const tensor::Array& positionIds) const;

  int dim;
  tensor::Array invFreq;
};

}  // namespace corvane
