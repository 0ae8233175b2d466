#include "CorvaneCore/KVCache/PromptCache.h"

#include "CorvaneCore/KVCache/CacheList.h"
#include "CorvaneCore/KVCache/ChunkedKVCache.h"
#include "CorvaneCore/KVCache/QuantizedKVCache.h"
#include "CorvaneCore/KVCache/VarianceNormalizedKVCache.h"

namespace corvane {

namespace {

// Replaces every layer cache, the leaves of cache lists included, by what `rule` makes of it.
template <typename Rule>
void replaceLayers(KVCacheList& caches, const Rule& rule) {
  for (std::size_t i = 0; i < caches.size(); ++i) {
    if (auto* list = dynamic_cast<CacheList*>(caches[i].get()))
      list->mapLeavesWithPath({static_cast<int>(i)},
                              [&](const KVCacheLeaf& leaf) { return rule(leaf.cache); });
    else
      caches[i] = rule(caches[i]);
  }
}

}  // namespace

bool canTrimPromptCache(const KVCacheList& caches) {
  for (const auto& c : caches)
    if (!c->isTrimmable()) return false;
  return true;
}

std::int64_t trimPromptCache(KVCacheList& caches, std::int64_t numTokens) {
  if (caches.empty() || !canTrimPromptCache(caches)) return 0;
  for (std::size_t i = 1; i < caches.size(); ++i) caches[i]->trim(numTokens);
  return caches.front()->trim(numTokens);
}

bool maybeAffineQuantizeKVCache(KVCacheList& caches, int bits, int groupSize,
                                int compressionStart) {
  bool pending = false;
  auto rule = [&](const std::shared_ptr<KVCache>& cache) -> std::shared_ptr<KVCache> {
    auto* simple = dynamic_cast<KVCacheSimple*>(cache.get());
    if (!simple || frontWasTrimmed(*simple)) return cache;
    if (simple->offset() <= compressionStart) {
      pending = true;
      return cache;
    }
    try {
      return simple->toQuantized(groupSize, bits);
    } catch (const KVCacheError&) {
      return cache;  // no group size fits these heads: the layer stays full precision
    }
  };
  replaceLayers(caches, rule);
  return !pending;
}

bool maybeVarianceNormalizeKVCache(KVCacheList& caches, int keyBits, int valueBits, int tileSize,
                                   int sinkhornIterations, int compressionStart) {
  bool pending = false;
  auto rule = [&](const std::shared_ptr<KVCache>& cache) -> std::shared_ptr<KVCache> {
    auto* simple = dynamic_cast<KVCacheSimple*>(cache.get());
    if (!simple || frontWasTrimmed(*simple)) return cache;
    if (simple->offset() <= compressionStart) {
      pending = true;
      return cache;
    }
    if (simple->keys() && simple->values() &&
        !canConvertToVarianceNormalized(simple->keys()->shape(3), simple->values()->shape(3),
                                        tileSize))
      return cache;
    return simple->toVarianceNormalized(tileSize, keyBits, valueBits, sinkhornIterations);
  };
  replaceLayers(caches, rule);
  return !pending;
}

}  // namespace corvane
