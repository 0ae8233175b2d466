#pragma once

#include "CorvaneCore/KVCache/KVCache.h"

namespace corvane {

/// True when every layer cache can be trimmed (an empty list can).
bool canTrimPromptCache(const KVCacheList& caches);
/// Removes the most recent numTokens from every layer when all can trim; returns what the first
/// layer removed, 0 when nothing was trimmed.
std::int64_t trimPromptCache(KVCacheList& caches, std::int64_t numTokens);

/// Replaces, in place, every simple layer past compressionStart by its affine-quantized form
/// (layers inside cache lists included). A layer whose head dimensions no group size divides
/// stays simple. Returns false when some simple layer is still waiting for the start.
bool maybeAffineQuantizeKVCache(KVCacheList& caches, int bits, int groupSize, int compressionStart);

/// The same walk converting simple layers to variance-normalized caches; a layer whose head
/// dimensions the cache cannot take stays simple and does not count as pending.
bool maybeVarianceNormalizeKVCache(KVCacheList& caches, int keyBits, int valueBits, int tileSize,
                                   int sinkhornIterations, int compressionStart);

}  // namespace corvane
