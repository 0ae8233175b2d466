#include <gtest/gtest.h>

#include "CorvaneCore/KVCache/ArraysCache.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneCore/KVCache/PromptCache.h"
#include "CorvaneCore/KVCache/QuantizedKVCache.h"
#include "CorvaneCore/KVCache/RotatingKVCache.h"
#include "CorvaneCore/tests/KVCacheTestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using namespace kvtest;

std::shared_ptr<KVCacheSimple> simple(int tokens = 0, int headDim = 64) {
  return filledSimple(tokens, headDim, 1.0f);
}

bool isQuantized(const std::shared_ptr<KVCache>& c) {
  return dynamic_cast<QuantizedKVCache*>(c.get()) != nullptr;
}

std::vector<Reason> skippedReasons(const KVCacheApplicationResult& r) {
  std::vector<Reason> out;
  for (const auto& s : r.skipped) out.push_back(*s.reason);
  return out;
}

const auto affineFromFour = Strategy::affine(AffineKVCacheConfiguration(4, 64, 4));

TEST(ApplyKVCacheConfiguration, ConvertsLayersPastTheStartAndCountsTheRest) {
  auto nested =
      std::make_shared<CacheList>(KVCacheList{std::make_shared<ArraysCache>(2), simple(6)});
  auto wrapped = std::make_shared<MaterializedKVCache>(simple(9));
  KVCacheList caches{simple(5),
                     simple(4),
                     std::make_shared<RotatingKVCache>(32, 0),
                     std::make_shared<MambaCache>(),
                     nested,
                     wrapped};
  const auto c = configuration(affineFromFour);

  auto first = applyKVCacheConfiguration(caches, c);
  EXPECT_EQ(first.convertedLayerCount, 2);
  EXPECT_EQ(first.alreadyCompatibleLayerCount, 0);
  EXPECT_EQ(first.pendingLayerCount, 1);
  EXPECT_EQ(skippedReasons(first),
            (std::vector<Reason>{Reason::slidingWindow, Reason::modelRequirement}));
  EXPECT_EQ(first.skipped[0].path, (std::vector<int>{2}));
  EXPECT_TRUE(isQuantized(caches[0]));
  EXPECT_EQ(caches[0]->offset(), 5);
  EXPECT_FALSE(isQuantized(caches[1]));
  EXPECT_EQ(caches[4], nested);  // the list object stays, its child is replaced
  EXPECT_TRUE(isQuantized(nested->caches()[1]));
  EXPECT_EQ(caches[5], wrapped);
  EXPECT_FALSE(isQuantized(wrapped->storage));

  // The pending layer converts once it has passed the start; converted layers are left alone.
  auto converted = caches[0];
  caches[1]->update(tensor::ones({1, 1, 1, 64}), tensor::ones({1, 1, 1, 64}));
  auto second = applyKVCacheConfiguration(caches, c);
  EXPECT_EQ(second.convertedLayerCount, 1);
  EXPECT_EQ(second.alreadyCompatibleLayerCount, 2);
  EXPECT_EQ(second.pendingLayerCount, 0);
  EXPECT_EQ(caches[0], converted);
  EXPECT_TRUE(isQuantized(caches[1]));
  auto statuses = kvCacheLayerStatuses(caches, c);
  EXPECT_EQ(statuses[0].state, State::active);
  EXPECT_EQ(statuses[0].resolvedStrategy, KVCacheStrategyIdentifier::affine());
}

