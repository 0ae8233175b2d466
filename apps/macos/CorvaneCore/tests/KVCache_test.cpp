#include <gtest/gtest.h>

#include "CorvaneCore/KVCache/ArraysCache.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CacheFactories.h"
#include "CorvaneCore/KVCache/CacheList.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/RotatingKVCache.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;
using Kind = AttentionMaskMode::Kind;

// Keys/values [1, 1, T, 1] whose single feature is the token id, so buffers read as id lists.
Array tokens(std::vector<float> ids) {
  return Array(ids, {1, 1, static_cast<int>(ids.size()), 1});
}
std::vector<float> ids(const Array& a) {
  return tensor::astype(a, tensor::float32).to_vector<float>();
}
std::vector<bool> bools(const Array& a) {
  return a.to_vector<bool>();
}

TEST(BaseKVCache, DefaultsAndMaskRule) {
  BaseKVCache cache;
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_TRUE(cache.capabilities().isEmpty());
  EXPECT_FALSE(cache.maxSize());
  EXPECT_EQ(cache.ropeOffset().scalar, 0);
  EXPECT_TRUE(cache.state().empty());
  EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
  EXPECT_FALSE(cache.isTrimmable());
  EXPECT_EQ(cache.trim(5), 0);
  cache.setMetaState(cache.metaState());
  cache.setState({});
  EXPECT_THROW(cache.setMetaState({}), std::logic_error);
  EXPECT_THROW(cache.setState({tokens({1})}), std::logic_error);
  EXPECT_THROW(cache.update(tokens({1}), tokens({1})), std::logic_error);
  EXPECT_THROW(cache.copy(), std::logic_error);

  struct Case {
    int n;
    std::optional<int> window;
    bool returnArray;
    Kind kind;
  };
  for (const Case& c : std::vector<Case>{{1, 4, true, Kind::none},
                                         {8, std::nullopt, false, Kind::causal},
                                         {8, 4, false, Kind::array},
                                         {8, 8, false, Kind::causal},
                                         {8, std::nullopt, true, Kind::array}}) {
    EXPECT_EQ(cache.makeMask(c.n, c.window, c.returnArray).kind, c.kind) << c.n;
    EXPECT_EQ(makeAttentionMask(c.n, nullptr, c.window, c.returnArray).kind, c.kind) << c.n;
  }
  EXPECT_EQ(makeAttentionMask(8, nullptr, std::nullopt, true).array->shape(),
            (tensor::Shape{8, 8}));
}

TEST(BaseKVCache, TrimmableAfterFollowsOverriddenTrimmable) {
  struct Trimmable : BaseKVCache {
    bool isTrimmable() const override { return true; }
  } cache;
  EXPECT_TRUE(static_cast<KVCache&>(cache).isTrimmable(100));
}

TEST(CacheCapabilities, RawValuesOfMembersAndClasses) {
  using C = CacheCapabilities;
  EXPECT_EQ((C{C::attention(), C::snapshot(), C::fullRewind()}).rawValue(), 13);
  EXPECT_EQ(C::prefixRewind().rawValue(), 16);
  EXPECT_EQ(KVCacheSimple().capabilities().rawValue(), 13);
  EXPECT_EQ(RotatingKVCache(4, 0).capabilities().rawValue(), 21);
  EXPECT_EQ(MambaCache().capabilities().rawValue(), 38);
  EXPECT_EQ(CacheList({}).capabilities().rawValue(), 60);
  auto simpleWithArrays =
      CacheList({std::make_shared<ArraysCache>(2), std::make_shared<KVCacheSimple>()});
  EXPECT_EQ(simpleWithArrays.capabilities().rawValue(), 7);
}

