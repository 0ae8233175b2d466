#include "CorvaneCore/KVCache/KVCacheStatus.h"

#include <algorithm>
#include <set>

#include "CorvaneCore/KVCache/ArraysCache.h"
#include "CorvaneCore/KVCache/ChunkedKVCache.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/PromptCache.h"
#include "CorvaneCore/KVCache/QuantizedKVCache.h"
#include "CorvaneCore/KVCache/RotatingKVCache.h"
#include "CorvaneCore/KVCache/TurboQuantKVCache.h"
#include "CorvaneCore/KVCache/VarianceNormalizedKVCache.h"

namespace corvane {

namespace {

enum class LeafKind { stateSpace, rotating, turboQuant, varianceNormalized, quantized, simple, other };

LeafKind leafKind(const KVCache& c) {
  if (dynamic_cast<const ArraysCache*>(&c)) return LeafKind::stateSpace;
  if (dynamic_cast<const RotatingKVCache*>(&c)) return LeafKind::rotating;
  if (dynamic_cast<const TurboQuantKVCache*>(&c)) return LeafKind::turboQuant;
  if (dynamic_cast<const VarianceNormalizedKVCache*>(&c)) return LeafKind::varianceNormalized;
  if (dynamic_cast<const QuantizedKVCache*>(&c)) return LeafKind::quantized;
  if (dynamic_cast<const KVCacheSimple*>(&c)) return LeafKind::simple;
  return LeafKind::other;
}

const KVCache& lookedThrough(const KVCache& c) {
  if (auto* m = dynamic_cast<const MaterializedKVCache*>(&c)) return *m->storage;
  return c;
}

enum class Support { supported, unsupported, notApplicable };

bool holdsBothBuffers(const KVCacheSimple& c) {
  return c.keys() && c.values();
}

Support strategySupport(const KVCacheLeaf& leaf, const KVCacheConfiguration& configuration,
                        const std::set<std::vector<int>>& protectedPaths) {
  const auto& strategy = configuration.strategy;
  switch (leafKind(*leaf.cache)) {
    case LeafKind::stateSpace:
      return Support::notApplicable;
    case LeafKind::rotating:
    case LeafKind::other:
      return strategy.isFullPrecision() ? Support::supported : Support::unsupported;
    case LeafKind::quantized:
      if (strategy.affineConfiguration()) return Support::supported;
      if (strategy.turboQuantConfiguration() && protectedPaths.count(leaf.path))
        return Support::supported;
      return Support::unsupported;
    case LeafKind::turboQuant:
      return strategy.turboQuantConfiguration() ? Support::supported : Support::unsupported;
    case LeafKind::varianceNormalized:
      return strategy.varianceNormalizedConfiguration() ? Support::supported
                                                        : Support::unsupported;
    case LeafKind::simple:
      break;
  }
  if (strategy.isFullPrecision()) return Support::supported;
  if (frontWasTrimmed(*leaf.cache)) return Support::unsupported;
  const auto& simple = static_cast<const KVCacheSimple&>(*leaf.cache);
  if (!holdsBothBuffers(simple)) return Support::supported;
  const int dk = simple.keys()->shape(3), dv = simple.values()->shape(3);
  auto verdict = [](bool ok) { return ok ? Support::supported : Support::unsupported; };
  if (const auto* affine = strategy.affineConfiguration())
    return verdict(supportedKVGroupSize(affine->groupSize(), dk, dv).has_value());
  if (const auto* turbo = strategy.turboQuantConfiguration()) {
    if (!protectedPaths.count(leaf.path) &&
        !(turbo->keyPrecision() == TurboQuantKVCacheConfiguration::KeyPrecision::affineEightBit()))
      return Support::supported;
    return verdict(supportedKVGroupSize(64, dk, dv).has_value());
  }
  const auto* vn = strategy.varianceNormalizedConfiguration();
  return verdict(canConvertToVarianceNormalized(dk, dv, vn->tileSize()));
}

std::set<std::vector<int>> protectedPathsFor(const std::vector<KVCacheLeaf>& leaves,
                                             const KVCacheConfiguration& configuration) {
  if (const auto* turbo = configuration.strategy.turboQuantConfiguration())
    return turboQuantBoundaryPaths(leaves, turbo->keyPrecision().bitWidth(),
                                   turbo->valuePrecision().bitWidth());
  return {};
}

int compressionStart(const KVCacheConfiguration::Strategy& s) {
  if (const auto* a = s.affineConfiguration()) return a->compressionStart();
  if (const auto* t = s.turboQuantConfiguration()) return t->compressionStart();
  if (const auto* v = s.varianceNormalizedConfiguration()) return v->compressionStart();
  return 0;
}

bool leafMissesCapacity(const KVCache& cache, const KVCacheConfiguration::Capacity& capacity) {
  const KVCache& c = lookedThrough(cache);
  if (leafKind(c) == LeafKind::stateSpace) return false;
  if (auto* r = dynamic_cast<const RotatingKVCache*>(&c)) {
    if (r->capacityOrigin == RotatingKVCache::CapacityOrigin::modelNative) return false;
    return !(r->maxCacheSize() == capacity.maxTokens() &&
             r->keep() == capacity.preservedPrefixTokens());
  }
  return true;
}

KVCacheLayerStatus layerStatus(const KVCacheLeaf& leaf, const KVCacheConfiguration& configuration,
                               const std::set<std::vector<int>>& protectedPaths) {
  using State = KVCacheLayerStatus::State;
  using Reason = KVCacheLayerStatus::Reason;
  using Source = KVCacheLayerStatus::CapacitySource;
  KVCacheLayerStatus status;
  status.path = leaf.path;
  status.kind = cacheLayerKind(*leaf.cache);
  const KVCache& seen = lookedThrough(*leaf.cache);
  if (auto* r = dynamic_cast<const RotatingKVCache*>(&seen))
    status.capacitySource = r->capacityOrigin == RotatingKVCache::CapacityOrigin::requested
                                ? Source::requested
                                : Source::modelDefined;
  else if (leafKind(seen) != LeafKind::stateSpace)
    status.capacitySource = seen.maxSize() ? Source::implementationDefined : Source::unbounded;

  const bool fullPrecision = configuration.strategy.isFullPrecision();
  auto set = [&](State s, std::optional<Reason> r) {
    status.state = s;
    status.reason = r;
  };
  switch (leafKind(*leaf.cache)) {
    case LeafKind::stateSpace:
      set(State::notApplicable, Reason::nonAttentionState);
      break;
    case LeafKind::rotating:
      status.resolvedStrategy = KVCacheStrategyIdentifier::fullPrecision();
      fullPrecision ? set(State::active, std::nullopt) : set(State::skipped, Reason::slidingWindow);
      break;
    case LeafKind::turboQuant:
      status.resolvedStrategy = KVCacheStrategyIdentifier::turboQuant();
      if (!configuration.strategy.turboQuantConfiguration())
        set(State::skipped, Reason::differentStrategy);
      else if (static_cast<const TurboQuantKVCache&>(*leaf.cache).isCompressed())
        set(State::active, std::nullopt);
      else
        set(State::pending, Reason::awaitingCompressionStart);
      break;
    case LeafKind::varianceNormalized:
      status.resolvedStrategy = KVCacheStrategyIdentifier::varianceNormalized();
      configuration.strategy.varianceNormalizedConfiguration()
          ? set(State::active, std::nullopt)
          : set(State::skipped, Reason::differentStrategy);
      break;
    case LeafKind::quantized:
      status.resolvedStrategy = KVCacheStrategyIdentifier::affine();
      if (configuration.strategy.affineConfiguration())
        set(State::active, std::nullopt);
      else if (configuration.strategy.turboQuantConfiguration() && protectedPaths.count(leaf.path))
        set(State::active, Reason::boundaryProtection);
      else
        set(State::skipped, Reason::differentStrategy);
      break;
    case LeafKind::simple:
      status.resolvedStrategy = KVCacheStrategyIdentifier::fullPrecision();
      if (fullPrecision)
        set(State::active, std::nullopt);
      else if (frontWasTrimmed(*leaf.cache))
        set(State::skipped, Reason::frontTrimmed);
      else if (strategySupport(leaf, configuration, protectedPaths) == Support::supported &&
               leaf.cache->offset() <= compressionStart(configuration.strategy))
        set(State::pending, Reason::awaitingCompressionStart);
      else
        set(State::skipped, Reason::unsupportedShape);
      break;
    case LeafKind::other:
      if (dynamic_cast<const MaterializedKVCache*>(leaf.cache.get())) {
        status.resolvedStrategy = KVCacheStrategyIdentifier::fullPrecision();
        fullPrecision ? set(State::active, std::nullopt)
                      : set(State::skipped, Reason::modelRequirement);
      } else {
        set(State::skipped, Reason::unsupportedShape);
      }
      break;
  }
  return status;
}

void collectLeaves(const KVCache& cache, std::vector<int> path, std::vector<KVCacheLeaf>& out,
                   const std::shared_ptr<KVCache>& handle) {
  if (auto* list = dynamic_cast<const CacheList*>(&cache)) {
    for (std::size_t j = 0; j < list->caches().size(); ++j) {
      std::vector<int> child = path;
      child.push_back(static_cast<int>(j));
      collectLeaves(*list->caches()[j], child, out, list->caches()[j]);
    }
    return;
  }
  out.push_back({std::move(path), handle});
}

}  // namespace

std::set<std::vector<int>> turboQuantBoundaryPaths(const std::vector<KVCacheLeaf>& leaves,
                                                   int keyBits, int valueBits) {
  if (!(keyBits >= 1 && keyBits <= 7) && valueBits > 2) return {};
  std::vector<std::vector<int>> eligible;
  for (const auto& leaf : leaves)
    if (const auto k = leafKind(*leaf.cache);
        k == LeafKind::simple || k == LeafKind::quantized || k == LeafKind::turboQuant)
      eligible.push_back(leaf.path);
  const std::size_t n = eligible.size();
  if (n < 2) return {};
  const std::size_t e = n <= 3 ? 1 : 2;
  std::set<std::vector<int>> out;
  for (std::size_t i = 0; i < e; ++i) {
    out.insert(eligible[i]);
    out.insert(eligible[n - 1 - i]);
  }
  return out;
}

CacheLayerKind cacheLayerKind(const KVCache& cache) {
  if (auto* m = dynamic_cast<const MaterializedKVCache*>(&cache))
    return cacheLayerKind(*m->storage);
  if (auto* r = dynamic_cast<const RotatingKVCache*>(&cache))
    return CacheLayerKind::rotatingAttention(r->maxCacheSize(), r->keep());
  if (dynamic_cast<const MambaCache*>(&cache)) return CacheLayerKind::stateSpace();
  if (auto* list = dynamic_cast<const CacheList*>(&cache)) {
    std::vector<CacheLayerKind> children;
    for (const auto& c : list->caches()) children.push_back(cacheLayerKind(*c));
    return CacheLayerKind::composite(std::move(children));
  }
  if (dynamic_cast<const ArraysCache*>(&cache)) return CacheLayerKind::stateSpace();
  return CacheLayerKind::attention(cache.maxSize());
}

std::vector<KVCacheLeaf> kvCacheLeaves(const KVCacheList& caches) {
  std::vector<KVCacheLeaf> out;
  for (std::size_t i = 0; i < caches.size(); ++i)
    collectLeaves(*caches[i], {static_cast<int>(i)}, out, caches[i]);
  return out;
}

std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(
    const KVCacheList& caches, const std::optional<KVCacheConfiguration>& configuration) {
  const KVCacheConfiguration c = configuration.value_or(KVCacheConfiguration{});
  const auto leaves = kvCacheLeaves(caches);
  const auto protectedPaths = protectedPathsFor(leaves, c);
  std::vector<KVCacheLayerStatus> out;
  for (const auto& leaf : leaves) out.push_back(layerStatus(leaf, c, protectedPaths));
  return out;
}

void validateKVCacheCompatibility(const KVCacheList& caches,
                                  const KVCacheConfiguration& configuration) {
  using Policy = KVCacheConfiguration::CompatibilityPolicy;
  const auto leaves = kvCacheLeaves(caches);
  if (configuration.capacity && !leaves.empty()) {
    const auto misses = std::count_if(leaves.begin(), leaves.end(), [&](const KVCacheLeaf& l) {
      return leafMissesCapacity(*l.cache, *configuration.capacity);
    });
    if (misses > 0)
      throw KVCacheConfigurationError::incompatibleCapacity(configuration.capacity->maxTokens(),
                                                            misses);
  }
  const auto identifier = configuration.strategy.identifier();
  // Compressed layers cannot return to full precision, whatever the policy.
  if (configuration.strategy.isFullPrecision()) {
    const auto compressed = std::count_if(leaves.begin(), leaves.end(), [](const KVCacheLeaf& l) {
      const auto k = leafKind(*l.cache);
      return k == LeafKind::quantized || k == LeafKind::turboQuant ||
             k == LeafKind::varianceNormalized;
    });
    if (compressed > 0) throw KVCacheConfigurationError::incompatibleLayers(identifier, compressed);
    return;
  }
  const auto protectedPaths = protectedPathsFor(leaves, configuration);
  int supported = 0, unsupported = 0;
  for (const auto& leaf : leaves) {
    switch (strategySupport(leaf, configuration, protectedPaths)) {
      case Support::supported:
        ++supported;
        break;
      case Support::unsupported:
        ++unsupported;
        break;
      case Support::notApplicable:
        break;
    }
  }
  switch (configuration.compatibility) {
    case Policy::allowPartial:
      return;
    case Policy::requireAtLeastOneLayer:
      if (supported == 0) throw KVCacheConfigurationError::noCompatibleLayers(identifier);
      return;
    case Policy::requireAllLayers:
      if (supported == 0) throw KVCacheConfigurationError::noCompatibleLayers(identifier);
      if (unsupported > 0)
        throw KVCacheConfigurationError::incompatibleLayers(identifier, unsupported);
      return;
  }
}

KVCacheApplicationResult applyKVCacheConfiguration(KVCacheList& cache,
                                                   const KVCacheConfiguration& configuration) {
  validateKVCacheCompatibility(cache, configuration);
  const auto before = kvCacheLeaves(cache);
  const auto& strategy = configuration.strategy;
  if (const auto* affine = strategy.affineConfiguration())
    maybeAffineQuantizeKVCache(cache, affine->bits(), affine->groupSize(),
                               affine->compressionStart());
  else if (const auto* turbo = strategy.turboQuantConfiguration())
    maybeTurboQuantizeKVCache(cache, turbo->keyPrecision().bitWidth(),
                              turbo->valuePrecision().bitWidth(), turbo->compressionStart());
  else if (const auto* vn = strategy.varianceNormalizedConfiguration())
    maybeVarianceNormalizeKVCache(cache, vn->keyBits(), vn->valueBits(), vn->tileSize(),
                                  vn->sinkhornIterations(), vn->compressionStart());
  const auto after = kvCacheLeaves(cache);
  const auto statuses = kvCacheLayerStatuses(cache, configuration);

  KVCacheApplicationResult result;
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i)
    if (leafKind(*before[i].cache) == LeafKind::simple) {
      const auto k = leafKind(*after[i].cache);
      if (k == LeafKind::quantized || k == LeafKind::turboQuant ||
          k == LeafKind::varianceNormalized)
        ++result.convertedLayerCount;
    }
  const auto protectedPaths = protectedPathsFor(before, configuration);
  for (const auto& leaf : before) {
    if (leafKind(*leaf.cache) == LeafKind::simple) {
      if (strategy.isFullPrecision()) ++result.alreadyCompatibleLayerCount;
    } else if (strategySupport(leaf, configuration, protectedPaths) == Support::supported) {
      ++result.alreadyCompatibleLayerCount;
    }
  }
  for (const auto& s : statuses) {
    if (s.state == KVCacheLayerStatus::State::pending) ++result.pendingLayerCount;
    if (s.state == KVCacheLayerStatus::State::skipped) result.skipped.push_back(s);
  }
  return result;
}

