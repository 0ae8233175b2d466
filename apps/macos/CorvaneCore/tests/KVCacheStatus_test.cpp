#include "CorvaneCore/KVCache/KVCacheStatus.h"

#include <gtest/gtest.h>

#include "CorvaneCore/KVCache/ArraysCache.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/QuantizedKVCache.h"
#include "CorvaneCore/KVCache/RotatingKVCache.h"
#include "CorvaneCore/LanguageModel/Qwen2.h"
#include "CorvaneCore/tests/KVCacheTestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using namespace kvtest;
using Source = KVCacheLayerStatus::CapacitySource;
using KeyPrecision = TurboQuantKVCacheConfiguration::KeyPrecision;
using ValuePrecision = TurboQuantKVCacheConfiguration::ValuePrecision;

std::shared_ptr<KVCacheSimple> simple(int tokens = 0, int headDim = 64) {
  return filledSimple(tokens, headDim, 0.0f);
}

std::optional<Error> errorOf(const KVCacheList& caches, const KVCacheConfiguration& c) {
  try {
    validateKVCacheCompatibility(caches, c);
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

TEST(KVCacheCompatibility, CapacityIsRealizedOnlyByRequestedRings) {
  KVCacheConfiguration bounded;
  bounded.capacity = KVCacheConfiguration::Capacity(512, 4);
  KVCacheList made{makeAttentionKVCache(bounded), makeAttentionKVCache(bounded),
                   makeSlidingWindowKVCache(bounded, 128), std::make_shared<MambaCache>()};
  EXPECT_FALSE(errorOf(made, bounded));
  KVCacheList plain{simple(), simple(), simple(), makeSlidingWindowKVCache(std::nullopt, 64)};
  EXPECT_EQ(errorOf(plain, bounded), Error::incompatibleCapacity(512, 3));
  KVCacheList otherSize{std::make_shared<RotatingKVCache>(256, 4)};
  std::static_pointer_cast<RotatingKVCache>(otherSize[0])->capacityOrigin =
      RotatingKVCache::CapacityOrigin::requested;
  EXPECT_EQ(errorOf(otherSize, bounded), Error::incompatibleCapacity(512, 1));
}

TEST(KVCacheCompatibility, PoliciesOverSupportedAndUnsupportedLayers) {
  const auto turbo = Strategy::turboQuant(TurboQuantKVCacheConfiguration::balanced());
  for (Policy p : {Policy::requireAtLeastOneLayer, Policy::requireAllLayers})
    EXPECT_EQ(errorOf({}, configuration(turbo, p)),
              Error::noCompatibleLayers(KVCacheStrategyIdentifier::turboQuant()));
  EXPECT_FALSE(errorOf({}, configuration(turbo)));

  KVCacheList mixed{std::make_shared<RotatingKVCache>(64, 0),
                    std::make_shared<RotatingKVCache>(64, 0)};
  for (int i = 0; i < 10; ++i) mixed.push_back(simple());
  // Empty simple layers can take TurboQuant; the two sliding-window layers cannot.
  EXPECT_EQ(errorOf(mixed, configuration(turbo, Policy::requireAllLayers)),
            Error::incompatibleLayers(KVCacheStrategyIdentifier::turboQuant(), 2));
  EXPECT_FALSE(errorOf(mixed, configuration(turbo, Policy::requireAtLeastOneLayer)));
  KVCacheList affineLayers{std::make_shared<RotatingKVCache>(64, 0), simple(),
                           std::make_shared<QuantizedKVCache>(64, 4)};
  const auto fourBit = Strategy::affine(AffineKVCacheConfiguration::fourBit());
  EXPECT_EQ(errorOf(affineLayers, configuration(fourBit, Policy::requireAllLayers)),
            Error::incompatibleLayers(KVCacheStrategyIdentifier::affine(), 1));
  EXPECT_FALSE(errorOf(affineLayers, configuration(fourBit, Policy::requireAtLeastOneLayer)));
  EXPECT_EQ(errorOf(affineLayers, configuration(Strategy::fullPrecision())),
            Error::incompatibleLayers(KVCacheStrategyIdentifier::fullPrecision(), 1));

  // No group size among 32, 64, 128 divides a head dimension of 80.
  const auto affine = Strategy::affine(AffineKVCacheConfiguration::fourBit());
  KVCacheList odd{simple(3, 80), simple(3, 80)};
  EXPECT_EQ(errorOf(odd, configuration(affine, Policy::requireAllLayers)),
            Error::noCompatibleLayers(KVCacheStrategyIdentifier::affine()));
  auto statuses = kvCacheLayerStatuses(odd, configuration(affine));
  EXPECT_EQ(statuses[0].state, State::skipped);
  EXPECT_EQ(statuses[0].reason, Reason::unsupportedShape);
}

TEST(KVCacheCompatibility, TurboQuantProtectsTheOuterLayers) {
  // An affine layer can stand in for TurboQuant only at a protected boundary, so the number of
  // supported layers shows where the protection falls.
  struct Case {
    int layers;
    KeyPrecision keys;
    ValuePrecision values;
    std::vector<int> protectedLayers;
  };
  for (const Case& k :
       std::vector<Case>{{6, KeyPrecision::twoBit(), ValuePrecision::fourBit(), {0, 1, 4, 5}},
                         {3, KeyPrecision::twoBit(), ValuePrecision::fourBit(), {0, 2}},
                         {1, KeyPrecision::twoBit(), ValuePrecision::fourBit(), {}},
                         {6, KeyPrecision::fp16(), ValuePrecision::threeBit(), {}},
                         {6, KeyPrecision::fp16(), ValuePrecision::twoBit(), {0, 1, 4, 5}}}) {
    KVCacheList caches;
    for (int i = 0; i < k.layers; ++i) caches.push_back(std::make_shared<QuantizedKVCache>(64, 8));
    auto c =
        configuration(Strategy::turboQuant(TurboQuantKVCacheConfiguration(k.keys, k.values, 0)),
                      Policy::requireAllLayers);
    const auto error = errorOf(caches, c);
    const int unprotected = k.layers - static_cast<int>(k.protectedLayers.size());
    if (k.protectedLayers.empty())
      EXPECT_EQ(error, Error::noCompatibleLayers(KVCacheStrategyIdentifier::turboQuant()));
    else if (unprotected > 0)
      EXPECT_EQ(error,
                Error::incompatibleLayers(KVCacheStrategyIdentifier::turboQuant(), unprotected));
    else
      EXPECT_FALSE(error);
    std::vector<int> active;
    for (const auto& s : kvCacheLayerStatuses(caches, c)) {
      if (s.state == State::active) {
        EXPECT_EQ(s.reason, Reason::boundaryProtection);
        active.push_back(s.path[0]);
      } else {
        EXPECT_EQ(s.reason, Reason::differentStrategy);
      }
    }
    EXPECT_EQ(active, k.protectedLayers) << k.layers;
  }
}

TEST(KVCacheLayerStatuses, KindsStatesAndReasons) {
  auto wrapped = std::make_shared<MaterializedKVCache>(std::make_shared<RotatingKVCache>(32, 0));
  KVCacheList caches{
      simple(4), simple(5), wrapped, std::make_shared<MambaCache>(),
      std::make_shared<CacheList>(KVCacheList{std::make_shared<ArraysCache>(2), simple()})};
  const auto affine = configuration(Strategy::affine(AffineKVCacheConfiguration(4, 64, 4)));
  auto s = kvCacheLayerStatuses(caches, affine);
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].state, State::pending);  // offset equal to the compression start
  EXPECT_EQ(s[0].reason, Reason::awaitingCompressionStart);
  EXPECT_EQ(s[1].state, State::skipped);  // past the start yet still uncompressed
  EXPECT_EQ(s[2].reason, Reason::modelRequirement);
  EXPECT_EQ(s[2].capacitySource, Source::modelDefined);
  EXPECT_EQ(s[2].kind, CacheLayerKind::rotatingAttention(32, 0));
  EXPECT_EQ(s[3].state, State::notApplicable);
  EXPECT_EQ(s[3].reason, Reason::nonAttentionState);
  EXPECT_FALSE(s[3].capacitySource || s[3].resolvedStrategy);
  EXPECT_EQ(s[4].path, (std::vector<int>{4, 0}));
  EXPECT_EQ(s[5].path, (std::vector<int>{4, 1}));
  EXPECT_EQ(s[5].capacitySource, Source::unbounded);

  auto full = kvCacheLayerStatuses(caches, std::nullopt);
  EXPECT_EQ(full[2].state, State::active);
  EXPECT_EQ(full[0].resolvedStrategy, KVCacheStrategyIdentifier::fullPrecision());
  EXPECT_EQ(cacheLayerKind(*caches[4]),
            CacheLayerKind::composite(
                {CacheLayerKind::stateSpace(), CacheLayerKind::attention(std::nullopt)}));

  KVCacheStatus status(caches, affine, KVCacheStatus::Phase::realized, 9);
  EXPECT_TRUE(status.isHybrid());
  EXPECT_EQ(status.pendingLayerCount(), 2);
  EXPECT_EQ(status.skippedLayerCount(), 2);
  EXPECT_EQ(status.compressedLayerCount(), 0);
  EXPECT_EQ(status.requestedStrategy(), KVCacheStrategyIdentifier::affine());
  EXPECT_EQ(status.attentionMaxSizes()[2], 32);
}