TEST(AttentionMasks, CausalWindowAndLengths) {
  const bool T = true, F = false;
  EXPECT_EQ(bools(createCausalMask(3, 2, std::nullopt, std::nullopt)),
            (std::vector<bool>{T, T, T, F, F, T, T, T, T, F, T, T, T, T, T}));
  EXPECT_EQ(bools(createCausalMask(3, 2, 2, std::nullopt)),
            (std::vector<bool>{F, T, T, F, F, F, F, T, T, F, F, F, F, T, T}));
  Array withLengths = createCausalMask(3, 2, std::nullopt, Array({5, 3}));
  EXPECT_EQ(withLengths.shape(), (tensor::Shape{2, 1, 3, 5}));
  EXPECT_EQ(bools(withLengths), (std::vector<bool>{T, T, T, F, F, T, T, T, T, F, T, T, T, T, T,
                                                   T, T, T, F, F, T, T, T, F, F, T, T, T, F, F}));

  // The sliding-window kind names the same keys as the explicit window, without the array: a
  // band of window - 1 keys back for the fused attention.
  const auto window = AttentionMaskMode::slidingWindow(2);
  EXPECT_EQ(window.kind, Kind::window);
  EXPECT_EQ(bools(window.windowArray(3, 5)), bools(createCausalMask(3, 2, 2, std::nullopt)));
  const auto band = window.toFast();
  EXPECT_EQ(band.kind, tensor::fast::AttentionMask::Kind::Band);
  EXPECT_EQ(band.visible_keys(2, 3, 5), (std::pair<int64_t, int64_t>{3, 4}));
  EXPECT_EQ(bools(AttentionMaskMode::slidingWindow(1).windowArray(2, 2)),
            (std::vector<bool>{T, F, F, T}));
  EXPECT_THROW(AttentionMaskMode::slidingWindow(0), std::invalid_argument);

  KVCacheList caches{std::make_shared<KVCacheSimple>()};
  caches[0]->update(tensor::zeros({1, 1, 10, 1}), tensor::zeros({1, 1, 10, 1}));
  EXPECT_FALSE(createAttentionMask(tensor::zeros({1, 1, 4}), &caches));
  EXPECT_EQ(createAttentionMask(tensor::zeros({1, 4, 4}), &caches)->shape(),
            (tensor::Shape{4, 14}));
}

