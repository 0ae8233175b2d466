#include "CorvaneCore/KVCache/KVCacheConfiguration.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace corvane {
namespace {

using Error = KVCacheConfigurationError;
using Strategy = KVCacheConfiguration::Strategy;
using KeyPrecision = TurboQuantKVCacheConfiguration::KeyPrecision;
using ValuePrecision = TurboQuantKVCacheConfiguration::ValuePrecision;

TEST(KVCacheConfigurationError, EveryCaseDescribesItself) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error::unsupportedLegacyScheme("Turbo4"), "Unsupported KV-cache scheme: Turbo4."},
      {Error::invalidCapacity(0), "KV-cache capacity must be positive; received 0."},
      {Error::invalidSlidingWindow(-3), "Model sliding-window size must be positive; received -3."},
      {Error::invalidPreservedPrefix(4, 4),
       "Preserved prefix 4 must be non-negative and smaller than capacity 4."},
      {Error::invalidAffineBits(7),
       "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7."},
      {Error::invalidGroupSize(0), "KV-cache group size must be positive; received 0."},
      {Error::invalidTileSize(48),
       "Variance-normalized KV-cache tile size must be 32, 64, or 128; received 48."},
      {Error::invalidSinkhornIterations(0),
       "Variance-normalized Sinkhorn iterations must be positive; received 0."},
      {Error::invalidCompressionStart(-1),
       "KV-cache compression start must be non-negative; received -1."},
      {Error::incompatibleCapacity(512, 2),
       "KV-cache capacity 512 is not realized by 2 attention layer(s)."},
      {Error::noCompatibleLayers(KVCacheStrategyIdentifier::varianceNormalized()),
       "KV-cache strategy variance-normalized is not supported by any attention layer."},
      {Error::incompatibleLayers(KVCacheStrategyIdentifier::turboQuant(), 3),
       "KV-cache strategy turbo-quant is unsupported by 3 attention layer(s)."},
      {Error::conflictingLegacyConfiguration(),
       "Typed KV-cache configuration cannot be combined with legacy cache settings."},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.errorDescription(), message);
    EXPECT_STREQ(error.what(), message.c_str());
  }
  EXPECT_EQ(Error::invalidCapacity(3), Error::invalidCapacity(3));
  EXPECT_FALSE(Error::invalidCapacity(3) == Error::invalidGroupSize(3));
  EXPECT_FALSE(Error::invalidPreservedPrefix(1, 2) == Error::invalidPreservedPrefix(1, 3));
}

Error thrown(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected a KVCacheConfigurationError";
  return Error::conflictingLegacyConfiguration();
}

TEST(KVCacheConfiguration, InitializersCheckInOrder) {
  using Capacity = KVCacheConfiguration::Capacity;
  EXPECT_EQ(thrown([] { Capacity(0, -1); }), Error::invalidCapacity(0));
  EXPECT_EQ(thrown([] { Capacity(4, 4); }), Error::invalidPreservedPrefix(4, 4));
  EXPECT_EQ(thrown([] { Capacity(4, -1); }), Error::invalidPreservedPrefix(-1, 4));
  EXPECT_NO_THROW(Capacity(4, 3));
  EXPECT_NO_THROW(Capacity(1, 0));

  EXPECT_EQ(thrown([] { AffineKVCacheConfiguration(7, 0, -1); }), Error::invalidAffineBits(7));
  EXPECT_EQ(thrown([] { AffineKVCacheConfiguration(8, 0, -1); }), Error::invalidGroupSize(0));
  EXPECT_EQ(thrown([] { AffineKVCacheConfiguration(8, 1, -1); }),
            Error::invalidCompressionStart(-1));
  EXPECT_EQ(thrown([] { AffineKVCacheConfiguration(1, 64, 0); }), Error::invalidAffineBits(1));
  EXPECT_EQ(thrown([] { AffineKVCacheConfiguration(16, 64, 0); }), Error::invalidAffineBits(16));
  for (int bits : {2, 3, 4, 5, 6, 8}) EXPECT_NO_THROW(AffineKVCacheConfiguration(bits, 1, 0));

  EXPECT_EQ(thrown([] { VarianceNormalizedKVCacheConfiguration(4, 7, 48, 0, -1); }),
            Error::invalidAffineBits(7));
  EXPECT_EQ(thrown([] { VarianceNormalizedKVCacheConfiguration(9, 2, 48, 0, -1); }),
            Error::invalidAffineBits(9));
  EXPECT_EQ(thrown([] { VarianceNormalizedKVCacheConfiguration(4, 2, 48, 0, -1); }),
            Error::invalidTileSize(48));
  EXPECT_EQ(thrown([] { VarianceNormalizedKVCacheConfiguration(4, 2, 64, 0, -1); }),
            Error::invalidSinkhornIterations(0));
  EXPECT_EQ(thrown([] { VarianceNormalizedKVCacheConfiguration(4, 2, 64, 1, -1); }),
            Error::invalidCompressionStart(-1));

  EXPECT_NO_THROW(
      TurboQuantKVCacheConfiguration(KeyPrecision::fp16(), ValuePrecision::twoBit(), 0));
  EXPECT_EQ(thrown([] {
              TurboQuantKVCacheConfiguration(KeyPrecision::fp16(), ValuePrecision::twoBit(), -1);
            }),
            Error::invalidCompressionStart(-1));
}

