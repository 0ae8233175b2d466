#pragma once

#include <optional>
#include <set>

#include "CorvaneCore/KVCache/CacheFactories.h"
#include "CorvaneCore/KVCache/CacheList.h"
#include "CorvaneCore/KVCache/KVCacheConfiguration.h"

namespace corvane {

/// Wraps a cache the model needs kept as it is: configuration never converts it.
class MaterializedKVCache final : public KVCache, public CacheCapabilityProviding {
 public:
  explicit MaterializedKVCache(std::shared_ptr<KVCache> storage) : storage(std::move(storage)) {}

  CacheCapabilities capabilities() const override { return cacheCapabilities(*storage); }
  std::vector<tensor::Array> innerState() const override { return storage->innerState(); }
  std::int64_t offset() const override { return storage->offset(); }
  RoPEOffset ropeOffset() const override { return storage->ropeOffset(); }
  std::optional<std::int64_t> maxSize() const override { return storage->maxSize(); }
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array& k,
                                                 const tensor::Array& v) override {
    return storage->update(k, v);
  }
  std::vector<tensor::Array> state() const override { return storage->state(); }
  void setState(const std::vector<tensor::Array>& s) override { storage->setState(s); }
  std::vector<std::string> metaState() const override { return storage->metaState(); }
  void setMetaState(const std::vector<std::string>& m) override { storage->setMetaState(m); }
  bool isTrimmable() const override { return storage->isTrimmable(); }
  bool isTrimmable(std::int64_t after) const override { return storage->isTrimmable(after); }
  std::int64_t trim(std::int64_t n) override { return storage->trim(n); }
  AttentionMaskMode makeMask(int n, std::optional<int> w, bool a) const override {
    return storage->makeMask(n, w, a);
  }
  std::shared_ptr<KVCache> copy() const override {
    return std::make_shared<MaterializedKVCache>(storage->copy());
  }
  void prepare(const std::optional<std::vector<int>>& l) override { storage->prepare(l); }
  void prepare(const std::optional<tensor::Array>& l) override { storage->prepare(l); }
  void finalize() override { storage->finalize(); }

  std::shared_ptr<KVCache> storage;
};

/// The status of one leaf cache against a requested configuration.
struct KVCacheLayerStatus {
  enum class State { active, pending, skipped, notApplicable };
  enum class Reason {
    awaitingCompressionStart,
    boundaryProtection,
    slidingWindow,
    unsupportedShape,
    modelRequirement,
    differentStrategy,
    nonAttentionState,
    frontTrimmed,  // a chunked cache that has cut its front stays uncompressed
  };
  enum class CapacitySource { unbounded, modelDefined, requested, implementationDefined };

  std::vector<int> path;
  CacheLayerKind kind;
  std::optional<CapacitySource> capacitySource;
  State state = State::active;
  std::optional<KVCacheStrategyIdentifier> resolvedStrategy;
  std::optional<Reason> reason;
  bool operator==(const KVCacheLayerStatus&) const = default;
};

/// The kind of an existing cache (wrappers looked through, lists as composites).
CacheLayerKind cacheLayerKind(const KVCache& cache);
/// The leaf caches of a list, depth-first through nested cache lists, with their paths.
std::vector<KVCacheLeaf> kvCacheLeaves(const KVCacheList& caches);
/// Paths of the first and last attention layers that aggressive TurboQuant settings keep at
/// 8-bit affine precision instead (empty for fp16 or 8-bit keys with values above 2 bits).
std::set<std::vector<int>> turboQuantBoundaryPaths(const std::vector<KVCacheLeaf>& leaves,
                                                   int keyBits, int valueBits);
/// One status per leaf, in leaf order; no configuration counts as full precision without capacity.
std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(
    const KVCacheList& caches, const std::optional<KVCacheConfiguration>& configuration);
/// Throws KVCacheConfigurationError when the caches cannot honour the configuration under its
/// compatibility policy; never changes a cache.
void validateKVCacheCompatibility(const KVCacheList& caches,
                                  const KVCacheConfiguration& configuration);

/// What one application of a configuration did to a model's caches.
struct KVCacheApplicationResult {
  int convertedLayerCount = 0;
  int alreadyCompatibleLayerCount = 0;
  int pendingLayerCount = 0;
  std::vector<KVCacheLayerStatus> skipped;
  bool operator==(const KVCacheApplicationResult&) const = default;
};

/// Validates the caches (throwing before anything changes), then converts, in place, the layers
/// that have passed the strategy's compression start. Meant to be called again after steps that
/// add tokens; converted layers are left alone.
KVCacheApplicationResult applyKVCacheConfiguration(KVCacheList& cache,
                                                   const KVCacheConfiguration& configuration);

/// Summary of a model's caches against a requested configuration.
struct KVCacheStatus {
  enum class Phase { planned, realized };
  enum class CapacityDisposition {
    notRequested,
    fullyApplied,
    partiallyApplied,
    unsupported,
    ignored
  };

  Phase phase = Phase::planned;
  std::optional<KVCacheConfiguration> requestedConfiguration;
  std::vector<KVCacheLayerStatus> layers;
  std::optional<int> processedTokenCount;
  CapacityDisposition capacityDisposition = CapacityDisposition::notRequested;
  int capacityAppliedLayerCount = 0;
  int capacityUnappliedLayerCount = 0;

  KVCacheStatus() = default;
  KVCacheStatus(const KVCacheList& cache, const std::optional<KVCacheConfiguration>& configuration,
                Phase phase, std::optional<int> processedTokenCount);

  bool isHybrid() const;
  std::vector<std::optional<std::int64_t>> attentionMaxSizes() const;
  std::optional<KVCacheStrategyIdentifier> requestedStrategy() const;
  int compressedLayerCount() const;
  int pendingLayerCount() const;
  int skippedLayerCount() const;
  bool operator==(const KVCacheStatus&) const = default;
};

struct CapacityDispositionResult {
  KVCacheStatus::CapacityDisposition disposition;
  int applied;
  int unapplied;
};
CapacityDispositionResult capacityDisposition(
    const std::vector<KVCacheLayerStatus>& layers,
    const std::optional<KVCacheConfiguration::Capacity>& capacity);

}  // namespace corvane
