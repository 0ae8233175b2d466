#include "CorvaneCore/Generation/GenerateParameters.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

using Error = KVCacheConfigurationError;
using Strategy = KVCacheConfiguration::Strategy;

Error resolutionError(const GenerateParameters& p) {
  try {
    p.resolvedCacheConfiguration();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected a KVCacheConfigurationError";
  return Error::invalidCapacity(-999);
}

TEST(GenerateParameters, Defaults) {
  const GenerateParameters p;
  EXPECT_FALSE(p.maxTokens || p.maxKVSize || p.kvCache || p.kvBits || p.kvScheme || p.seed);
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_EQ(p.quantizedKVStart, 0);
  EXPECT_EQ(p.temperature, 0.6f);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_EQ(p.minP, 0.0f);
  EXPECT_FALSE(p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_EQ(p.presenceContextSize, 20);
  EXPECT_EQ(p.frequencyContextSize, 20);
  EXPECT_FALSE(p.prefill.stepSize);
  EXPECT_EQ(p.prefill.chunking, PrefillParameters::Chunking::balanced);
  EXPECT_FALSE(p.prefill.progress);
  EXPECT_EQ(PrefillParameters::defaultStepSize, 512);
  EXPECT_EQ(p.toolCallPolicy.recovery, ToolCallRecoveryPolicy::conservative);
  EXPECT_EQ(p.toolCallPolicy.validation, ToolCallValidationPolicy::permissive);
  EXPECT_FALSE(p.resolvedCacheConfiguration());
}

TEST(GenerateParameters, PrefillStepSizeReadsAndWritesThePrefill) {
  GenerateParameters p{.temperature = 0.3f};
  p.setPrefillStepSize(128);
  EXPECT_EQ(p.prefill.stepSize, 128);
  EXPECT_EQ(p.prefillStepSize(), 128);

  const auto legacy = GenerateParameters::fromLegacy(
      {.maxTokens = 50, .kvBits = 4, .temperature = 0.9f, .prefillStepSize = 256, .seed = 7});
  EXPECT_EQ(legacy.prefill.stepSize, 256);
  EXPECT_EQ(legacy.prefill.chunking, PrefillParameters::Chunking::balanced);
  EXPECT_FALSE(legacy.prefill.progress);
  EXPECT_FALSE(legacy.kvCache);
  EXPECT_EQ(legacy.toolCallPolicy, ToolCallPolicy{});
  EXPECT_EQ(legacy.maxTokens, 50);
  EXPECT_EQ(legacy.kvBits, 4);
  EXPECT_EQ(legacy.temperature, 0.9f);
  EXPECT_EQ(legacy.seed, 7u);
}

TEST(GenerateParameters, LegacySettingsResolve) {
  struct Case {
    const char* label;
    GenerateParameters parameters;
    std::optional<KVCacheConfiguration> expected;
  };
  using Capacity = KVCacheConfiguration::Capacity;
  const auto partial = KVCacheConfiguration::CompatibilityPolicy::allowPartial;
  const std::vector<Case> cases = {
      {"capacity 1 keeps no prefix",
       {.maxKVSize = 1},
       KVCacheConfiguration{Capacity(1, 0), Strategy::fullPrecision(), partial}},
      {"capacity 3 keeps 2",
       {.maxKVSize = 3},
       KVCacheConfiguration{Capacity(3, 2), Strategy::fullPrecision(), partial}},
      {"capacity 512 keeps 4",
       {.maxKVSize = 512},
       KVCacheConfiguration{Capacity(512, 4), Strategy::fullPrecision(), partial}},
      {"bits with group",
       {.kvBits = 4, .kvGroupSize = 32},
       KVCacheConfiguration{std::nullopt, Strategy::affine(AffineKVCacheConfiguration(4, 32, 0)),
                            partial}},
      {"scheme ignores group",
       {.kvGroupSize = 32, .kvScheme = "affine8"},
       KVCacheConfiguration{std::nullopt, Strategy::affine(AffineKVCacheConfiguration(8, 64, 0)),
                            partial}},
      {"scheme wins over bits",
       {.kvBits = 8, .quantizedKVStart = 16, .kvScheme = "affine4"},
       KVCacheConfiguration{std::nullopt, Strategy::affine(AffineKVCacheConfiguration(4, 64, 16)),
                            partial}},
      {"bits with capacity",
       {.maxKVSize = 100, .kvBits = 2},
       KVCacheConfiguration{Capacity(100, 4),
                            Strategy::affine(AffineKVCacheConfiguration(2, 64, 0)), partial}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.parameters.resolvedCacheConfiguration(), c.expected);
  }
}

TEST(GenerateParameters, LegacySchemeNames) {
  struct Varn {
    const char* name;
    int key, value, tile;
  };
  for (const Varn& v : std::vector<Varn>{{"varn", 4, 2, 128},
                                         {"varn2", 2, 2, 128},
                                         {"varn2v2", 2, 2, 128},
                                         {"varn4", 4, 4, 128},
                                         {"varn4v2", 4, 2, 128},
                                         {"varn4v2t32", 4, 2, 32},
                                         {"varn4v2t64", 4, 2, 64},
                                         {"varn4v2t128", 4, 2, 128},
                                         {"varn4v4", 4, 4, 128},
                                         {"varn4v4t32", 4, 4, 32}}) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(legacyCacheStrategy(v.name, 5),
              Strategy::varianceNormalized(
                  VarianceNormalizedKVCacheConfiguration(v.key, v.value, v.tile, 8, 5)));
  }
  struct Turbo {
    const char* name;
    int key, value;
  };
  for (const Turbo& t : std::vector<Turbo>{{"turbo0v4", 0, 4},
                                           {"turbo0v3", 0, 3},
                                           {"turbo0v2", 0, 2},
                                           {"turbo8v4", 8, 4},
                                           {"turbo8v3", 8, 3},
                                           {"turbo8v2", 8, 2},
                                           {"turbo4", 4, 4},
                                           {"turbo4v2", 4, 2},
                                           {"turbo3", 3, 3},
                                           {"turbo2", 2, 2}}) {
    SCOPED_TRACE(t.name);
    const auto s = legacyCacheStrategy(t.name, 3);
    ASSERT_TRUE(s.turboQuantConfiguration());
    EXPECT_EQ(s.turboQuantConfiguration()->keyPrecision().bitWidth(), t.key);
    EXPECT_EQ(s.turboQuantConfiguration()->valuePrecision().bitWidth(), t.value);
    EXPECT_EQ(s.turboQuantConfiguration()->compressionStart(), 3);
  }
  EXPECT_EQ(legacyCacheStrategy("turbo0v3", 0).turboQuantConfiguration()->keyPrecision(),
            TurboQuantKVCacheConfiguration::KeyPrecision::fp16());
}

TEST(GenerateParameters, ResolutionErrors) {
  auto typed = [](GenerateParameters p) {
    p.kvCache = KVCacheConfiguration{};
    return p;
  };
  struct Case {
    const char* label;
    GenerateParameters parameters;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"typed with group size", typed({.kvGroupSize = 128}),
       Error::conflictingLegacyConfiguration()},
      {"typed with capacity", typed({.maxKVSize = 10}), Error::conflictingLegacyConfiguration()},
      {"typed with bits", typed({.kvBits = 4}), Error::conflictingLegacyConfiguration()},
      {"typed with scheme", typed({.kvScheme = "turbo4"}), Error::conflictingLegacyConfiguration()},
      {"typed with start", typed({.quantizedKVStart = 1}), Error::conflictingLegacyConfiguration()},
      {"zero capacity", {.maxKVSize = 0}, Error::invalidCapacity(0)},
      {"negative capacity", {.maxKVSize = -5}, Error::invalidCapacity(-5)},
      {"bits 7", {.kvBits = 7}, Error::invalidAffineBits(7)},
      {"group 0", {.kvBits = 4, .kvGroupSize = 0}, Error::invalidGroupSize(0)},
      {"bits with negative start",
       {.kvBits = 4, .quantizedKVStart = -2},
       Error::invalidCompressionStart(-2)},
      {"turbo with negative start",
       {.quantizedKVStart = -1, .kvScheme = "turbo3"},
       Error::invalidCompressionStart(-1)},
      {"varn with negative start",
       {.quantizedKVStart = -1, .kvScheme = "varn"},
       Error::invalidCompressionStart(-1)},
      {"capitalised name", {.kvScheme = "Turbo4"}, Error::unsupportedLegacyScheme("Turbo4")},
      {"unknown name", {.kvScheme = "varn8"}, Error::unsupportedLegacyScheme("varn8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(resolutionError(c.parameters), c.expected);
  }
  // A typed request alone passes through unchanged.
  const KVCacheConfiguration request{
      KVCacheConfiguration::Capacity(64, 1),
      Strategy::turboQuant(TurboQuantKVCacheConfiguration::balanced()),
      KVCacheConfiguration::CompatibilityPolicy::requireAllLayers};
  EXPECT_EQ(GenerateParameters{.kvCache = request}.resolvedCacheConfiguration(), request);
}

TEST(GenerateParameters, LegacyQuantizationRequestSwallowsErrors) {
  EXPECT_FALSE(legacyQuantizationRequest(7, 64, 0, std::nullopt));
  EXPECT_FALSE(legacyQuantizationRequest(std::nullopt, 64, 0, std::string("nope")));
  EXPECT_FALSE(legacyQuantizationRequest(std::nullopt, 64, 0, std::nullopt));
  const auto request = legacyQuantizationRequest(8, 32, 100, std::nullopt);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->capacity);
  EXPECT_EQ(request->strategy, Strategy::affine(AffineKVCacheConfiguration(8, 32, 100)));
}

TEST(ToolCallPolicy, RawValuesAndHashing) {
  for (auto p : {ToolCallRecoveryPolicy::disabled, ToolCallRecoveryPolicy::conservative,
                 ToolCallRecoveryPolicy::permissive}) {
    EXPECT_EQ(toolCallRecoveryPolicy(rawValue(p)), p);
  }
  for (auto p : {ToolCallValidationPolicy::strict, ToolCallValidationPolicy::permissive}) {
    EXPECT_EQ(toolCallValidationPolicy(rawValue(p)), p);
  }
  EXPECT_EQ(rawValue(ToolCallRecoveryPolicy::disabled), "disabled");
  EXPECT_EQ(rawValue(ToolCallValidationPolicy::strict), "strict");
  EXPECT_FALSE(toolCallRecoveryPolicy("Disabled"));
  EXPECT_FALSE(toolCallValidationPolicy("lenient"));

  const ToolCallPolicy a{ToolCallRecoveryPolicy::permissive, ToolCallValidationPolicy::strict};
  const ToolCallPolicy b{ToolCallRecoveryPolicy::permissive, ToolCallValidationPolicy::strict};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ToolCallPolicy>{}(a), std::hash<ToolCallPolicy>{}(b));
  EXPECT_NE(a, ToolCallPolicy{});
}

}  // namespace
}  // namespace corvane