TEST(KVCacheConfiguration, PresetsAndPrecisions) {
  const auto turbo = TurboQuantKVCacheConfiguration::balanced();
  EXPECT_EQ(turbo.keyPrecision().bitWidth(), 8);
  EXPECT_EQ(turbo.valuePrecision().bitWidth(), 3);
  EXPECT_EQ(TurboQuantKVCacheConfiguration::qualityFirst().keyPrecision(), KeyPrecision::fp16());
  EXPECT_EQ(TurboQuantKVCacheConfiguration::qualityFirst().valuePrecision().bitWidth(), 4);
  EXPECT_EQ(TurboQuantKVCacheConfiguration::memoryFirst().valuePrecision().bitWidth(), 2);
  const auto varn = VarianceNormalizedKVCacheConfiguration::memoryFirst();
  EXPECT_EQ(std::make_tuple(varn.keyBits(), varn.valueBits(), varn.tileSize(),
                            varn.sinkhornIterations(), varn.compressionStart()),
            std::make_tuple(4, 2, 128, 8, 0));
  EXPECT_EQ(VarianceNormalizedKVCacheConfiguration::balanced().valueBits(), 4);
  EXPECT_EQ(KeyPrecision::twoBit().bitWidth(), 2);
  EXPECT_EQ(KeyPrecision::threeBit().bitWidth(), 3);
  EXPECT_EQ(KeyPrecision::fourBit().bitWidth(), 4);
}

TEST(KVCacheConfiguration, StrategiesCompareByCaseAndPayload) {
  const auto four = Strategy::affine(AffineKVCacheConfiguration::fourBit());
  EXPECT_EQ(four, Strategy::affine(AffineKVCacheConfiguration(4, 64, 0)));
  EXPECT_NE(four, Strategy::affine(AffineKVCacheConfiguration::eightBit()));
  EXPECT_EQ(four.identifier().rawValue(), "affine");
  EXPECT_EQ(Strategy::affine(AffineKVCacheConfiguration::eightBit()).identifier(),
            KVCacheStrategyIdentifier::affine());
  EXPECT_EQ(Strategy::fullPrecision().identifier().rawValue(), "full-precision");
  EXPECT_EQ(Strategy::fullPrecision().identifier().description(), "full-precision");
  EXPECT_EQ(
      Strategy::turboQuant(TurboQuantKVCacheConfiguration::balanced()).identifier().rawValue(),
      "turbo-quant");
  EXPECT_EQ(Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration::balanced())
                .identifier()
                .rawValue(),
            "variance-normalized");
  EXPECT_NE(Strategy::fullPrecision(), four);

  // Equal configurations hash equally and collapse in a set.
  const KVCacheConfiguration a{KVCacheConfiguration::Capacity(100, 4), four,
                               KVCacheConfiguration::CompatibilityPolicy::requireAllLayers};
  KVCacheConfiguration b = a;
  std::unordered_set<KVCacheConfiguration> set = {a, b};
  EXPECT_EQ(set.size(), 1u);
  b.compatibility = KVCacheConfiguration::CompatibilityPolicy::allowPartial;
  EXPECT_NE(a, b);
  set.insert(b);
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace corvane
