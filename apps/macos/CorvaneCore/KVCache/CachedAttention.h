#pragma once

#include "CorvaneCore/KVCache/KVCache.h"

namespace corvane {

/// Stores the new keys and values in `cache` (when given) and attends over everything it holds:
/// caches that attend by themselves run their own routine, quantized caches a product on the
/// packed arrays, every other cache fused attention over what update() returns.
/// queries [B, Hq, L, D], keys/values [B, Hkv, L, D] -> [B, Hq, L, Dv].
tensor::Array attentionWithCacheUpdate(const tensor::Array& queries, const tensor::Array& keys,
                                       const tensor::Array& values, KVCache* cache, float scale,
                                       const AttentionMaskMode& mask);

/// Attention computed directly on quantized keys and values (heads on axis -3, positions on
/// axis -2); grouped query heads broadcast over an inserted axis.
tensor::Array quantizedScaledDotProductAttention(const tensor::Array& queries,
                                                 const QuantizedTriple& keys,
                                                 const QuantizedTriple& values, float scale,
                                                 const AttentionMaskMode& mask, int groupSize,
                                                 int bits, std::uint8_t mode);

}  // namespace corvane
