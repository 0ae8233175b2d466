#pragma once

#include <functional>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneCore/KVCache/KVCacheConfiguration.h"

namespace corvane {

/// The kind of cache a layer has or will have.
struct CacheLayerKind {
  enum class Case { attention, rotatingAttention, stateSpace, composite };
  Case kind = Case::attention;
  std::optional<std::int64_t> maxSize;  // attention (optional) and rotatingAttention
  std::int64_t keep = 0;                // rotatingAttention
  std::vector<CacheLayerKind> children; // composite

  static CacheLayerKind attention(std::optional<std::int64_t> maxSize) {
    return {Case::attention, maxSize, 0, {}};
  }
  static CacheLayerKind rotatingAttention(std::int64_t maxSize, std::int64_t keep) {
    return {Case::rotatingAttention, maxSize, keep, {}};
  }
  static CacheLayerKind stateSpace() { return {Case::stateSpace, std::nullopt, 0, {}}; }
  static CacheLayerKind composite(std::vector<CacheLayerKind> children) {
    return {Case::composite, std::nullopt, 0, std::move(children)};
  }

  bool isAttention() const;
  bool isBoundedAttention() const;
  std::optional<std::int64_t> attentionMaxSize() const;
  bool operator==(const CacheLayerKind&) const = default;
};

CacheLayerKind attentionCacheKind(const std::optional<KVCacheConfiguration>& configuration);
/// A KVCacheSimple without a requested capacity, else a RotatingKVCache of that capacity.
std::shared_ptr<KVCache> makeAttentionKVCache(const std::optional<KVCacheConfiguration>& configuration);
/// Throws invalidSlidingWindow for a window below 1.
CacheLayerKind slidingWindowCacheKind(const std::optional<KVCacheConfiguration>& configuration,
                                      int window);
std::shared_ptr<KVCache> makeSlidingWindowKVCache(
    const std::optional<KVCacheConfiguration>& configuration, int window);
CacheLayerKind hybridAttentionCacheKind(const std::optional<KVCacheConfiguration>& configuration,
                                        std::optional<int> slidingWindow, bool usesSlidingWindow);
std::shared_ptr<KVCache> makeHybridAttentionKVCache(
    const std::optional<KVCacheConfiguration>& configuration, std::optional<int> slidingWindow,
    bool usesSlidingWindow);

/// One full-attention cache per entry of the provider's kvHeads, in layer order.
KVCacheList newCache(const KVCacheDimensionProvider& model,
                     const std::optional<KVCacheConfiguration>& configuration);

/// Brackets `body` with prepare(lengths:) and finalize() on every cache when lengths are given;
/// finalize() runs even when the body throws.
template <typename F>
auto withPreparedCache(const KVCacheList& caches, const std::optional<std::vector<int>>& lengths,
                       F&& body) -> decltype(body()) {
  if (!lengths || caches.empty()) return body();
  for (const auto& c : caches) c->prepare(lengths);
  struct Finalizer {
    const KVCacheList& caches;
    ~Finalizer() {
      for (const auto& c : caches) c->finalize();
    }
  } finalizer{caches};
  return body();
}

}  // namespace corvane
