#include "CorvaneCore/KVCache/CacheFactories.h"

#include <algorithm>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/RotatingKVCache.h"

namespace corvane {

bool CacheLayerKind::isAttention() const {
  switch (kind) {
    case Case::attention:
    case Case::rotatingAttention: return true;
    case Case::stateSpace: return false;
    case Case::composite:
      return std::any_of(children.begin(), children.end(), [](auto& c) { return c.isAttention(); });
  }
  return false;
}

bool CacheLayerKind::isBoundedAttention() const {
  switch (kind) {
    case Case::attention: return maxSize.has_value();
    case Case::rotatingAttention: return true;
    case Case::stateSpace: return false;
    case Case::composite:
      return std::any_of(children.begin(), children.end(),
                         [](auto& c) { return c.isBoundedAttention(); });
  }
  return false;
}

std::optional<std::int64_t> CacheLayerKind::attentionMaxSize() const {
  switch (kind) {
    case Case::attention:
    case Case::rotatingAttention: return maxSize;
    case Case::stateSpace: return std::nullopt;
    case Case::composite: {
      std::optional<std::int64_t> best;
      for (const auto& c : children)
        if (auto m = c.attentionMaxSize(); m && (!best || *m > *best)) best = m;
      return best;
    }
  }
  return std::nullopt;
}

CacheLayerKind attentionCacheKind(const std::optional<KVCacheConfiguration>& configuration) {
  if (!configuration || !configuration->capacity) return CacheLayerKind::attention(std::nullopt);
  return CacheLayerKind::rotatingAttention(configuration->capacity->maxTokens(),
                                           configuration->capacity->preservedPrefixTokens());
}

std::shared_ptr<KVCache> makeAttentionKVCache(
    const std::optional<KVCacheConfiguration>& configuration) {
  if (!configuration || !configuration->capacity) return std::make_shared<KVCacheSimple>();
  auto cache = std::make_shared<RotatingKVCache>(
      static_cast<int>(configuration->capacity->maxTokens()),
      static_cast<int>(configuration->capacity->preservedPrefixTokens()), 256);
  cache->capacityOrigin = RotatingKVCache::CapacityOrigin::requested;
  return cache;
}

CacheLayerKind slidingWindowCacheKind(const std::optional<KVCacheConfiguration>&, int window) {
  if (window < 1) throw KVCacheConfigurationError::invalidSlidingWindow(window);
  return CacheLayerKind::rotatingAttention(window, 0);
}

std::shared_ptr<KVCache> makeSlidingWindowKVCache(const std::optional<KVCacheConfiguration>&,
                                                  int window) {
  if (window < 1) throw KVCacheConfigurationError::invalidSlidingWindow(window);
  return std::make_shared<RotatingKVCache>(window, 0, 256);
}

CacheLayerKind hybridAttentionCacheKind(const std::optional<KVCacheConfiguration>& configuration,
                                        std::optional<int> slidingWindow, bool usesSlidingWindow) {
  if (usesSlidingWindow && slidingWindow) return slidingWindowCacheKind(configuration, *slidingWindow);
  return attentionCacheKind(configuration);
}

std::shared_ptr<KVCache> makeHybridAttentionKVCache(
    const std::optional<KVCacheConfiguration>& configuration, std::optional<int> slidingWindow,
    bool usesSlidingWindow) {
  if (usesSlidingWindow && slidingWindow)
    return makeSlidingWindowKVCache(configuration, *slidingWindow);
  return makeAttentionKVCache(configuration);
}

KVCacheList newCache(const KVCacheDimensionProvider& model,
                     const std::optional<KVCacheConfiguration>& configuration) {
  KVCacheList out;
  for (std::size_t i = 0; i < model.kvHeads().size(); ++i)
    out.push_back(makeAttentionKVCache(configuration));
  return out;
}

}  // namespace corvane