CapacityDispositionResult capacityDisposition(
    const std::vector<KVCacheLayerStatus>& layers,
    const std::optional<KVCacheConfiguration::Capacity>& capacity) {
  using D = KVCacheStatus::CapacityDisposition;
  using Source = KVCacheLayerStatus::CapacitySource;
  if (!capacity) return {D::notRequested, 0, 0};
  int applied = 0, unapplied = 0;
  for (const auto& layer : layers) {
    if (!layer.kind.isAttention() || layer.capacitySource == Source::modelDefined) continue;
    const bool realized = layer.kind.kind == CacheLayerKind::Case::rotatingAttention &&
                          layer.capacitySource == Source::requested &&
                          layer.kind.maxSize == capacity->maxTokens() &&
                          layer.kind.keep == capacity->preservedPrefixTokens();
    realized ? ++applied : ++unapplied;
  }
  if (applied + unapplied == 0) return {D::unsupported, 0, 0};
  if (unapplied == 0) return {D::fullyApplied, applied, 0};
  if (applied > 0) return {D::partiallyApplied, applied, unapplied};
  return {D::ignored, 0, unapplied};
}

KVCacheStatus::KVCacheStatus(const KVCacheList& cache,
                             const std::optional<KVCacheConfiguration>& configuration, Phase p,
                             std::optional<int> processed)
    : phase(p), requestedConfiguration(configuration), processedTokenCount(processed) {
  layers = kvCacheLayerStatuses(cache, configuration);
  auto result =
      corvane::capacityDisposition(layers, configuration ? configuration->capacity : std::nullopt);
  capacityDisposition = result.disposition;
  capacityAppliedLayerCount = result.applied;
  capacityUnappliedLayerCount = result.unapplied;
}