TEST(KVCacheStatus, CapacityDispositions) {
  KVCacheConfiguration bounded;
  bounded.capacity = KVCacheConfiguration::Capacity(128, 2);
  using D = KVCacheStatus::CapacityDisposition;
  struct Case {
    KVCacheList caches;
    D disposition;
    int applied, unapplied;
  };
  for (const Case& k : std::vector<Case>{
           {{makeAttentionKVCache(bounded), makeAttentionKVCache(bounded)}, D::fullyApplied, 2, 0},
           {{makeAttentionKVCache(bounded), makeAttentionKVCache(bounded), simple()},
            D::partiallyApplied,
            2,
            1},
           {{simple(), makeSlidingWindowKVCache(std::nullopt, 64)}, D::ignored, 0, 1},
           {{std::make_shared<MambaCache>()}, D::unsupported, 0, 0}}) {
    KVCacheStatus status(k.caches, bounded, KVCacheStatus::Phase::planned, std::nullopt);
    EXPECT_EQ(status.capacityDisposition, k.disposition);
    EXPECT_EQ(status.capacityAppliedLayerCount, k.applied);
    EXPECT_EQ(status.capacityUnappliedLayerCount, k.unapplied);
  }
  KVCacheStatus unrequested({simple()}, std::nullopt, KVCacheStatus::Phase::planned, std::nullopt);
  EXPECT_EQ(unrequested.capacityDisposition, D::notRequested);
  EXPECT_FALSE(unrequested.requestedStrategy());

  Qwen2Configuration c;
  c.hiddenSize = 8;
  c.hiddenLayers = 3;
  c.intermediateSize = 8;
  c.attentionHeads = 2;
  c.rmsNormEps = 1e-5f;
  c.vocabularySize = 4;
  c.kvHeads = 1;
  Qwen2Model model(c);
  KVCacheStatus planned = model.cacheStatus(bounded);
  EXPECT_EQ(planned.phase, KVCacheStatus::Phase::planned);
  EXPECT_EQ(planned.layers.size(), 3u);
  EXPECT_EQ(planned.capacityDisposition, D::fullyApplied);
  EXPECT_FALSE(planned.processedTokenCount);
}

}  // namespace
}  // namespace corvane
