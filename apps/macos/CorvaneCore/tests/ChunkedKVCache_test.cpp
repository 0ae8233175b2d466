#include "CorvaneCore/KVCache/ChunkedKVCache.h"

#include <gtest/gtest.h>

#include <functional>

#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneCore/KVCache/LegacyKVQuantization.h"
#include "CorvaneCore/KVCache/PromptCache.h"
#include "CorvaneCore/KVCache/QuantizedKVCache.h"
#include "CorvaneCore/KVCache/TurboQuantKVCache.h"
#include "CorvaneCore/KVCache/VarianceNormalizedKVCache.h"
#include "CorvaneCore/tests/KVCacheTestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;

// Positions p of a [1, 1, n, 2] array carry the value first + p (keys) and -(first + p) (values).
Array positions(int first, int n, float sign = 1.0f) {
  std::vector<float> v;
  for (int p = 0; p < n; ++p) v.insert(v.end(), {sign * (first + p), sign * (first + p)});
  return Array(v, {1, 1, n, 2});
}

std::vector<float> column(const Array& a) {
  auto all = tensor::contiguous(tensor::astype(a, tensor::Dtype::Float32)).to_vector<float>();
  std::vector<float> out;
  for (std::size_t i = 0; i < all.size(); i += 2) out.push_back(all[i]);
  return out;
}

std::vector<float> range(int first, int n) {
  std::vector<float> v;
  for (int p = 0; p < n; ++p) v.push_back(float(first + p));
  return v;
}

TEST(ChunkedKVCache, WithoutChunkSizeBehavesLikeSimple) {
  ChunkedKVCache c(std::nullopt);
  EXPECT_EQ(c.capabilities().rawValue(), 1);
  EXPECT_TRUE(c.isTrimmable());
  EXPECT_EQ(c.metaState(), (std::vector<std::string>{"None", "0"}));
  c.update(positions(0, 300), positions(0, 300, -1));
  c.maybeTrimFront();
  EXPECT_EQ(c.startPosition(), 0);
  auto [k, v] = c.update(positions(300, 2), positions(300, 2, -1));
  EXPECT_EQ(c.offset(), 302);
  EXPECT_EQ(column(k), range(0, 302));
  EXPECT_EQ(c.keys()->shape(2), 512);
}

TEST(ChunkedKVCache, FrontTrimKeepsTheLastChunkOfTheBuffer) {
  // 300 tokens in a 512-position buffer; chunk 256 keeps buffer positions 256..511, so tokens
  // 256..299 stay valid at buffer indices 0..43.
  ChunkedKVCache c(256);
  c.update(positions(0, 300), positions(0, 300, -1));
  c.maybeTrimFront();
  EXPECT_EQ(c.startPosition(), 256);
  EXPECT_EQ(c.offset(), 300);
  EXPECT_EQ(c.keys()->shape(2), 256);
  EXPECT_EQ(c.metaState(), (std::vector<std::string>{"256", "256"}));
  auto s = c.state();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(column(s[0]), range(256, 44));
  EXPECT_EQ(column(s[1]).front(), -256.0f);

  // The next update writes at buffer index 44 and offset keeps counting.
  auto [k, v] = c.update(positions(300, 3), positions(300, 3, -1));
  EXPECT_EQ(c.offset(), 303);
  EXPECT_EQ(column(k), range(256, 47));
  std::vector<float> negated;
  for (float x : range(256, 47)) negated.push_back(-x);
  EXPECT_EQ(column(v), negated);

  // A buffer exactly chunkSize long is left as it is.
  ChunkedKVCache exact(256);
  exact.update(positions(0, 10), positions(0, 10));
  exact.maybeTrimFront();
  EXPECT_EQ(exact.startPosition(), 0);
  EXPECT_EQ(column(exact.state()[0]), range(0, 10));
}

TEST(ChunkedKVCache, TrimStopsAtTheFrontCut) {
  ChunkedKVCache c(256);
  c.update(positions(0, 300), positions(0, 300));
  c.maybeTrimFront();
  EXPECT_EQ(c.trim(10), 10);
  EXPECT_EQ(c.offset(), 290);
  EXPECT_EQ(c.trim(100), 34);  // only 34 valid positions were left
  EXPECT_EQ(c.offset(), 256);
  EXPECT_EQ(c.trim(-3), 0);
}

TEST(ChunkedKVCache, MetaStateParsingAndContract) {
  ChunkedKVCache c(512);
  c.setMetaState({"x", "y"});
  EXPECT_FALSE(c.chunkSize());
  EXPECT_EQ(c.startPosition(), 0);
  c.setMetaState({"128", "+40"});
  EXPECT_EQ(c.chunkSize(), 128);
  EXPECT_EQ(c.startPosition(), 40);
  c.setMetaState({"None", "-2"});
  EXPECT_FALSE(c.chunkSize());
  EXPECT_EQ(c.startPosition(), -2);
  EXPECT_THROW(c.setMetaState({"1"}), std::logic_error);
  EXPECT_THROW(c.setMetaState({"1", "2", "3"}), std::logic_error);
}