TEST(KVCacheSimple, GrowsInStepsAndReturnsCachedPositions) {
  KVCacheSimple cache;
  auto [k0, v0] =
      cache.update(tokens({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), tokens({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(k0.shape(2), 10);
  EXPECT_EQ(cache.keys()->shape(2), 256);
  for (int t = 10; t < 256; ++t) cache.update(tokens({float(t)}), tokens({float(t)}));
  EXPECT_EQ(cache.keys()->shape(2), 256);
  auto [k, v] = cache.update(tokens({256}), tokens({-256}));
  EXPECT_EQ(cache.keys()->shape(2), 512);
  EXPECT_EQ(k.shape(2), 257);
  EXPECT_EQ(ids(k)[255], 255);
  EXPECT_EQ(ids(v)[256], -256);

  KVCacheSimple big;
  big.update(tensor::zeros({1, 2, 300, 3}), tensor::zeros({1, 2, 300, 5}));
  EXPECT_EQ(big.keys()->shape(), (tensor::Shape{1, 2, 512, 3}));
  EXPECT_EQ(big.values()->shape(), (tensor::Shape{1, 2, 512, 5}));
  EXPECT_EQ(big.offset(), 300);

  // After trimming back into a buffer, a block that does not fit cuts the buffer first.
  KVCacheSimple trimmed;
  trimmed.update(tensor::zeros({1, 1, 200, 1}), tensor::zeros({1, 1, 200, 1}));
  trimmed.trim(100);
  trimmed.update(tensor::zeros({1, 1, 200, 1}), tensor::zeros({1, 1, 200, 1}));
  EXPECT_EQ(trimmed.keys()->shape(2), 356);
}

TEST(KVCacheSimple, StateTrimCopyAndDescription) {
  KVCacheSimple cache;
  EXPECT_NE(cache.debugDescription().find("keys: -, values: -"), std::string::npos);
  cache.setState({tokens({1, 2, 3, 4, 5, 6, 7}), tokens({1, 2, 3, 4, 5, 6, 7})});
  EXPECT_EQ(cache.offset(), 7);
  EXPECT_EQ(ids(cache.state()[0]), (std::vector<float>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_THROW(cache.setState({tokens({1})}), std::logic_error);

  KVCacheSimple small;
  small.update(tokens({1, 2, 3}), tokens({1, 2, 3}));
  EXPECT_EQ(small.trim(5), 3);
  EXPECT_EQ(small.offset(), 0);
  auto [k, v] = small.update(tokens({7, 8, 9, 10}), tokens({7, 8, 9, 10}));
  EXPECT_EQ(small.keys()->shape(2), 256);
  EXPECT_EQ(ids(k), (std::vector<float>{7, 8, 9, 10}));

  KVCacheSimple original;
  original.update(tokens({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), tokens({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto copied = std::dynamic_pointer_cast<KVCacheSimple>(original.copy());
  EXPECT_EQ(copied->keys()->shape(2), 10);
  EXPECT_EQ(copied->offset(), 10);
  copied->update(tokens({100}), tokens({100}));
  original.update(tokens({200}), tokens({200}));
  EXPECT_EQ(ids(copied->state()[0]).back(), 100);
  EXPECT_EQ(ids(original.state()[0]).back(), 200);
  EXPECT_EQ(ids(original.state()[0]).size(), 11u);
}

TEST(KVCacheSimple, GroupSizeChoice) {
  struct Case {
    int requested, dk, dv;
    std::optional<int> expected;
  };
  for (const Case& c : std::vector<Case>{{48, 64, 64, 32},
                                         {100, 128, 128, 128},
                                         {64, 96, 96, 32},
                                         {64, 80, 80, std::nullopt},
                                         {0, 128, 64, 32}}) {
    EXPECT_EQ(supportedKVGroupSize(c.requested, c.dk, c.dv), c.expected)
        << c.requested << " " << c.dk;
  }
}

TEST(RotatingKVCache, SingleTokensWrapAroundKeptPrefix) {
  RotatingKVCache cache(4, 1, 2);
  for (float t : {0.f, 1.f}) cache.update(tokens({t}), tokens({t}));
  EXPECT_EQ(cache.innerState()[0].shape(2), 2);
  for (float t : {2.f, 3.f}) cache.update(tokens({t}), tokens({t}));
  EXPECT_EQ(ids(cache.innerState()[0]), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(cache.idx(), 4);
  EXPECT_FALSE(cache.isWrapped());
  auto [k, v] = cache.update(tokens({4}), tokens({4}));
  EXPECT_EQ(ids(k), (std::vector<float>{0, 4, 2, 3}));
  EXPECT_EQ(cache.idx(), 2);
  EXPECT_TRUE(cache.isWrapped());
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_EQ(ids(cache.inTemporalOrder(k)), (std::vector<float>{0, 2, 3, 4}));
  for (float t : {5.f, 6.f}) cache.update(tokens({t}), tokens({t}));
  EXPECT_EQ(ids(cache.innerState()[0]), (std::vector<float>{0, 4, 5, 6}));
  EXPECT_EQ(cache.idx(), 4);

  auto copy = std::dynamic_pointer_cast<RotatingKVCache>(cache.copy());
  EXPECT_EQ(copy->trim(2), 2);
  EXPECT_EQ(ids(copy->state()[0]), (std::vector<float>{0, 4}));
  EXPECT_EQ(copy->idx(), 2);
  EXPECT_EQ(copy->offset(), 5);
  EXPECT_FALSE(copy->isWrapped());
  // The kept token is protected once tokens were evicted.
  EXPECT_EQ(cache.trim(10), 3);
  EXPECT_EQ(ids(cache.state()[0]), (std::vector<float>{0}));
}

TEST(RotatingKVCache, MultiTokenAppendsReorderAndCutTheWindow) {
  RotatingKVCache cache(4, 1, 256);
  cache.update(tokens({0, 1, 2}), tokens({0, 1, 2}));
  cache.update(tokens({3, 4, 5}), tokens({3, 4, 5}));
  EXPECT_EQ(ids(cache.innerState()[0]), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(cache.idx(), 6);
  cache.update(tokens({6}), tokens({6}));
  EXPECT_EQ(ids(cache.innerState()[0]), (std::vector<float>{0, 6, 4, 5}));
  EXPECT_EQ(cache.idx(), 2);
  EXPECT_TRUE(cache.isWrapped());
  cache.update(tokens({7}), tokens({7}));
  EXPECT_EQ(ids(cache.innerState()[0]), (std::vector<float>{0, 6, 7, 5}));
  auto [k, v] = cache.update(tokens({8, 9}), tokens({8, 9}));
  EXPECT_EQ(ids(k), (std::vector<float>{0, 6, 7, 8, 9}));
  EXPECT_EQ(ids(v), (std::vector<float>{0, 6, 7, 8, 9}));
  EXPECT_EQ(cache.idx(), 5);
  EXPECT_EQ(cache.offset(), 10);
  EXPECT_FALSE(cache.isWrapped());

  RotatingKVCache empty(8, 2, 256);
  EXPECT_EQ(empty.trim(3), 0);
  EXPECT_TRUE(empty.state().empty());
  auto emptyCopy = std::dynamic_pointer_cast<RotatingKVCache>(empty.copy());
  EXPECT_EQ(emptyCopy->maxCacheSize(), 8);
  EXPECT_EQ(emptyCopy->keep(), 2);
}

TEST(RotatingKVCache, MasksOfTheRing) {
  RotatingKVCache filled(4, 0, 256);
  for (float t : {0.f, 1.f, 2.f, 3.f}) filled.update(tokens({t}), tokens({t}));
  EXPECT_EQ(filled.makeMask(1, std::nullopt, false).kind, Kind::none);
  EXPECT_EQ(bools(*filled.makeMask(1, 3, false).array),
            (std::vector<bool>{true, false, true, true}));
  filled.update(tokens({4}), tokens({4}));  // offset 5, idx 1, wrapped
  EXPECT_EQ(bools(*filled.makeMask(1, 3, false).array),
            (std::vector<bool>{true, true, false, true}));

  RotatingKVCache three(4, 0, 256);
  three.update(tokens({0, 1, 2}), tokens({0, 1, 2}));
  AttentionMaskMode m = three.makeMask(2, std::nullopt, false);
  ASSERT_EQ(m.kind, Kind::array);
  EXPECT_TRUE(tensor::array_equal(*m.array, createCausalMask(2, 3, 4, std::nullopt)));
  RotatingKVCache one(4, 0, 256);
  one.update(tokens({0}), tokens({0}));
  EXPECT_EQ(one.makeMask(2, std::nullopt, false).kind, Kind::causal);
}

TEST(RotatingKVCache, MetaStateRecordAndTrimmability) {
  RotatingKVCache cache(8, 2, 256);
  EXPECT_EQ(cache.metaState(),
            (std::vector<std::string>{"2", "8", "256", "0", "0", "modelNative", "false"}));
  cache.setMetaState({"+1", "4", "256", "4", "4", "requested"});
  EXPECT_EQ(cache.keep(), 1);
  EXPECT_EQ(cache.maxCacheSize(), 4);
  EXPECT_EQ(cache.capacityOrigin, RotatingKVCache::CapacityOrigin::requested);
  struct Bad {
    std::vector<std::string> meta;
    std::string message;
  };
  for (const Bad& b : std::vector<Bad>{
           {{"1", "2", "3", "4"}, "5 to 7 values"},
           {{"x", "4", "256", "0", "0"}, "Failed to convert metaState values to integers"},
           {{"0", "None", "256", "0", "0"}, "maxSize=None"},
           {{"0", "4q", "256", "0", "0"}, "Failed to convert maxCacheSize '4q' to integer"},
           {{"0", "4", "256", "0", "0", "native"}, "capacity origin 'native'"},
           {{"0", "4", "256", "0", "0", "requested", "yes"}, "wrapped flag 'yes'"}}) {
    try {
      cache.setMetaState(b.meta);
      ADD_FAILURE() << b.message;
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
  RotatingKVCache small(4, 0, 256);
  small.update(tokens({0, 1, 2}), tokens({0, 1, 2}));
  EXPECT_TRUE(small.isTrimmable());
  EXPECT_FALSE(small.isTrimmable(1));
  small.update(tokens({3}), tokens({3}));
  EXPECT_FALSE(small.isTrimmable());
  EXPECT_THROW(small.toQuantized(64, 4), KVCacheError);
}

TEST(ArraysCache, SlotsMetaStateAndCopies) {
  ArraysCache cache(2);
  EXPECT_TRUE(cache.state().empty());
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", ""}));
  cache.set(1, tokens({5}));
  EXPECT_EQ(cache.state().size(), 1u);
  EXPECT_EQ(cache.filledSlotIndices(), std::vector<int>{1});
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", "1"}));
  auto copy = std::dynamic_pointer_cast<ArraysCache>(cache.copy());
  EXPECT_EQ(copy->slotCount(), 2);
  EXPECT_FALSE((*copy)[0]);
  EXPECT_THROW(cache[2], std::logic_error);

  ArraysCache three(3);
  three.setState({tokens({1}), tokens({2})});
  EXPECT_EQ(three.slotCount(), 2);
  EXPECT_EQ(three.filledSlotIndices(), (std::vector<int>{0, 1}));
  EXPECT_EQ(ArraysCache(2).batchSize(), 1);

  auto mamba = MambaCache();
  EXPECT_EQ(mamba.slotCount(), 2);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(mamba.copy()));
  EXPECT_EQ(std::dynamic_pointer_cast<MambaCache>(mamba.copy())->slotCount(), 2);
}

TEST(ArraysCache, RowMasksPaddingLengthsAndBatchEdits) {
  const bool T = true, F = false;
  ArraysCache padded(2, std::vector<int>{2, 0});
  EXPECT_EQ(bools(*padded.makeMask(4)), (std::vector<bool>{F, F, T, T, T, T, T, T}));
  padded.prepare(std::optional<std::vector<int>>(std::vector<int>{3, 1}));
  EXPECT_EQ(bools(*padded.makeMask(4)),
            (std::vector<bool>{F, F, T, T, T, T, T, T}));  // padding wins
  padded.advance(1);
  EXPECT_EQ(padded.leftPadding->to_vector<int>(), (std::vector<int>{1, -1}));
  EXPECT_EQ(padded.lengths()->to_vector<int>(), (std::vector<int>{2, 0}));
  padded.finalize();
  EXPECT_FALSE(padded.makeMask(4));

  ArraysCache lengths(2);
  lengths.prepare(std::optional<std::vector<int>>(std::vector<int>{3, 1}));
  EXPECT_EQ(bools(*lengths.makeMask(4)), (std::vector<bool>{T, T, T, F, T, F, F, F}));
  EXPECT_EQ(lengths.metaState(), (std::vector<std::string>{"2", "", "", "3,1"}));

  ArraysCache two(2);
  two.set(0, tensor::ones({2, 3}));
  two.set(1, tensor::ones({2, 5}));
  ArraysCache one(2, std::vector<int>{3});
  one.set(0, tensor::zeros({1, 3}));
  one.set(1, tensor::zeros({1, 5}));
  two.extend(one);
  EXPECT_EQ(two.leftPadding->to_vector<int>(), (std::vector<int>{0, 0, 3}));
  EXPECT_EQ(two[1]->shape(), (tensor::Shape{3, 5}));
  two.filter(Array({2, 0}));
  EXPECT_EQ(tensor::sum(*two[0]).item<float>(), 3.0f);
  EXPECT_FALSE(createSSMMask(tensor::zeros({1, 4, 2}), nullptr));
}

TEST(CacheList, FoldsAndForwardsTheContract) {
  CacheList list({std::make_shared<ArraysCache>(2), std::make_shared<KVCacheSimple>()});
  EXPECT_FALSE(list.isTrimmable());
  EXPECT_TRUE(list.state().empty());
  EXPECT_EQ(list.metaState(), (std::vector<std::string>{"2", "ArraysCache", "0", "2", "2", "",
                                                        "KVCache", "0", "1", ""}));
  EXPECT_THROW(list.update(tokens({1}), tokens({1})), std::logic_error);

  CacheList empty({});
  EXPECT_TRUE(empty.isTrimmable());
  EXPECT_EQ(empty.trim(3), 0);
  EXPECT_EQ(empty.metaState(), std::vector<std::string>{"0"});

  auto a = std::make_shared<KVCacheSimple>(), b = std::make_shared<KVCacheSimple>();
  a->update(tensor::zeros({1, 1, 10, 1}), tensor::zeros({1, 1, 10, 1}));
  b->update(tensor::zeros({1, 1, 4, 1}), tensor::zeros({1, 1, 4, 1}));
  CacheList pair({a, b});
  EXPECT_EQ(pair.trim(6), 4);
  EXPECT_EQ(a->offset(), 4);
  EXPECT_EQ(b->offset(), 0);
  pair.setState({tokens({1, 2}), tokens({1, 2}), tokens({3}), tokens({3}), tokens({9})});
  EXPECT_EQ(a->offset(), 2);
  EXPECT_EQ(b->offset(), 1);

  auto inner = std::make_shared<CacheList>(
      KVCacheList{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()});
  CacheList nested({std::make_shared<KVCacheSimple>(), inner});
  std::vector<std::vector<int>> paths;
  nested.mapLeavesWithPath({3}, [&](const KVCacheLeaf& leaf) {
    EXPECT_FALSE(dynamic_cast<CacheList*>(leaf.cache.get()));
    paths.push_back(leaf.path);
    return leaf.cache;
  });
  EXPECT_EQ(paths, (std::vector<std::vector<int>>{{3, 0}, {3, 1, 0}, {3, 1, 1}}));

  auto copied = std::dynamic_pointer_cast<CacheList>(nested.copy());
  auto copiedInner = std::dynamic_pointer_cast<CacheList>((*copied)[1]);
  ASSERT_TRUE(copiedInner);
  (*copiedInner)[0]->update(tokens({1}), tokens({1}));
  EXPECT_EQ((*inner)[0]->offset(), 0);
}

TEST(CacheFactories, KindsAndCaches) {
  auto simple = std::dynamic_pointer_cast<KVCacheSimple>(makeAttentionKVCache(std::nullopt));
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->step, 256);
  KVCacheConfiguration bounded;
  bounded.capacity = KVCacheConfiguration::Capacity(4096, 4);
  auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(makeAttentionKVCache(bounded));
  ASSERT_TRUE(rotating);
  EXPECT_EQ(rotating->maxCacheSize(), 4096);
  EXPECT_EQ(rotating->keep(), 4);
  EXPECT_EQ(rotating->capacityOrigin, RotatingKVCache::CapacityOrigin::requested);
  EXPECT_EQ(attentionCacheKind(bounded), CacheLayerKind::rotatingAttention(4096, 4));

  try {
    makeSlidingWindowKVCache(std::nullopt, 0);
    ADD_FAILURE();
  } catch (const KVCacheConfigurationError& e) {
    EXPECT_EQ(e.kind(), KVCacheConfigurationError::Kind::invalidSlidingWindow);
    EXPECT_EQ(e.value(), 0);
  }
  auto window = std::dynamic_pointer_cast<RotatingKVCache>(makeSlidingWindowKVCache(bounded, 512));
  EXPECT_EQ(window->maxCacheSize(), 512);
  EXPECT_EQ(window->keep(), 0);
  EXPECT_EQ(window->capacityOrigin, RotatingKVCache::CapacityOrigin::modelNative);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(
      makeHybridAttentionKVCache(std::nullopt, 512, false)));

  struct Provider : KVCacheDimensionProvider {
    std::vector<int> kvHeads() const override { return {8, 8, 2}; }
  } provider;
  KVCacheList caches = newCache(provider, std::nullopt);
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_NE(caches[0], caches[1]);
  for (auto& c : caches) EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(c));

  auto composite = CacheLayerKind::composite({CacheLayerKind::attention(std::nullopt),
                                              CacheLayerKind::rotatingAttention(128, 4),
                                              CacheLayerKind::stateSpace()});
  EXPECT_TRUE(composite.isAttention());
  EXPECT_TRUE(composite.isBoundedAttention());
  EXPECT_EQ(composite.attentionMaxSize(), 128);
  auto none = CacheLayerKind::composite({});
  EXPECT_FALSE(none.isAttention() || none.isBoundedAttention() || none.attentionMaxSize());
}

TEST(CacheFactories, PreparedCacheFinalizesOnError) {
  auto cache = std::make_shared<ArraysCache>(2, std::vector<int>{1});
  KVCacheList caches{cache};
  EXPECT_THROW(withPreparedCache(caches, std::vector<int>{3},
                                 [&]() -> int {
                                   EXPECT_TRUE(cache->lengths());
                                   throw std::runtime_error("boom");
                                 }),
               std::runtime_error);
  EXPECT_FALSE(cache->lengths());
  EXPECT_FALSE(cache->leftPadding);
  cache->leftPadding = Array({1});
  EXPECT_EQ(withPreparedCache(caches, std::nullopt, [] { return 5; }), 5);
  EXPECT_TRUE(cache->leftPadding);  // neither hook ran
}

TEST(CachedAttention, SimpleCacheAttendsOverEverythingStored) {
  const auto key = tensor::random::key(7);
  auto [k1, k2] = tensor::random::split(key);
  Array past = tensor::random::normal({1, 2, 6, 4}, tensor::float32, 0, 1, k1);
  Array fresh = tensor::random::normal({1, 2, 4, 4}, tensor::float32, 0, 1, k2);
  Array q = tensor::random::normal({1, 4, 4, 4}, tensor::float32, 0, 1, tensor::random::key(3));
  KVCacheSimple cache;
  cache.update(past, past);
  Array out = attentionWithCacheUpdate(q, fresh, fresh, &cache, 0.5f, AttentionMaskMode::causal());
  EXPECT_EQ(cache.offset(), 10);
  Array all = tensor::concatenate({past, fresh}, 2);
  Array expected = tensor::fast::unfused::scaled_dot_product_attention(
      q, all, all, 0.5f, tensor::fast::AttentionMask::causal());
  EXPECT_TRUE(tensor::allclose(out, expected, 1e-5, 1e-5));
  Array plain = attentionWithCacheUpdate(q, fresh, fresh, nullptr, 0.5f, AttentionMaskMode::none());
  EXPECT_TRUE(tensor::allclose(
      plain, tensor::fast::unfused::scaled_dot_product_attention(q, fresh, fresh, 0.5f), 1e-5,
      1e-5));
}

TEST(CachedAttention, QuantizedAttentionMatchesDequantizedReference) {
  const int B = 1, Hkv = 2, T = 10, D = 64;
  Array k = tensor::random::normal({B, Hkv, T, D}, tensor::float32, 0, 1, tensor::random::key(1));
  Array v = tensor::random::normal({B, Hkv, T, D}, tensor::float32, 0, 1, tensor::random::key(2));
  auto qk = tensor::quantize(k, 64, 8), qv = tensor::quantize(v, 64, 8);
  Array kd = tensor::dequantize(qk.wq, qk.scales, qk.biases, 64, 8);
  Array vd = tensor::dequantize(qv.wq, qv.scales, qv.biases, 64, 8);
  QuantizedTriple keys{qk.wq, qk.scales, qk.biases}, values{qv.wq, qv.scales, qv.biases};
  const auto affine = static_cast<std::uint8_t>(tensor::QuantizationMode::Affine);
  for (int Hq : {2, 8}) {
    Array q = tensor::random::normal({B, Hq, 3, D}, tensor::float32, 0, 1, tensor::random::key(Hq));
    Array boolMask = tensor::random::bernoulli(Array(0.7f), {1, 1, 3, T}, tensor::random::key(9));
    boolMask =
        tensor::logical_or(boolMask, tensor::expand_dims(tensor::arange(0, T, 1) == Array(0), 0));
    Array additive = tensor::random::normal({3, T}, tensor::float32, 0, 1, tensor::random::key(4));
    for (const auto& [mode, ref] :
         std::vector<std::pair<AttentionMaskMode, tensor::fast::AttentionMask>>{
             {AttentionMaskMode::causal(), tensor::fast::AttentionMask::causal()},
             {AttentionMaskMode::none(), {}},
             {AttentionMaskMode::ofArrays({}), {}},
             {AttentionMaskMode::ofArray(boolMask), tensor::fast::AttentionMask(boolMask)},
             {AttentionMaskMode::ofArray(additive), tensor::fast::AttentionMask(additive)},
             {AttentionMaskMode::slidingWindow(4), tensor::fast::AttentionMask::band(3, 0)}}) {
      Array out = quantizedScaledDotProductAttention(q, keys, values, 0.125f, mode, 64, 8, affine);
      EXPECT_EQ(out.shape(), (tensor::Shape{B, Hq, 3, D}));
      Array expected = tensor::fast::unfused::scaled_dot_product_attention(q, kd, vd, 0.125f, ref);
      EXPECT_TRUE(tensor::allclose(out, expected, 1e-4, 1e-4)) << Hq << " " << int(mode.kind);
    }
  }
}

}  // namespace
}  // namespace corvane
