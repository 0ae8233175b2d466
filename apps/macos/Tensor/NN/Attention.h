#pragma once

// Helpers of the attention layers.

#include <optional>

#include "Tensor/Array.h"

namespace tensor::nn {

/// [n, offset + n] additive mask of `dtype` for n queries after `offset` cached keys: 0 where
/// key j <= i + offset, `fill` (as `dtype` rounds it) above, so that row i sees keys
/// 0..offset + i. The fill defaults to -1e9, as MLX's; some models pass float32's lowest finite
/// value instead.
Array create_additive_causal_mask(int n, int offset = 0, Dtype dtype = Dtype::Float32,
                                  std::optional<double> fill = std::nullopt);

}  // namespace tensor::nn