namespace {
bool containsStateSpace(const CacheLayerKind& k) {
  if (k.kind == CacheLayerKind::Case::stateSpace) return true;
  return std::any_of(k.children.begin(), k.children.end(), containsStateSpace);
}
}  // namespace

bool KVCacheStatus::isHybrid() const {
  const bool attention =
      std::any_of(layers.begin(), layers.end(), [](auto& l) { return l.kind.isAttention(); });
  const bool stateSpace =
      std::any_of(layers.begin(), layers.end(), [](auto& l) { return containsStateSpace(l.kind); });
  return attention && stateSpace;
}

std::vector<std::optional<std::int64_t>> KVCacheStatus::attentionMaxSizes() const {
  std::vector<std::optional<std::int64_t>> out;
  for (const auto& l : layers) out.push_back(l.kind.attentionMaxSize());
  return out;
}

std::optional<KVCacheStrategyIdentifier> KVCacheStatus::requestedStrategy() const {
  if (!requestedConfiguration) return std::nullopt;
  return requestedConfiguration->strategy.identifier();
}

int KVCacheStatus::compressedLayerCount() const {
  return static_cast<int>(std::count_if(layers.begin(), layers.end(), [](auto& l) {
    return l.state == KVCacheLayerStatus::State::active &&
           !(l.resolvedStrategy &&
             *l.resolvedStrategy == KVCacheStrategyIdentifier::fullPrecision());
  }));
}

int KVCacheStatus::pendingLayerCount() const {
  return static_cast<int>(std::count_if(layers.begin(), layers.end(), [](auto& l) {
    return l.state == KVCacheLayerStatus::State::pending;
  }));
}

int KVCacheStatus::skippedLayerCount() const {
  return static_cast<int>(std::count_if(layers.begin(), layers.end(), [](auto& l) {
    return l.state == KVCacheLayerStatus::State::skipped;
  }));
}

}  // namespace corvane
