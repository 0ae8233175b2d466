#include "CorvaneCore/KVCache/TurboQuantKVCache.h"

#include <gtest/gtest.h>

#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneCore/KVCache/QuantizedKVCache.h"
#include "CorvaneCore/KVCache/RotatingKVCache.h"
#include "CorvaneCore/KVCache/TurboQuantCodec.h"
#include "CorvaneCore/KVCache/TurboQuantKernels.h"
#include "CorvaneCore/tests/TurboQuantTestSupport.h"

namespace corvane {
namespace {

using namespace turbotest;
using tensor::Dtype;
using tensor::Shape;

Array normalKeys(const Shape& shape, std::uint64_t seed) {
  return tensor::random::normal(shape, Dtype::Float32, 0.0f, 1.0f, tensor::random::key(seed));
}

TEST(TurboQuantKVCache, ModesRawPhaseGrowthAndGroupSizes) {
  TurboQuantKVCache coded(4, std::nullopt, std::nullopt, 42, 64);
  EXPECT_EQ(coded.keyBits(), 4);
  EXPECT_EQ(coded.valueBits(), 4);
  EXPECT_FALSE(coded.rawKeyMode() || coded.affineKeyMode());
  EXPECT_TRUE(TurboQuantKVCache(4, 0, 4, 42, 64).rawKeyMode());
  EXPECT_TRUE(TurboQuantKVCache(8, 8, 3, 42, 64).affineKeyMode());
  EXPECT_EQ(coded.capabilities().rawValue(), 5);
  EXPECT_TRUE(coded.state().empty());
  EXPECT_EQ(coded.metaState(), (std::vector<std::string>{"0", "4", "4", "4", "42"}));
  EXPECT_EQ(coded.memoryBytes(), 0);

  auto [k, v] = coded.update(pattern({1, 2, 5, 64}, 0), pattern({1, 2, 5, 64}, 1));
  EXPECT_EQ(coded.rawAllocSteps(), 256);
  EXPECT_EQ(k.shape(2), 5);
  coded.update(pattern({1, 2, 300, 64}, 2), pattern({1, 2, 300, 64}, 3));
  EXPECT_EQ(coded.rawAllocSteps(), 517);  // cut to 5, then a 512-token block
  EXPECT_EQ(coded.offset(), 305);
  TurboQuantKVCache exact(4, std::nullopt, std::nullopt, 42, 64);
  exact.update(tensor::zeros({1, 1, 256, 64}), tensor::zeros({1, 1, 256, 64}));
  auto [k2, v2] = exact.update(tensor::ones({1, 1, 1, 64}), tensor::ones({1, 1, 1, 64}));
  EXPECT_EQ(exact.rawAllocSteps(), 512);
  EXPECT_EQ(floats(k2)[256 * 64], 1.0f);

  const std::tuple<int, int, int> groups[] = {
      {128, 64, 64}, {96, 64, 32}, {128, 100, 128}, {128, 96, 64}, {128, 0, 32}};
  for (auto [dim, requested, want] : groups) {
    TurboQuantKVCache c(8, 8, 3, 42, requested);
    EXPECT_EQ(c.resolveAffineKeyGroupSize(dim), want) << dim << " " << requested;
    EXPECT_EQ(c.keyGroupSize(), want);
  }
  TurboQuantKVCache odd(8, 8, 3, 42, 64);
  EXPECT_THROW(odd.resolveAffineKeyGroupSize(80), std::logic_error);
}

TEST(TurboQuantKVCache, CompressionKeepsWhatTheModeNeeds) {
  TurboQuantKVCache empty(4, std::nullopt, std::nullopt, 42, 64);
  empty.compressRawPrefix();
  EXPECT_FALSE(empty.isCompressed());

  struct Case {
    int keyBits;
    std::size_t stateArrays;
  };
  for (const Case k : {Case{0, 3}, Case{8, 5}, Case{4, 4}}) {
    SCOPED_TRACE(k.keyBits);
    TurboQuantKVCache c(4, k.keyBits, 4, 42, 64);
    c.update(pattern({1, 2, 300, 64}, 4), pattern({1, 2, 300, 64}, 5));
    c.compressRawPrefix();
    EXPECT_TRUE(c.isCompressed());
    EXPECT_EQ(c.compressedAllocSteps(), 512);
    EXPECT_EQ(c.rawAllocSteps(), k.keyBits == 0 ? 512 : 0);
    auto s = c.state();
    // Pattern keys are far from isotropic, so codebook keys carry a calibration scale.
    ASSERT_GE(s.size(), k.stateArrays);
    for (std::size_t i = 0; i < k.stateArrays; ++i) EXPECT_EQ(s[i].shape(2), 300);
  }
}

TEST(TurboQuantKVCache, AppendingToFullStoresKeepsTheirTokens) {
  TurboQuantKVCache c(4, 4, 4, 42, 64);
  c.update(pattern({1, 1, 256, 64}, 6), pattern({1, 1, 256, 64}, 7));
  c.compressRawPrefix();
  ASSERT_EQ(c.compressedAllocSteps(), 256);
  const auto before = c.state();
  c.appendCompressed(pattern({1, 1, 1, 64}, 8), pattern({1, 1, 1, 64}, 9));
  EXPECT_EQ(c.compressedAllocSteps(), 512);
  EXPECT_EQ(c.offset(), 257);
  const auto after = c.state();
  for (std::size_t i = 0; i < 4; ++i) {
    Shape stop = after[i].shape();
    stop[2] = 256;
    EXPECT_TRUE(
        tensor::array_equal(tensor::slice(after[i], Shape(stop.size(), 0), stop), before[i]))
        << i;
  }
}

// One attention step on a cache prefilled with N - L tokens, against a numpy model that decodes
// the stores (exact up to float32 rounding) and against full-precision attention (within the
// error the codes allow).
struct AttentionCase {
  const char* name;
  int keyBits, valueBits, Hq, H, L, N, D;
  const char* mask;  // none, causal, bool, additive
  double fullTolerance;
  Dtype queryType = Dtype::Float32;
};

void checkAttention(const AttentionCase& k) {
  SCOPED_TRACE(k.name);
  const int B = 1;
  TurboQuantKVCache cache(std::max(k.keyBits, k.valueBits), k.keyBits, k.valueBits, 42, 64);
  const Array keys = pattern({B, k.H, k.N, k.D}, 0.3 + k.keyBits);
  const Array values = pattern({B, k.H, k.N, k.D}, 1.7 + k.valueBits);
  const Array queries = tensor::astype(pattern({B, k.Hq, k.L, k.D}, 2.9), k.queryType);
  auto tokens = [&](const Array& a, int from, int to) {
    return tensor::slice(a, {0, 0, from, 0}, {B, k.H, to, k.D});
  };
  if (k.N > k.L) cache.update(tokens(keys, 0, k.N - k.L), tokens(values, 0, k.N - k.L));
  AttentionMaskMode mask = AttentionMaskMode::none();
  Array maskArray = tensor::zeros({k.L, k.N});
  const std::string maskKind = k.mask;
  if (maskKind == "causal") mask = AttentionMaskMode::causal();
  if (maskKind == "bool") {
    maskArray =
        tensor::astype(tensor::greater(pattern({k.L, k.N}, 0.5), Array(-0.6f)), Dtype::Float32);
    mask = AttentionMaskMode::ofArray(tensor::astype(maskArray, Dtype::Bool));
  }
  if (maskKind == "additive") {
    maskArray = pattern({k.L, k.N}, 0.9) * Array(2.0f);
    mask = AttentionMaskMode::ofArrays({maskArray, tensor::zeros({k.L, k.N})});
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(k.D));
  const Array out = cache.compressedAttention(queries, tokens(keys, k.N - k.L, k.N),
                                              tokens(values, k.N - k.L, k.N), scale, mask);
  ASSERT_EQ(out.shape(), (Shape{B, k.Hq, k.L, k.D}));
  EXPECT_EQ(out.dtype(), k.queryType);
  ASSERT_EQ(cache.offset(), k.N);
  EXPECT_EQ(cache.isCompressed(), k.N > k.L);

  ScratchDir dir;
  const auto s = cache.state();
  const auto valueCodec = sharedMSECodec(k.D, k.valueBits, 43);
  std::string params = "B=1\nHq=" + std::to_string(k.Hq) + "\nH=" + std::to_string(k.H) +
                       "\nL=" + std::to_string(k.L) + "\nN=" + std::to_string(k.N) +
                       "\nD=" + std::to_string(k.D) + "\nscale=" + std::to_string(scale) +
                       "\nmask=" + maskKind + "\nvalueBits=" + std::to_string(k.valueBits) +
                       "\nkeyBits=" + std::to_string(k.keyBits) + "\n";
  writeArray(dir.path / "vrot.f32", valueCodec->rotation);
  writeArray(dir.path / "vcb.f32", valueCodec->codebook);
  if (k.keyBits == 0) {
    ASSERT_EQ(s.size(), 3u);
    params += "keys=raw\n";
    writeArray(dir.path / "rawkeys.f32", s[0]);
    writeArray(dir.path / "vpacked.u32", s[1]);
    writeArray(dir.path / "vnorms.f32", s[2]);
  } else if (k.keyBits == 8) {
    ASSERT_EQ(s.size(), 5u);
    params += "keys=affine\ngroup=" + std::to_string(cache.keyGroupSize()) + "\n";
    writeArray(dir.path / "kw.u32", s[0]);
    writeArray(dir.path / "kscales.f32", s[1]);
    writeArray(dir.path / "kbiases.f32", s[2]);
    writeArray(dir.path / "vpacked.u32", s[3]);
    writeArray(dir.path / "vnorms.f32", s[4]);
  } else {
    ASSERT_GE(s.size(), 4u);
    const auto keyCodec = sharedMSECodec(k.D, k.keyBits, 42);
    params += std::string("keys=coded\ncalib=") + (s.size() == 5 ? "1" : "0") + "\n";
    writeArray(dir.path / "krot.f32", keyCodec->rotation);
    writeArray(dir.path / "kcb.f32", keyCodec->codebook);
    writeArray(dir.path / "kpacked.u32", s[0]);
    writeArray(dir.path / "knorms.f32", s[1]);
    writeArray(dir.path / "vpacked.u32", s[2]);
    writeArray(dir.path / "vnorms.f32", s[3]);
    if (s.size() == 5) writeArray(dir.path / "kcalib.f32", s[4]);
  }
  std::ofstream(dir.path / "params.txt") << params;
  writeArray(dir.path / "queries.f32", queries);
  writeArray(dir.path / "keys.f32", keys);
  writeArray(dir.path / "values.f32", values);
  writeArray(dir.path / "mask.f32", maskArray);
  runReference("attention " + dir.path.string());

  expectMatchesReferences(out, dir.path, k.queryType == Dtype::Float16 ? 2e-3 : 2e-5, k.fullTolerance);
}

TEST(TurboQuantAttention, EveryPathAgreesWithTheNumpyModel) {
  const AttentionCase cases[] = {
      {"raw keys, flash decoding over two blocks", 0, 4, 4, 2, 1, 71, 64, "none", 0.15},
      {"raw keys, causal scores", 0, 4, 4, 2, 3, 10, 64, "causal", 0.15},
      {"affine keys, flash decoding over three blocks", 8, 3, 2, 2, 1, 130, 64, "causal", 0.25},
      {"affine keys, boolean mask", 8, 4, 4, 1, 3, 10, 64, "bool", 0.15},
      {"coded keys, single pass", 4, 4, 4, 2, 1, 101, 64, "none", 0.2},
      {"coded keys, two passes with two rows per group", 4, 4, 4, 2, 1, 200, 64, "causal", 0.2},
      {"coded keys, causal chunk over three blocks", 3, 2, 2, 2, 3, 133, 64, "causal", 0.6},
      {"coded keys, additive mask list", 4, 4, 4, 2, 3, 40, 64, "additive", 0.2},
      {"coded keys, no mask for a chunk", 2, 2, 2, 1, 3, 40, 64, "none", 0.7},
      {"coded keys, dense rotation", 4, 3, 2, 1, 1, 50, 80, "none", 0.3},
      {"half-precision queries", 4, 4, 2, 2, 1, 40, 64, "none", 0.2, Dtype::Float16},
  };
  for (const auto& k : cases) checkAttention(k);
}

TEST(TurboQuantAttention, DispatcherSendsPrefillToFusedAttentionUntilCompressed) {
  TurboQuantKVCache c(4, 4, 4, 42, 64);
  const Array q8 = pattern({1, 2, 8, 64}, 1), k8 = pattern({1, 2, 8, 64}, 2),
              v8 = pattern({1, 2, 8, 64}, 3);
  const float scale = 0.125f;
  const Array prefill =
      attentionWithCacheUpdate(q8, k8, v8, &c, scale, AttentionMaskMode::causal());
  EXPECT_FALSE(c.isCompressed());
  EXPECT_EQ(c.offset(), 8);
  EXPECT_TRUE(tensor::allclose(prefill,
                               tensor::fast::scaled_dot_product_attention(
                                   q8, k8, v8, scale, tensor::fast::AttentionMask::causal()),
                               1e-5, 1e-6));
  attentionWithCacheUpdate(pattern({1, 2, 1, 64}, 4), pattern({1, 2, 1, 64}, 5),
                           pattern({1, 2, 1, 64}, 6), &c, scale, AttentionMaskMode::causal());
  EXPECT_TRUE(c.isCompressed());
  EXPECT_EQ(c.offset(), 9);
  attentionWithCacheUpdate(q8, k8, v8, &c, scale, AttentionMaskMode::causal());
  EXPECT_EQ(c.offset(), 17);
  EXPECT_EQ(c.state()[0].shape(2), 17);  // appended to the compressed stores

  // A single token on an empty cache goes to the compressed stores without a raw prefix.
  TurboQuantKVCache first(4, 4, 4, 42, 64);
  attentionWithCacheUpdate(pattern({1, 2, 1, 64}, 7), pattern({1, 2, 1, 64}, 8),
                           pattern({1, 2, 1, 64}, 9), &first, scale, AttentionMaskMode::none());
  EXPECT_EQ(first.offset(), 1);
  EXPECT_FALSE(first.isCompressed());
}

TEST(TurboQuantAttention, LaunchersPickTheirKernelsAndAgree) {
  // Synthetic stores: 2 kv heads, 200 tokens, D 128, 4-bit keys and values.
  const int D = 128, T = 200, W = turboPackedWidth(4, D);
  const auto words = [&](std::uint64_t seed) {
    return tensor::random::bits({2, T, W}, tensor::random::key(seed));
  };
  const Array kp = words(11), vp = words(12);
  const Array kn = tensor::random::uniform({2, T}, Dtype::Float32, tensor::random::key(13));
  const Array vn = tensor::random::uniform({2, T}, Dtype::Float32, tensor::random::key(14));
  const auto codec = sharedMSECodec(D, 4, 42);
  auto run = [&](int rows, int tokens, std::optional<int> block, std::optional<bool> single,
                 std::optional<int> nr0) {
    const Array q =
        tensor::random::normal({rows, D}, Dtype::Float32, 0, 0.1f, tensor::random::key(15 + rows));
    return turboFlashDecodeAttention(q, kp, kn, codec->codebook, vp, vn, codec->codebook, tokens,
                                     rows / 2, 4, 4, D, codec->rotation, block, single, nr0);
  };
  auto has = [](TurboKernelTable table, const std::string& key) {
    const auto keys = turboKernelKeys(table);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  const Array single = run(8, 128, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(has(TurboKernelTable::flashSingle, "flash_single_4_4_128_true"));
  const Array twoPass = run(8, 128, 64, std::nullopt, std::nullopt);
  EXPECT_TRUE(has(TurboKernelTable::flashPass1NR0, "flash_p1_nr0_4_4_128_2"));
  EXPECT_TRUE(has(TurboKernelTable::flashPass2, "flash_p2_fused_128"));
  EXPECT_TRUE(tensor::allclose(single, twoPass, 1e-5, 1e-6));
  const Array oneRow = run(8, 128, 64, std::nullopt, 1);
  EXPECT_TRUE(has(TurboKernelTable::flashPass1, "flash_p1_4_4_128"));
  EXPECT_TRUE(tensor::allclose(single, oneRow, 1e-5, 1e-6));
  // 24 rows over 200 tokens of a 128-wide head: one row per group by default.
  run(24, 200, std::nullopt, std::nullopt, std::nullopt);
  const auto nr0Keys = turboKernelKeys(TurboKernelTable::flashPass1NR0);
  // Repeat count 3 cannot be split into groups of two rows.
  const Array q = tensor::random::normal({6, D}, Dtype::Float32, 0, 0.1f, tensor::random::key(3));
  const Array a = turboFlashDecodeAttention(q, kp, kn, codec->codebook, vp, vn, codec->codebook, T,
                                            3, 4, 4, D, std::nullopt, 64, std::nullopt, 2);
  const Array b =
      turboFlashDecodeAttention(q, kp, kn, codec->codebook, vp, vn, codec->codebook, T, 3, 4, 4, D,
                                std::nullopt, std::nullopt, true, std::nullopt);
  EXPECT_TRUE(has(TurboKernelTable::flashPass2, "flash_p2_128"));  // no rotation: plain pass 2
  EXPECT_TRUE(has(TurboKernelTable::flashSingle, "flash_single_4_4_128_false"));
  EXPECT_TRUE(tensor::allclose(a, b, 1e-5, 1e-6));
  EXPECT_EQ(turboKernelKeys(TurboKernelTable::flashPass1NR0), nr0Keys);

  // A causal chunk of 200 positions from 0: the query at position 10 sees tokens 0..10 only,
  // exactly what a decode over the first 11 tokens gives.
  const Array qc =
      tensor::random::normal({200, D}, Dtype::Float32, 0, 0.1f, tensor::random::key(4));
  const Array causal = turboFlashCausalAttention(
      qc, tensor::slice(kp, {0, 0, 0}, {1, T, W}), tensor::slice(kn, {0, 0}, {1, T}),
      codec->codebook, tensor::slice(vp, {0, 0, 0}, {1, T, W}), tensor::slice(vn, {0, 0}, {1, T}),
      codec->codebook, T, 1, 4, 4, D, 200, 0, codec->rotation);
  auto row = [&](const Array& x, int r) { return tensor::slice(x, {r, 0}, {r + 1, D}); };
  for (int position : {0, 10, 199}) {
    const int n = position + 1;
    const Array alone = turboFlashDecodeAttention(
        row(qc, position), tensor::slice(kp, {0, 0, 0}, {1, n, W}),
        tensor::slice(kn, {0, 0}, {1, n}), codec->codebook, tensor::slice(vp, {0, 0, 0}, {1, n, W}),
        tensor::slice(vn, {0, 0}, {1, n}), codec->codebook, n, 1, 4, 4, D, codec->rotation);
    EXPECT_TRUE(tensor::allclose(row(causal, position), alone, 1e-5, 1e-6)) << position;
  }
}

TEST(TurboQuantKVCache, StateMetaStateAndCopyRoundTrips) {
  for (int keyBits : {0, 8, 4}) {
    SCOPED_TRACE(keyBits);
    for (bool compressed : {false, true}) {
      TurboQuantKVCache c(4, keyBits, 3, 42, 64);
      c.update(pattern({1, 2, 40, 64}, 1), pattern({1, 2, 40, 64}, 2));
      if (compressed)
        c.compressedAttention(pattern({1, 2, 1, 64}, 3), pattern({1, 2, 1, 64}, 4),
                              pattern({1, 2, 1, 64}, 5), 0.125f, AttentionMaskMode::none());
      ASSERT_EQ(c.isCompressed(), compressed);
      TurboQuantKVCache restored(4, keyBits, 3, 42, 64);
      restored.setState(c.state());
      restored.setMetaState(c.metaState());
      EXPECT_EQ(restored.offset(), c.offset());
      EXPECT_EQ(restored.isCompressed(), compressed);
      ASSERT_EQ(restored.state().size(), c.state().size());
      for (std::size_t i = 0; i < c.state().size(); ++i)
        EXPECT_TRUE(tensor::array_equal(restored.state()[i], c.state()[i])) << i;

      auto copy = std::dynamic_pointer_cast<TurboQuantKVCache>(c.copy());
      ASSERT_TRUE(copy);
      EXPECT_EQ(copy->metaState(), c.metaState());
      EXPECT_EQ(copy->memoryBytes(), c.memoryBytes());
      const auto before = c.state();
      const Array q = pattern({1, 2, 1, 64}, 6);
      const Array fromCopy =
          copy->compressedAttention(q, pattern({1, 2, 1, 64}, 7), pattern({1, 2, 1, 64}, 8), 0.125f,
                                    AttentionMaskMode::none());
      EXPECT_EQ(copy->offset(), c.offset() + 1);
      EXPECT_EQ(c.state().size(), before.size());
      for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_TRUE(tensor::array_equal(c.state()[i], before[i])) << i;
      // The original attends the same way when given the same step.
      const Array fromOriginal =
          c.compressedAttention(q, pattern({1, 2, 1, 64}, 7), pattern({1, 2, 1, 64}, 8), 0.125f,
                                AttentionMaskMode::none());
      EXPECT_TRUE(tensor::array_equal(fromCopy, fromOriginal));
    }
  }
}

TEST(TurboQuantKVCache, StateShapesMemoryMetaStateRulesAndTrim) {
  // Isotropic keys give no calibration scale: four arrays.
  TurboQuantKVCache c(4, 4, 4, 42, 64);
  c.update(normalKeys({1, 8, 300, 128}, 1), normalKeys({1, 8, 300, 128}, 2));
  c.compressRawPrefix();
  const auto s = c.state();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].shape(), (Shape{1, 8, 300, 16}));
  EXPECT_EQ(s[1].shape(), (Shape{1, 8, 300}));
  EXPECT_EQ(s[2].shape(), (Shape{1, 8, 300, 16}));
  EXPECT_EQ(s[3].shape(), (Shape{1, 8, 300}));
  EXPECT_EQ(c.memoryBytes(), 557056);
  TurboQuantKVCache r(4, 4, 4, 42, 64);
  r.setState(s);
  r.setMetaState(c.metaState());
  EXPECT_EQ(r.offset(), 300);
  EXPECT_EQ(r.compressedAllocSteps(), 300);
  EXPECT_TRUE(r.isCompressed());
  r.setMetaState({"12", "4", "4", "4"});
  EXPECT_EQ(r.offset(), 300);
  r.setMetaState({"x1", "4", "4", "4", "42"});
  EXPECT_EQ(r.offset(), 300);
  r.setMetaState({"+299", "9", "9", "9", "9"});
  EXPECT_EQ(r.offset(), 299);
  EXPECT_EQ(r.keyBits(), 4);

  TurboQuantKVCache raw(4, 0, 4, 42, 64);
  raw.setState({s[0], s[1], s[2], s[3], s[1]});
  EXPECT_EQ(raw.offset(), 0);
  EXPECT_TRUE(raw.state().empty());

  TurboQuantKVCache t(4, 4, 4, 42, 64);
  t.update(pattern({1, 1, 10, 64}, 1), pattern({1, 1, 10, 64}, 2));
  EXPECT_EQ(t.trim(0), 0);
  EXPECT_EQ(t.trim(-1), 0);
  EXPECT_EQ(t.trim(2), 2);
  EXPECT_EQ(t.offset(), 8);
  EXPECT_EQ(t.state()[0].shape(2), 8);
  t.compressRawPrefix();
  EXPECT_TRUE(t.isCompressed());
  EXPECT_EQ(t.trim(50), 8);
  EXPECT_EQ(t.offset(), 0);
  EXPECT_FALSE(t.isCompressed());
  EXPECT_EQ(t.memoryBytes(), 0);
  EXPECT_TRUE(t.isTrimmable());
  // The next prefill starts afresh.
  t.update(pattern({1, 1, 3, 64}, 3), pattern({1, 1, 3, 64}, 4));
  EXPECT_EQ(t.offset(), 3);
  EXPECT_EQ(t.rawAllocSteps(), 256);
}

std::shared_ptr<KVCacheSimple> simpleLayer(int tokens, int headDim = 64) {
  auto c = std::make_shared<KVCacheSimple>();
  if (tokens)
    c->update(pattern({1, 2, tokens, headDim}, tokens), pattern({1, 2, tokens, headDim}, 0.5));
  return c;
}

KVCacheConfiguration turboConfiguration(TurboQuantKVCacheConfiguration::KeyPrecision keys,
                                        TurboQuantKVCacheConfiguration::ValuePrecision values,
                                        int start = 0) {
  KVCacheConfiguration c;
  c.strategy = KVCacheConfiguration::Strategy::turboQuant(
      TurboQuantKVCacheConfiguration(keys, values, start));
  return c;
}

TEST(TurboQuantApplication, ConvertsProtectsAndReportsLayers) {
  using KP = TurboQuantKVCacheConfiguration::KeyPrecision;
  using VP = TurboQuantKVCacheConfiguration::ValuePrecision;
  using State = KVCacheLayerStatus::State;
  using Reason = KVCacheLayerStatus::Reason;
  {  // Four layers with 2-bit keys: all four are boundaries and become 8-bit affine caches.
    KVCacheList caches;
    for (int i = 0; i < 4; ++i) caches.push_back(simpleLayer(5));
    const auto c = turboConfiguration(KP::twoBit(), VP::fourBit());
    const auto r = applyKVCacheConfiguration(caches, c);
    EXPECT_EQ(r.convertedLayerCount, 4);
    for (const auto& layer : caches) {
      auto q = std::dynamic_pointer_cast<QuantizedKVCache>(layer);
      ASSERT_TRUE(q);
      EXPECT_EQ(q->bits(), 8);
      EXPECT_EQ(q->offset(), 5);
    }
    for (const auto& s : kvCacheLayerStatuses(caches, c)) {
      EXPECT_EQ(s.state, State::active);
      EXPECT_EQ(s.reason, Reason::boundaryProtection);
    }
  }
  {  // Six layers: the middle two become TurboQuant caches holding the same tokens.
    KVCacheList caches;
    for (int i = 0; i < 6; ++i) caches.push_back(simpleLayer(5));
    const auto original = std::static_pointer_cast<KVCacheSimple>(caches[2])->state();
    const auto c = turboConfiguration(KP::twoBit(), VP::fourBit());
    const auto r = applyKVCacheConfiguration(caches, c);
    EXPECT_EQ(r.convertedLayerCount, 6);
    EXPECT_EQ(r.pendingLayerCount, 2);  // converted but not compressed yet
    auto turbo = std::dynamic_pointer_cast<TurboQuantKVCache>(caches[2]);
    ASSERT_TRUE(turbo);
    EXPECT_TRUE(std::dynamic_pointer_cast<TurboQuantKVCache>(caches[3]));
    EXPECT_EQ(turbo->keyBits(), 2);
    EXPECT_EQ(turbo->valueBits(), 4);
    EXPECT_EQ(turbo->bits(), 4);
    EXPECT_EQ(turbo->offset(), 5);
    EXPECT_TRUE(tensor::array_equal(turbo->state()[0], original[0]));
    auto statuses = kvCacheLayerStatuses(caches, c);
    EXPECT_EQ(statuses[2].state, State::pending);
    EXPECT_EQ(statuses[2].reason, Reason::awaitingCompressionStart);
    EXPECT_EQ(*statuses[2].resolvedStrategy, KVCacheStrategyIdentifier::turboQuant());
    turbo->compressedAttention(pattern({1, 2, 1, 64}, 1), pattern({1, 2, 1, 64}, 2),
                               pattern({1, 2, 1, 64}, 3), 0.125f, AttentionMaskMode::none());
    statuses = kvCacheLayerStatuses(caches, c);
    EXPECT_EQ(statuses[2].state, State::active);
    // Applying again leaves every layer as it is.
    const KVCacheList before = caches;
    EXPECT_EQ(applyKVCacheConfiguration(caches, c).convertedLayerCount, 0);
    EXPECT_EQ(caches, before);
    // Under another strategy a TurboQuant layer is skipped.
    KVCacheConfiguration affine;
    affine.strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration::fourBit());
    EXPECT_EQ(kvCacheLayerStatuses(caches, affine)[2].reason, Reason::differentStrategy);
    EXPECT_THROW(validateKVCacheCompatibility(caches, KVCacheConfiguration{}),
                 KVCacheConfigurationError);
  }
  {  // 8-bit keys need a group size for the head dimension; 80 has none, so the layer stays.
    KVCacheList caches{simpleLayer(5, 80), simpleLayer(5, 64), simpleLayer(0, 64)};
    const auto c = turboConfiguration(KP::affineEightBit(), VP::threeBit());
    const auto r = applyKVCacheConfiguration(caches, c);
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[0]));
    auto turbo = std::dynamic_pointer_cast<TurboQuantKVCache>(caches[1]);
    ASSERT_TRUE(turbo);
    EXPECT_TRUE(turbo->affineKeyMode());
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[2]));  // at the start: pending
    EXPECT_EQ(r.convertedLayerCount, 1);
    EXPECT_EQ(r.pendingLayerCount, 2);
    ASSERT_EQ(r.skipped.size(), 1u);
    EXPECT_EQ(r.skipped[0].reason, Reason::unsupportedShape);
    EXPECT_FALSE(maybeTurboQuantizeKVCache(caches, 8, 3, 0));
    KVCacheList none;
    EXPECT_TRUE(maybeTurboQuantizeKVCache(none, 4, 4, 0));
  }
}

TEST(TurboQuantApplication, WarnsOnceAboutSlidingWindowLayers) {
  testing::internal::CaptureStdout();
  warnSlidingWindowLayersOnce({{{0}, std::make_shared<KVCacheSimple>()}});
  const std::string none = testing::internal::GetCapturedStdout();
  EXPECT_EQ(none, "");
  const std::vector<KVCacheLeaf> leaves{{{1}, std::make_shared<RotatingKVCache>(64, 0)},
                                        {{2}, std::make_shared<KVCacheSimple>()},
                                        {{5}, std::make_shared<RotatingKVCache>(64, 0)},
                                        {{3, 0}, std::make_shared<RotatingKVCache>(64, 0)}};
  testing::internal::CaptureStdout();
  warnSlidingWindowLayersOnce(leaves);
  warnSlidingWindowLayersOnce(leaves);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "[TurboQuant] KV compression was requested, but layer(s) at index 1, 5, 3.0 use "
            "RotatingKVCache (sliding-window) and will stay fp16. TurboQuant only compresses "
            "non-rotating (global) KV cache layers.\n");
}

}  // namespace
}  // namespace corvane