// Strategies whose caches this build cannot make convert nothing: every attention layer is
// reported unsupported and the policy decides.
TEST(ApplyKVCacheConfiguration, ResultsAndErrorsByStrategyAndPolicy) {
  const auto turbo = Strategy::turboQuant(TurboQuantKVCacheConfiguration::balanced());
  const auto varn =
      Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration::balanced());
  const auto affine = Strategy::affine(AffineKVCacheConfiguration::fourBit());
  auto layers = [] { return KVCacheList{simple(5), simple(0), std::make_shared<MambaCache>()}; };
  auto odd = [] { return KVCacheList{simple(3, 80), simple(3, 80)}; };
  auto withQuantized = [] {
    return KVCacheList{simple(5), std::make_shared<QuantizedKVCache>(64, 4)};
  };
  struct Case {
    const char* name;
    KVCacheList caches;
    KVCacheConfiguration configuration;
    std::optional<std::string> error;
    int converted = 0, compatible = 0, pending = 0;
    std::vector<Reason> skipped = {};
  };
  std::vector<Case> cases;
  // The simple layer past the start becomes a TurboQuant cache that has not compressed yet, so
  // it and the empty layer are both pending.
  for (auto policy : {Policy::allowPartial, Policy::requireAtLeastOneLayer,
                      Policy::requireAllLayers})
    cases.push_back({"turbo", layers(), configuration(turbo, policy), std::nullopt, 1, 0, 2, {}});
  // The variance-normalized cache takes the layer past the start at once.
  for (auto policy : {Policy::allowPartial, Policy::requireAllLayers})
    cases.push_back({"varn", layers(), configuration(varn, policy), std::nullopt, 1, 0, 1, {}});
  cases.push_back({"turbo keeps an affine layer aside",
                   withQuantized(),
                   configuration(turbo),
                   std::nullopt,
                   1,
                   0,
                   1,
                   {Reason::differentStrategy}});
  cases.push_back({"affine, odd heads, partial",
                   odd(),
                   configuration(affine),
                   std::nullopt,
                   0,
                   0,
                   0,
                   {Reason::unsupportedShape, Reason::unsupportedShape}});
  cases.push_back({"affine, odd heads, all", odd(), configuration(affine, Policy::requireAllLayers),
                   "KV-cache strategy affine is not supported by any attention layer."});
  cases.push_back({"affine over a converted layer",
                   withQuantized(),
                   configuration(affine, Policy::requireAllLayers),
                   std::nullopt,
                   1,
                   1,
                   0,
                   {}});
  cases.push_back({"full precision",
                   KVCacheList{simple(5), std::make_shared<RotatingKVCache>(8, 0)},
                   configuration(Strategy::fullPrecision()),
                   std::nullopt,
                   0,
                   2,
                   0,
                   {}});
  cases.push_back({"full precision refuses compressed layers", withQuantized(),
                   configuration(Strategy::fullPrecision()),
                   "KV-cache strategy full-precision is unsupported by 1 attention layer(s)."});
  cases.push_back({"empty list", KVCacheList{}, configuration(affine), std::nullopt, 0, 0, 0, {}});
  cases.push_back({"empty list, at least one", KVCacheList{},
                   configuration(affine, Policy::requireAtLeastOneLayer),
                   "KV-cache strategy affine is not supported by any attention layer."});

  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    const KVCacheList before = k.caches;
    try {
      auto r = applyKVCacheConfiguration(k.caches, k.configuration);
      EXPECT_FALSE(k.error) << "no error thrown";
      EXPECT_EQ(r.convertedLayerCount, k.converted);
      EXPECT_EQ(r.alreadyCompatibleLayerCount, k.compatible);
      EXPECT_EQ(r.pendingLayerCount, k.pending);
      EXPECT_EQ(skippedReasons(r), k.skipped);
      for (const auto& s : r.skipped) EXPECT_EQ(s.state, State::skipped);
    } catch (const Error& e) {
      ASSERT_TRUE(k.error) << e.what();
      EXPECT_EQ(std::string(e.what()), *k.error);
      EXPECT_EQ(k.caches, before);  // nothing touched
    }
    if (k.converted == 0) {
      EXPECT_EQ(k.caches, before);
    }
  }
}

TEST(PromptCache, TrimmingEveryLayerOrNone) {
  KVCacheList empty;
  EXPECT_TRUE(canTrimPromptCache(empty));
  EXPECT_EQ(trimPromptCache(empty, 3), 0);

  KVCacheList two{simple(10), simple(4)};
  EXPECT_EQ(trimPromptCache(two, 6), 6);
  EXPECT_EQ(two[0]->offset(), 4);
  EXPECT_EQ(two[1]->offset(), 0);

  KVCacheList blocked{simple(10), std::make_shared<ArraysCache>(2)};
  EXPECT_FALSE(canTrimPromptCache(blocked));
  EXPECT_EQ(trimPromptCache(blocked, 6), 0);
  EXPECT_EQ(blocked[0]->offset(), 10);
}

TEST(PromptCache, AffinePassWaitsForTheStartAndKeepsUnfitLayers) {
  KVCacheList empty;
  EXPECT_TRUE(maybeAffineQuantizeKVCache(empty, 4, 64, 0));

  KVCacheList caches{simple(0), std::make_shared<RotatingKVCache>(16, 0),
                     std::make_shared<MambaCache>()};
  EXPECT_FALSE(maybeAffineQuantizeKVCache(caches, 4, 64, 0));
  EXPECT_FALSE(isQuantized(caches[0]));
  caches[0]->update(tensor::ones({1, 1, 1, 64}), tensor::ones({1, 1, 1, 64}));
  EXPECT_TRUE(maybeAffineQuantizeKVCache(caches, 4, 64, 0));
  auto q = std::dynamic_pointer_cast<QuantizedKVCache>(caches[0]);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bits(), 4);
  EXPECT_EQ(q->offset(), 1);
  EXPECT_TRUE(dynamic_cast<RotatingKVCache*>(caches[1].get()));

  KVCacheList odd{simple(2, 80)};
  EXPECT_TRUE(maybeAffineQuantizeKVCache(odd, 4, 64, 0));
  EXPECT_FALSE(isQuantized(odd[0]));
}

}  // namespace
}  // namespace corvane
