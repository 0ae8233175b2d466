#pragma once

// Kernels of the fused ops (Tensor/Fast.h). Arguments are checked and laid out by the ops.

#include <cstdint>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::cpu {

/// x row-contiguous [rows, D] (any floating type); weight and bias null or row-contiguous [D]
/// of out's dtype; out row-contiguous like x.
void rms_norm(const Array& x, const Array* weight, float eps, Array& out);
void layer_norm(const Array& x, const Array* weight, const Array* bias, float eps, Array& out);

/// x and out row-contiguous [B, H, T, D] of one floating type. rates has dims/2 angular rates;
/// offsets has 1 or B entries.
void rope(const Array& x, int dims, bool traditional, const std::vector<float>& rates, float scale,
          const std::vector<int64_t>& offsets, Array& out);

struct AttentionArgs {
  float scale;
  bool causal = false;
  // Broadcast views of shape [B, Hq, Lq, Lk] (any strides): a bool mask or a float32 addend.
  const Array* bool_mask = nullptr;
  const Array* add_mask = nullptr;
  const Array* sinks = nullptr;  // float32 [Hq]
};

/// q [B, Hq, Lq, D], k [B, Hkv, Lk, D], v [B, Hkv, Lk, Dv]: row-contiguous, of out's dtype;
/// out row-contiguous [B, Hq, Lq, Dv].
void attention(const Array& q, const Array& k, const Array& v, const AttentionArgs& args,
               Array& out);

}  // namespace tensor::cpu