TEST(ChunkedKVCache, CopyIsIndependentAndKeepsPositions) {
  ChunkedKVCache empty(64);
  auto emptyCopy = std::dynamic_pointer_cast<ChunkedKVCache>(empty.copy());
  ASSERT_TRUE(emptyCopy);
  EXPECT_EQ(emptyCopy->chunkSize(), 64);
  EXPECT_EQ(emptyCopy->offset(), 0);
  EXPECT_TRUE(emptyCopy->state().empty());

  ChunkedKVCache c(256);
  c.update(positions(0, 300), positions(0, 300, -1));
  c.maybeTrimFront();
  c.step = 128;
  auto copy = std::dynamic_pointer_cast<ChunkedKVCache>(c.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->step, 128);
  EXPECT_EQ(copy->offset(), c.offset());
  EXPECT_EQ(copy->metaState(), c.metaState());
  EXPECT_EQ(column(copy->state()[0]), range(256, 44));
  copy->update(positions(1000, 5), positions(1000, 5));
  EXPECT_EQ(c.offset(), 300);
  EXPECT_EQ(column(c.state()[0]), range(256, 44));
  EXPECT_EQ(copy->offset(), 305);
  auto expected = range(256, 44);
  for (float x : range(1000, 5)) expected.push_back(x);
  EXPECT_EQ(column(copy->state()[0]), expected);
}

TEST(ChunkedKVCache, ConvertedLikeASimpleLayer) {
  KVCacheList caches{std::make_shared<ChunkedKVCache>(std::nullopt)};
  EXPECT_FALSE(maybeAffineQuantizeKVCache(caches, 4, 64, 0));
  caches[0]->update(tensor::ones({1, 1, 3, 64}), tensor::ones({1, 1, 3, 64}));
  EXPECT_TRUE(maybeAffineQuantizeKVCache(caches, 4, 64, 0));
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(caches[0]));
}

// After a front cut the buffers hold offset - startPosition tokens from index 0. The compressed
// forms count from position 0, so converting used to add the cut-off room as zero tokens or
// move the rotary positions back; every pass now leaves such a layer as it is.
TEST(ChunkedKVCache, FrontTrimmedLayerIsLeftUnconvertedByEveryPass) {
  using namespace kvtest;
  auto chunked = [](bool cut) {
    auto c = std::make_shared<ChunkedKVCache>(256);
    const tensor::Shape shape{1, 2, 300, 64};
    c->update(tensor::full(shape, Array(0.5f)), tensor::full(shape, Array(-0.5f)));
    if (cut) c->maybeTrimFront();
    return c;
  };
  ASSERT_EQ(chunked(true)->offset(), 300);
  ASSERT_EQ(chunked(true)->startPosition(), 256);
  struct Pass {
    const char* name;
    std::function<bool(KVCacheList&)> run;
    KVCacheConfiguration::Strategy strategy;
  };
  const Pass passes[] = {
      {"affine", [](KVCacheList& l) { return maybeAffineQuantizeKVCache(l, 4, 64, 0); },
       Strategy::affine(AffineKVCacheConfiguration::fourBit())},
      {"variance-normalized",
       [](KVCacheList& l) { return maybeVarianceNormalizeKVCache(l, 4, 4, 128, 8, 0); },
       Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration::balanced())},
      {"turbo", [](KVCacheList& l) { return maybeTurboQuantizeKVCache(l, 4, 4, 0); },
       Strategy::turboQuant(TurboQuantKVCacheConfiguration::balanced())},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    auto cut = chunked(true);
    KVCacheList caches{cut, chunked(false)};
    EXPECT_TRUE(p.run(caches));  // skipped, not pending
    EXPECT_EQ(caches[0], cut);
    EXPECT_EQ(cut->offset(), 300);
    EXPECT_EQ(cut->state()[0].shape(2), 44);
    // The uncut layer beside it converts and keeps every token at its position.
    EXPECT_FALSE(std::dynamic_pointer_cast<ChunkedKVCache>(caches[1]));
    EXPECT_EQ(caches[1]->offset(), 300);

    KVCacheList again{chunked(true)};
    auto result = applyKVCacheConfiguration(again, configuration(p.strategy));
    EXPECT_EQ(result.convertedLayerCount, 0);
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].reason, Reason::frontTrimmed);
    EXPECT_TRUE(std::dynamic_pointer_cast<ChunkedKVCache>(again[0]));
    // A model that needs every layer compressed is told so before anything changes.
    EXPECT_THROW(applyKVCacheConfiguration(again, configuration(p.strategy, Policy::requireAllLayers)),
                 KVCacheConfigurationError);
  }
}

TEST(LegacyKVQuantization, AppliesResolvedSettingsAndDropsErrors) {
  auto layers = [] {
    KVCacheList l;
    for (int i = 0; i < 2; ++i) {
      auto c = std::make_shared<KVCacheSimple>();
      c->update(tensor::ones({1, 1, 4, 64}), tensor::ones({1, 1, 4, 64}));
      l.push_back(c);
    }
    return l;
  };
  auto quantized = [](const KVCacheList& l) {
    int n = 0;
    for (const auto& c : l) n += std::dynamic_pointer_cast<QuantizedKVCache>(c) != nullptr;
    return n;
  };
  struct Case {
    const char* name;
    std::optional<int> bits;
    int group;
    int start;
    std::optional<std::string> scheme;
    int converted;
    int bitsSeen;
  };
  const Case cases[] = {
      {"kvBits", 8, 64, 0, std::nullopt, 2, 8},
      {"not yet past the start", 4, 64, 4, std::nullopt, 0, 0},
      {"scheme wins over group", std::nullopt, 7, 0, "affine4", 2, 4},
      {"nothing requested", std::nullopt, 64, 0, std::nullopt, 0, 0},
      {"invalid bits are dropped", 7, 64, 0, std::nullopt, 0, 0},
      {"unknown scheme is dropped", std::nullopt, 64, 0, "zip9", 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto l = layers();
    maybeQuantizeKVCache(l, k.bits, k.group, k.start, k.scheme);
    EXPECT_EQ(quantized(l), k.converted);
    if (k.converted) {
      EXPECT_EQ(std::dynamic_pointer_cast<QuantizedKVCache>(l[0])->bits(), k.bitsSeen);
    }
  }
}

}  // namespace
}  // namespace corvane
