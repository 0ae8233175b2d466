#include "CorvaneCore/KVCache/VarianceNormalizedKVCache.h"

#include <gtest/gtest.h>

#include "CorvaneCore/KVCache/ArraysCache.h"
#include "CorvaneCore/KVCache/CacheList.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneCore/KVCache/PromptCache.h"
#include "CorvaneCore/tests/TurboQuantTestSupport.h"

namespace corvane {
namespace {

using namespace turbotest;
using tensor::Dtype;
using tensor::Shape;

Array tokens(int n, int d, double phase, int heads = 1, Dtype dtype = Dtype::Float32) {
  return tensor::astype(pattern({1, heads, n, d}, phase), dtype);
}

void append(VarianceNormalizedKVCache& c, int n, int d = 32, double phase = 0.0, int heads = 1,
            Dtype dtype = Dtype::Float32) {
  c.update(tokens(n, d, phase, heads, dtype), tokens(n, d, phase + 1.3, heads, dtype));
}

void runVNReference(const std::string& arguments) {
  const std::string command = std::string(KESTRO_PYTHON) + " " + KESTRO_TEST_DATA_DIR +
                              "/variance_normalized_reference.py " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::vector<int> slabCounts(const VarianceNormalizedKVCache& c) {
  std::vector<int> out;
  for (const auto& s : c.tileSlabs()) out.push_back(s.count);
  return out;
}

TEST(VarianceNormalizedKVCache, TilesSlabsAndTail) {
  VarianceNormalizedKVCache c(64, 4, 2, 8);
  EXPECT_EQ(c.capabilities().rawValue(), 5);
  EXPECT_EQ(
      c.debugDescription(),
      "VarianceNormalizedKVCache offset: 0, tileSize: 64, keyBits: 4, valueBits: 2, tiles: 0, "
      "slabs: 0, pending: 0, tail: -");
  append(c, 63);
  EXPECT_EQ(c.tailLength(), 63);
  EXPECT_EQ(c.storedTileCount(), 0);
  append(c, 1, 32, 5.0);
  EXPECT_EQ(c.pendingTiles().size(), 1u);
  EXPECT_FALSE(c.tailKeys());
  EXPECT_TRUE(c.isTrimmable(0));
  EXPECT_FALSE(c.isTrimmable(64));
  EXPECT_FALSE(c.isTrimmable(-1));

  VarianceNormalizedKVCache once(64, 4, 2, 8);
  append(once, 5 * 64 + 3);
  EXPECT_EQ(slabCounts(once), std::vector<int>{4});
  EXPECT_EQ(once.pendingTiles().size(), 1u);
  EXPECT_EQ(once.tailLength(), 3);
  EXPECT_EQ(once.offset(), 323);
  EXPECT_EQ(once.debugDescription(),
            "VarianceNormalizedKVCache offset: 323, tileSize: 64, keyBits: 4, valueBits: 2, tiles: "
            "5, slabs: 1, pending: 1, tail: [1, 1, 3, 32]");

  // 100 tiles arrive in batches of 32, 32, 32 and 4.
  VarianceNormalizedKVCache prompt(32, 4, 4, 2);
  append(prompt, 3200);
  EXPECT_EQ(slabCounts(prompt), (std::vector<int>{32, 32, 32, 4}));
  EXPECT_TRUE(prompt.pendingTiles().empty());
  EXPECT_FALSE(prompt.tailKeys());

  // Four tiles at a time: eight slabs of 4 merge into one of 32.
  VarianceNormalizedKVCache four(32, 4, 4, 1);
  for (int i = 0; i < 8; ++i) append(four, 128, 32, i);
  EXPECT_EQ(slabCounts(four), std::vector<int>{32});
  // Batches of 32 tiles: four give four slabs of 32, eight merge into one of 256.
  VarianceNormalizedKVCache grow(32, 4, 4, 1);
  for (int i = 0; i < 4; ++i) append(grow, 1024, 32, i);
  EXPECT_EQ(slabCounts(grow), (std::vector<int>{32, 32, 32, 32}));
  for (int i = 0; i < 4; ++i) append(grow, 1024, 32, i);
  EXPECT_EQ(slabCounts(grow), std::vector<int>{256});
  append(grow, 64);
  EXPECT_EQ(slabCounts(grow), std::vector<int>{256});
  EXPECT_EQ(grow.pendingTiles().size(), 2u);
  EXPECT_EQ(grow.offset(), 258 * 32);
}

TEST(VarianceNormalizedKVCache, RotationAndDecodedUpdate) {
  // 96 is no power of two: stored as given. 128 is rotated, and update() rotates back.
  VarianceNormalizedKVCache plain(32, 4, 4, 8);
  const Array k96 = tokens(5, 96, 0.2), v96 = tokens(5, 96, 0.9);
  plain.update(k96, v96);
  EXPECT_TRUE(tensor::array_equal(*plain.tailKeys(), k96));
  VarianceNormalizedKVCache rotated(32, 4, 4, 8);
  const Array k = tokens(40, 128, 0.2), v = tokens(40, 128, 0.9);
  auto [dk, dv] = rotated.update(k, v);
  EXPECT_FALSE(
      tensor::allclose(*rotated.tailKeys(), tensor::slice(k, {0, 0, 32, 0}, {1, 1, 40, 128})));
  ASSERT_EQ(dk.shape(), (Shape{1, 1, 40, 128}));
  // The tail comes back exactly up to rounding; the compressed tile up to quantization.
  EXPECT_TRUE(tensor::allclose(tensor::slice(dk, {0, 0, 32, 0}, {1, 1, 40, 128}),
                               tensor::slice(k, {0, 0, 32, 0}, {1, 1, 40, 128}), 1e-5, 1e-5));
  const auto got = floats(tensor::slice(dk, {0, 0, 0, 0}, {1, 1, 32, 128}));
  const auto want = floats(tensor::slice(k, {0, 0, 0, 0}, {1, 1, 32, 128}));
  double err = 0, ref = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    err += (got[i] - want[i]) * (got[i] - want[i]), ref += want[i] * want[i];
  EXPECT_LT(std::sqrt(err / ref), 0.15);
}

TEST(VarianceNormalizedKVCache, TrimCutsIntoTiles) {
  VarianceNormalizedKVCache c(64, 4, 4, 8);
  append(c, 130);
  const auto secondTile = c.decodeTile(c.pendingTiles()[1]);
  EXPECT_EQ(c.trim(10), 10);
  EXPECT_EQ(c.offset(), 120);
  EXPECT_EQ(c.pendingTiles().size(), 1u);
  ASSERT_EQ(c.tailLength(), 56);
  EXPECT_TRUE(tensor::array_equal(*c.tailKeys(),
                                  tensor::slice(secondTile.first, {0, 0, 0, 0}, {1, 1, 56, 32})));
  EXPECT_EQ(c.trim(0), 0);
  EXPECT_EQ(c.trim(-4), 0);
  EXPECT_EQ(c.trim(6), 6);  // within the tail
  EXPECT_EQ(c.tailLength(), 50);
  EXPECT_EQ(c.trim(500), 114);
  EXPECT_EQ(c.offset(), 0);
  EXPECT_EQ(c.storedTileCount(), 0);
  EXPECT_FALSE(c.tailKeys());
  EXPECT_EQ(c.trim(3), 0);
  append(c, 3, 32, 1.0);  // the element types stay those of the first append
  EXPECT_EQ(c.offset(), 3);
}

TEST(VarianceNormalizedKVCache, ConversionFromSimpleAndCopy) {
  KVCacheSimple simple;
  simple.update(tokens(300, 32, 0.1), tokens(300, 32, 0.4));
  ASSERT_EQ(simple.keys()->shape(2), 512);
  auto converted = simple.toVarianceNormalized(32, 4, 4, 8);
  EXPECT_EQ(converted->offset(), 300);
  EXPECT_EQ(converted->storedTileCount(), 9);
  EXPECT_EQ(slabCounts(*converted), (std::vector<int>{4, 4}));
  EXPECT_EQ(converted->tailLength(), 12);
  EXPECT_EQ(simple.offset(), 300);
  EXPECT_EQ(KVCacheSimple().toVarianceNormalized(32, 4, 4, 8)->offset(), 0);

  auto copy = std::dynamic_pointer_cast<VarianceNormalizedKVCache>(converted->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->offset(), 300);
  EXPECT_EQ(copy->metaState(), converted->metaState());
  EXPECT_EQ(slabCounts(*copy), slabCounts(*converted));
  const auto before = converted->state();
  ASSERT_EQ(copy->state().size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_TRUE(tensor::array_equal(copy->state()[i], before[i])) << i;
  append(*copy, 40, 32, 3.0);
  EXPECT_EQ(converted->offset(), 300);
  EXPECT_EQ(converted->state().size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_TRUE(tensor::array_equal(converted->state()[i], before[i])) << i;
}

TEST(VarianceNormalizedKVCache, StateAndMetaStateRestore) {
  VarianceNormalizedKVCache fresh(64, 4, 2, 8);
  EXPECT_EQ(fresh.metaState(),
            (std::vector<std::string>{"64", "0", "4", "2", "8", "0", "0", "1", "none", "none"}));
  EXPECT_TRUE(fresh.state().empty());
  VarianceNormalizedKVCache c(64, 4, 2, 8);
  append(c, 70, 32, 0.0, 1, Dtype::Float16);
  EXPECT_EQ(c.metaState(), (std::vector<std::string>{"64", "70", "4", "2", "8", "1", "6", "1",
                                                     "float16", "float16"}));
  EXPECT_EQ(c.state().size(), 10u);

  VarianceNormalizedKVCache big(64, 4, 2, 8);
  append(big, 300);
  const auto s = big.state();
  ASSERT_EQ(s.size(), 34u);
  VarianceNormalizedKVCache restored(64, 4, 2, 8);
  restored.setMetaState(big.metaState());
  restored.setState(s);
  EXPECT_EQ(restored.offset(), 300);
  EXPECT_EQ(slabCounts(restored), std::vector<int>{4});
  EXPECT_EQ(restored.tailLength(), 44);
  EXPECT_EQ(restored.keyDType(), Dtype::Float32);
  const Array q = tokens(1, 32, 7.0);
  EXPECT_TRUE(tensor::array_equal(restored.attend(q, AttentionMaskMode::none(), 0.2f),
                                  big.attend(q, AttentionMaskMode::none(), 0.2f)));

  // Seven values: no version, no element types.
  VarianceNormalizedKVCache seven(64, 4, 2, 8);
  auto meta = big.metaState();
  seven.setMetaState({meta.begin(), meta.begin() + 7});
  EXPECT_EQ(seven.offset(), 300);
  EXPECT_FALSE(seven.keyDType());
  seven.setState(s);
  EXPECT_EQ(seven.storedTileCount(), 4);
  EXPECT_EQ(seven.keyDType(), Dtype::Float32);  // from the tail arrays

  auto refused = [&](std::vector<std::string> m, const std::string& message) {
    VarianceNormalizedKVCache r(64, 4, 2, 8);
    try {
      r.setMetaState(m);
      ADD_FAILURE() << "accepted";
    } catch (const KVCacheError& e) {
      EXPECT_EQ(e.message, message);
    }
  };
  auto withEntry = [&](std::size_t i, std::string v) {
    auto m = big.metaState();
    m[i] = std::move(v);
    return m;
  };
  refused({"1", "2"}, "VarianceNormalizedKVCache metaState must have 7 or 10 values");
  refused(withEntry(7, "2"), "Unsupported VarianceNormalizedKVCache metadata version");
  refused(withEntry(1, ""), "Failed to parse VarianceNormalizedKVCache metaState");
  refused(withEntry(5, "4a"), "Failed to parse VarianceNormalizedKVCache metaState");
  refused(withEntry(8, "float64"), "Invalid VarianceNormalizedKVCache dtype metadata");
  refused(withEntry(9, "int8"), "Invalid VarianceNormalizedKVCache dtype metadata");
  VarianceNormalizedKVCache ok(64, 4, 2, 8);
  auto m = withEntry(7, "+1");
  m[8] = m[9] = "none";
  EXPECT_NO_THROW(ok.setMetaState(m));
  EXPECT_FALSE(ok.keyDType());

  VarianceNormalizedKVCache shortState(64, 4, 2, 8);
  shortState.setMetaState({"64", "320", "4", "2", "8", "5", "0"});
  EXPECT_THROW(shortState.setState({s.begin(), s.begin() + 24}), KVCacheError);
  VarianceNormalizedKVCache noTail(64, 4, 2, 8);
  noTail.setMetaState({"64", "259", "4", "2", "8", "4", "3"});
  try {
    noTail.setState({s.begin(), s.begin() + 32});
    ADD_FAILURE() << "accepted";
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message, "VarianceNormalizedKVCache state is missing tail arrays");
  }

  // Ten-array tiles with unit row scales restore the same tile.
  std::vector<Array> ten;
  for (int t = 0; t < 4; ++t) {
    const int j = 8 * t;
    ten.insert(ten.end(),
               {s[j], s[j + 1], s[j + 2], s[j + 3], tensor::ones_like(s[j + 1]), s[j + 4], s[j + 5],
                s[j + 6], s[j + 7], tensor::ones({1, 1, 64, 1}, Dtype::Float16)});
  }
  ten.push_back(s[32]), ten.push_back(s[33]);
  VarianceNormalizedKVCache fromTen(64, 4, 2, 8);
  fromTen.setMetaState(big.metaState());
  fromTen.setState(ten);
  const auto back = fromTen.state();
  ASSERT_EQ(back.size(), s.size());
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_TRUE(tensor::array_equal(back[i], s[i])) << i;
}

TEST(BalancedTileEncoding, SinkhornMatchesTheNumpyModel) {
  VarianceNormalizedKVCache c(32, 4, 4, 8);
  // Rows and columns of very different spreads.
  std::vector<float> x(32 * 48);
  for (int r = 0; r < 32; ++r)
    for (int col = 0; col < 48; ++col)
      x[r * 48 + col] =
          static_cast<float>(std::sin(r * 1.7 + col * 0.37) * (1 + r) * (1 + 0.2 * (col % 7)));
  ScratchDir dir;
  writeRaw(dir.path / "x.f32", x);
  runVNReference("sinkhorn " + dir.path.string() + " 32 48 8");
  auto [balanced, cols, rows] = c.sinkhornBalance(Array(x, {32, 48}));
  auto close = [](const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-4 * std::max(1.0f, std::abs(want[i]))) << i;
  };
  close(floats(cols), readRaw<float>(dir.path / "cols.f32"));
  close(floats(rows), readRaw<float>(dir.path / "rows.f32"));
  close(floats(balanced), readRaw<float>(dir.path / "balanced.f32"));

  // A zero tile: both deviations are 0 before and after, so the equal measure accepts the first
  // scales (log 0.001 clipped to -0.3).
  auto [b2, c2, r2] = c.sinkhornBalance(tensor::zeros({32, 32}));
  for (float v : floats(c2)) EXPECT_FLOAT_EQ(v, std::exp(-0.3f));
  for (float v : floats(r2)) EXPECT_FLOAT_EQ(v, std::exp(-0.3f));
}

TEST(BalancedTileEncoding, GroupSizesHeadGroupsAndDecoding) {
  const std::pair<int, std::optional<int>> groups[] = {{128, 128}, {64, 64},   {96, 32},
                                                       {192, 64},  {256, 128}, {80, std::nullopt}};
  for (auto [d, g] : groups) {
    EXPECT_EQ(valueGroupSize(d), g) << d;
  }
  EXPECT_TRUE(canConvertToVarianceNormalized(64, 128, 32));
  EXPECT_FALSE(canConvertToVarianceNormalized(96, 128, 32));
  EXPECT_FALSE(canConvertToVarianceNormalized(64, 16, 32));
  EXPECT_FALSE(canConvertToVarianceNormalized(64, 64, 48));

  VarianceNormalizedKVCache c(32, 4, 4, 4);
  const Array k = tokens(64, 32, 0.3, 8), v = tokens(64, 32, 0.6, 8);
  const auto grouped = c.encodeTilesByHeadGroups(k, v).arrays();
  const auto whole = c.encodeTiles(k, v).arrays();
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(tensor::array_equal(grouped[i], whole[i])) << i;
    if (i != 0 && i != 4) {
      EXPECT_EQ(grouped[i].dtype(), Dtype::Float16);
    }
  }
  EXPECT_EQ(grouped[0].shape(), (Shape{1, 8, 2, 32, 4}));  // 32 tokens of 4 bits per channel
  EXPECT_EQ(grouped[3].shape(), (Shape{1, 8, 2, 1, 32}));
  EXPECT_EQ(grouped[5].shape(), (Shape{1, 8, 2, 32, 1}));

  VarianceNormalizedKVCache half(32, 4, 4, 4);
  append(half, 32, 64, 0.1, 2, Dtype::Float16);
  auto [dk, dv] = half.decodeTile(half.pendingTiles()[0]);
  EXPECT_EQ(dk.dtype(), Dtype::Float16);
  EXPECT_EQ(dk.shape(), (Shape{1, 2, 32, 64}));
}

struct VNCase {
  const char* name;
  int T, keyBits, valueBits, Hq, H, prefill, L, Dk, Dv;
  const char* mask;
  double fullTolerance;
  Dtype queryType = Dtype::Float32;
};

void checkVNAttention(const VNCase& k) {
  SCOPED_TRACE(k.name);
  const int S = k.prefill + k.L;
  VarianceNormalizedKVCache cache(k.T, k.keyBits, k.valueBits, 8);
  const Array keys = pattern({1, k.H, S, k.Dk}, 0.3), values = pattern({1, k.H, S, k.Dv}, 1.1);
  auto part = [&](const Array& a, int from, int to) {
    return tensor::slice(a, {0, 0, from, 0}, {1, k.H, to, a.shape(3)});
  };
  if (k.prefill) cache.update(part(keys, 0, k.prefill), part(values, 0, k.prefill));
  const Array queries = tensor::astype(pattern({1, k.Hq, k.L, k.Dk}, 2.2), k.queryType);
  AttentionMaskMode mask = AttentionMaskMode::none();
  Array maskArray = tensor::zeros({k.L, S});
  const std::string kind = k.mask;
  if (kind == "causal") mask = AttentionMaskMode::causal();
  if (kind == "bool") {
    maskArray =
        tensor::astype(tensor::greater(pattern({k.L, S}, 0.5), Array(-0.6f)), Dtype::Float32);
    mask = AttentionMaskMode::ofArray(tensor::astype(maskArray, Dtype::Bool));
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(k.Dk));
  const Array out = attentionWithCacheUpdate(queries, part(keys, k.prefill, S),
                                             part(values, k.prefill, S), &cache, scale, mask);
  ASSERT_EQ(out.shape(), (Shape{1, k.Hq, k.L, k.Dv}));
  EXPECT_EQ(out.dtype(), k.queryType);
  EXPECT_EQ(cache.offset(), S);

  ScratchDir dir;
  const auto s = cache.state();
  std::ofstream manifest(dir.path / "manifest.txt");
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool packed = s[i].dtype() == Dtype::UInt32;
    writeArray(dir.path / ("s" + std::to_string(i) + ".bin"), s[i]);
    std::string shape;
    for (int d : s[i].shape()) shape += (shape.empty() ? "" : ",") + std::to_string(d);
    manifest << i << " " << (packed ? "u32" : "f32") << " " << shape << "\n";
  }
  manifest.close();
  std::ofstream(dir.path / "params.txt")
      << "B=1\nHq=" << k.Hq << "\nH=" << k.H << "\nL=" << k.L << "\nS=" << S << "\nDk=" << k.Dk
      << "\nDv=" << k.Dv << "\nT=" << k.T << "\nkeyBits=" << k.keyBits
      << "\nvalueBits=" << k.valueBits << "\ngroup=" << *valueGroupSize(k.Dv)
      << "\ntiles=" << cache.storedTileCount() << "\ntail=" << (cache.tailKeys() ? 1 : 0)
      << "\nscale=" << scale << "\nmask=" << kind << "\n";
  writeArray(dir.path / "queries.f32", queries);
  writeArray(dir.path / "keys.f32", keys);
  writeArray(dir.path / "values.f32", values);
  writeArray(dir.path / "mask.f32", maskArray);
  runVNReference("attention " + dir.path.string());
  expectMatchesReferences(out, dir.path, k.queryType == Dtype::Float32 ? 2e-4 : 2e-2, k.fullTolerance);
}

TEST(VarianceNormalizedAttention, AgreesWithTheNumpyModel) {
  const VNCase cases[] = {
      {"decode after 99 tokens: three pending tiles and a tail", 32, 4, 4, 2, 2, 99, 1, 32, 32,
       "none", 0.1},
      {"causal prefill of 40 into an empty cache", 32, 4, 4, 2, 2, 0, 40, 32, 32, "causal", 0.1},
      {"grouped heads over slabs, 32 query heads on 8", 32, 8, 4, 32, 8, 160, 2, 32, 64, "causal",
       0.1},
      {"head dimension 96 is not rotated", 32, 8, 8, 2, 1, 64, 3, 96, 64, "bool", 0.05},
      {"bfloat16 queries", 64, 4, 4, 4, 2, 130, 1, 64, 64, "none", 0.1, Dtype::BFloat16},
  };
  for (const auto& k : cases) checkVNAttention(k);
}

TEST(VarianceNormalizedAttention, WithoutTilesItIsPlainAttention) {
  VarianceNormalizedKVCache c(64, 4, 4, 8);
  const Array q = pattern({1, 4, 5, 32}, 1), k = pattern({1, 2, 5, 32}, 2),
              v = pattern({1, 2, 5, 32}, 3);
  const Array out = c.updateAndAttend(q, k, v, 0.3f, AttentionMaskMode::causal());
  const Array want = tensor::fast::scaled_dot_product_attention(
      q, k, v, 0.3f, tensor::fast::AttentionMask::causal());
  EXPECT_TRUE(tensor::allclose(out, want, 1e-4, 1e-5));
}

TEST(VarianceNormalizedApplication, ConvertsEligibleLayers) {
  auto simple = [](int n, int d) {
    auto c = std::make_shared<KVCacheSimple>();
    if (n) c->update(tokens(n, d, 0.1), tokens(n, d, 0.2));
    return c;
  };
  KVCacheList caches{simple(40, 32), simple(40, 96), simple(0, 32)};
  KVCacheConfiguration configuration;
  configuration.strategy = KVCacheConfiguration::Strategy::varianceNormalized(
      VarianceNormalizedKVCacheConfiguration(4, 4, 32, 8, 0));
  const auto r = applyKVCacheConfiguration(caches, configuration);
  auto vn = std::dynamic_pointer_cast<VarianceNormalizedKVCache>(caches[0]);
  ASSERT_TRUE(vn);
  EXPECT_EQ(vn->offset(), 40);
  EXPECT_EQ(vn->storedTileCount(), 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[1]));
  EXPECT_EQ(r.convertedLayerCount, 1);
  EXPECT_EQ(r.pendingLayerCount, 1);
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].reason, KVCacheLayerStatus::Reason::unsupportedShape);
  const auto statuses = kvCacheLayerStatuses(caches, configuration);
  EXPECT_EQ(statuses[0].state, KVCacheLayerStatus::State::active);
  EXPECT_EQ(*statuses[0].resolvedStrategy, KVCacheStrategyIdentifier::varianceNormalized());
  EXPECT_FALSE(maybeVarianceNormalizeKVCache(caches, 4, 4, 32, 8, 40));  // the empty layer waits
}

TEST(VarianceNormalizedApplication, PassWalksCacheListsInPlace) {
  auto simple = [](int n, int d) {
    auto c = std::make_shared<KVCacheSimple>();
    c->update(tokens(n, d, 0.1), tokens(n, d, 0.2));
    return c;
  };
  auto arrays = std::make_shared<ArraysCache>(2);
  auto list = std::make_shared<CacheList>(KVCacheList{arrays, simple(40, 32)});
  auto unrotatable = simple(40, 96);
  KVCacheList caches{list, unrotatable};
  EXPECT_TRUE(maybeVarianceNormalizeKVCache(caches, 4, 4, 32, 8, 0));
  EXPECT_EQ(caches[0], list);
  EXPECT_EQ(list->caches()[0], arrays);
  EXPECT_TRUE(std::dynamic_pointer_cast<VarianceNormalizedKVCache>(list->caches()[1]));
  EXPECT_EQ(caches[1], unrotatable);  // 96 is not a power of two: stays, not pending
  KVCacheList empty;
  EXPECT_TRUE(maybeVarianceNormalizeKVCache(empty, 4, 4, 32, 8, 0));
}

}  // namespace
}  // namespace corvane
