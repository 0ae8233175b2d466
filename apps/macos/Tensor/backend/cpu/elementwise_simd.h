#pragma once

// Vector loops of the element-wise kernels over contiguous runs (compiled per x86 target, picked
// at run time). The plain loops stay for what these do not serve.

#include <cstdint>

#include "Tensor/Dtype.h"
#include "Tensor/backend/cpu/Kernels.h"

namespace tensor::cpu {

/// dst[i] = op(src[i]) for i < n, both contiguous.
using UnaryRun = void (*)(const void* src, void* dst, int64_t n);

/// The vector loop of (op, input dtype), or null.
UnaryRun simd_unary_run(UnaryOp op, Dtype in);

/// out[i] = op(a[i·sa], b[i·sb]) for i < n, with sa, sb each 0 or 1 (not both 0); out contiguous.
using BinaryRun = void (*)(const void* a, int64_t sa, const void* b, int64_t sb, void* out,
                           int64_t n);

/// The vector loop of (op, input dtype), or null.
BinaryRun simd_binary_run(BinaryOp op, Dtype in);

/// dst[i] = maximum(slope · src[i], src[i]) for i < n, both contiguous float32, in one pass
/// (the same values as the product and the maximum taken apart).
void leaky_relu_f32(const float* src, float* dst, int64_t n, float slope);

/// dst[i] = src[i] · (1 + erf(src[i] / √2)) / 2 for i < n, both contiguous float32, in one pass
/// (the same values as those operations taken apart).
void gelu_f32(const float* src, float* dst, int64_t n);

/// dst[i] = src[i] > 0 ? src[i] : alpha · (exp(src[i]) − 1) for i < n, both contiguous float32,
/// in one pass (the same values as the comparison, exp, difference, product and select taken
/// apart).
void elu_f32(const float* src, float* dst, int64_t n, float alpha);

}  // namespace tensor::cpu
