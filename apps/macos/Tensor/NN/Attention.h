#pragma once

// Helpers of the attention layers.

#include <optional>

#include "Tensor/Array.h"

namespace tensor::nn {

/// [n, n] additive mask of `dtype`: 0 on and below the diagonal, `fill` (as `dtype` rounds it)
/// above it, so that row i sees keys 0..i. The fill defaults to -1e9, as MLX's; some models pass
/// float32's lowest finite value instead.
Array create_additive_causal_mask(int n, Dtype dtype = Dtype::Float32,
                                  std::optional<double> fill = std::nullopt);

}  // namespace tensor::nn
