#pragma once

#include <optional>
#include <string>

#include "CorvaneCore/KVCache/KVCache.h"

namespace corvane {

/// Applies loose legacy cache settings to a model's caches in place, as a typed configuration
/// would be applied. Never fails: settings that do not resolve, or caches that cannot honour
/// them, leave the caches as they are.
void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize,
                          int quantizedKVStart, std::optional<std::string> kvScheme);

}  // namespace corvane
