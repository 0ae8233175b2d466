#pragma once

#include <cstdint>
#include <optional>

#include "CorvaneCore/KVCache/KVCache.h"

namespace corvane {

/// Boolean [n, offset + n] mask (true = may attend) for n new queries after `offset` cached
/// positions; query i sees key j when j <= offset + i and, with a window, offset + i - j < window.
/// With per-row lengths [B] the result is [B, 1, n, offset + n] and keys at or past a row's
/// length are hidden.
tensor::Array createCausalMask(int n, std::int64_t offset, std::optional<int> windowSize,
                               const std::optional<tensor::Array>& lengths);

/// The cache's own mask rule when a cache is given; otherwise none for one position, an explicit
/// causal array when asked or when the window is shorter than n, else the implicit causal mode.
AttentionMaskMode makeAttentionMask(int n, const KVCache* cache, std::optional<int> windowSize,
                                    bool returnArray);
/// The same with n taken from axis 1 of hidden states [B, T, D].
AttentionMaskMode createAttentionMask(const tensor::Array& h, const KVCache* cache,
                                      std::optional<int> windowSize, bool returnArray);
/// An explicit causal mask for two or more positions, after the first cache's offset.
std::optional<tensor::Array> createAttentionMask(const tensor::Array& h, const KVCacheList* cache);

}  // namespace corvane
