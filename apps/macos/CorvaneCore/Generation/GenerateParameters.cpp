#include "CorvaneCore/Generation/GenerateParameters.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvane {
namespace {

using Strategy = KVCacheConfiguration::Strategy;
using KeyPrecision = TurboQuantKVCacheConfiguration::KeyPrecision;
using ValuePrecision = TurboQuantKVCacheConfiguration::ValuePrecision;

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         std::string_view(s).substr(s.size() - suffix.size()) == suffix;
}

std::optional<Strategy> varianceNormalizedScheme(const std::string& name, int compressionStart) {
  static constexpr std::array<std::string_view, 10> names = {
      "varn",       "varn2",      "varn2v2",     "varn4",   "varn4v2",
      "varn4v2t32", "varn4v2t64", "varn4v2t128", "varn4v4", "varn4v4t32"};
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  const int keyBits = startsWith(name, "varn2") ? 2 : 4;
  const int valueBits = (name == "varn4" || name == "varn4v4" || name == "varn4v4t32") ? 4 : 2;
  const int tileSize = endsWith(name, "t32") ? 32 : endsWith(name, "t64") ? 64 : 128;
  if (compressionStart < 0) {
    throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
  }
  return Strategy::varianceNormalized(
      VarianceNormalizedKVCacheConfiguration(keyBits, valueBits, tileSize, 8, compressionStart));
}

std::optional<Strategy> turboQuantScheme(const std::string& name, int compressionStart) {
  struct Row {
    std::string_view name;
    KeyPrecision (*key)();
    ValuePrecision (*value)();
  };
  static const std::array<Row, 10> table = {{
      {"turbo0v4", &KeyPrecision::fp16, &ValuePrecision::fourBit},
      {"turbo0v3", &KeyPrecision::fp16, &ValuePrecision::threeBit},
      {"turbo0v2", &KeyPrecision::fp16, &ValuePrecision::twoBit},
      {"turbo8v4", &KeyPrecision::affineEightBit, &ValuePrecision::fourBit},
      {"turbo8v3", &KeyPrecision::affineEightBit, &ValuePrecision::threeBit},
      {"turbo8v2", &KeyPrecision::affineEightBit, &ValuePrecision::twoBit},
      {"turbo4", &KeyPrecision::fourBit, &ValuePrecision::fourBit},
      {"turbo4v2", &KeyPrecision::fourBit, &ValuePrecision::twoBit},
      {"turbo3", &KeyPrecision::threeBit, &ValuePrecision::threeBit},
      {"turbo2", &KeyPrecision::twoBit, &ValuePrecision::twoBit},
  }};
  for (const Row& row : table) {
    if (row.name != name) continue;
    if (compressionStart < 0) {
      throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
    }
    return Strategy::turboQuant(
        TurboQuantKVCacheConfiguration(row.key(), row.value(), compressionStart));
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(ToolCallValidationPolicy policy) {
  return policy == ToolCallValidationPolicy::strict ? "strict" : "permissive";
}

std::string_view rawValue(ToolCallRecoveryPolicy policy) {
  switch (policy) {
    case ToolCallRecoveryPolicy::disabled:
      return "disabled";
    case ToolCallRecoveryPolicy::conservative:
      return "conservative";
    case ToolCallRecoveryPolicy::permissive:
      return "permissive";
  }
  return "conservative";
}

std::optional<ToolCallValidationPolicy> toolCallValidationPolicy(std::string_view raw) {
  if (raw == "strict") return ToolCallValidationPolicy::strict;
  if (raw == "permissive") return ToolCallValidationPolicy::permissive;
  return std::nullopt;
}

std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicy(std::string_view raw) {
  if (raw == "disabled") return ToolCallRecoveryPolicy::disabled;
  if (raw == "conservative") return ToolCallRecoveryPolicy::conservative;
  if (raw == "permissive") return ToolCallRecoveryPolicy::permissive;
  return std::nullopt;
}

std::size_t ToolCallPolicy::hashValue() const {
  std::size_t seed = std::hash<std::string_view>{}(rawValue(recovery));
  seed ^= std::hash<std::string_view>{}(rawValue(validation)) + 0x9e3779b97f4a7c15ULL +
          (seed << 6) + (seed >> 2);
  return seed;
}

GenerateParameters GenerateParameters::fromLegacy(const LegacyArguments& a) {
  GenerateParameters p;
  p.maxTokens = a.maxTokens;
  p.maxKVSize = a.maxKVSize;
  p.kvBits = a.kvBits;
  p.kvGroupSize = a.kvGroupSize;
  p.quantizedKVStart = a.quantizedKVStart;
  p.kvScheme = a.kvScheme;
  p.temperature = a.temperature;
  p.topP = a.topP;
  p.topK = a.topK;
  p.minP = a.minP;
  p.seed = a.seed;
  p.repetitionPenalty = a.repetitionPenalty;
  p.repetitionContextSize = a.repetitionContextSize;
  p.presencePenalty = a.presencePenalty;
  p.presenceContextSize = a.presenceContextSize;
  p.frequencyPenalty = a.frequencyPenalty;
  p.frequencyContextSize = a.frequencyContextSize;
  p.prefill = PrefillParameters{a.prefillStepSize, PrefillParameters::Chunking::balanced, {}};
  p.toolCallPolicy = ToolCallPolicy{};
  return p;
}

KVCacheConfiguration::Strategy legacyCacheStrategy(const std::string& scheme,
                                                   int compressionStart) {
  if (scheme == "affine4" || scheme == "affine8") {
    // The scheme fixes the group size; kvGroupSize is deliberately not consulted.
    return Strategy::affine(
        AffineKVCacheConfiguration(scheme == "affine4" ? 4 : 8, 64, compressionStart));
  }
  if (auto s = varianceNormalizedScheme(scheme, compressionStart)) return *s;
  if (auto s = turboQuantScheme(scheme, compressionStart)) return *s;
  throw KVCacheConfigurationError::unsupportedLegacyScheme(scheme);
}

std::optional<KVCacheConfiguration> GenerateParameters::resolvedCacheConfiguration() const {
  if (kvCache) {
    if (maxKVSize || kvBits || kvScheme || kvGroupSize != 64 || quantizedKVStart != 0) {
      throw KVCacheConfigurationError::conflictingLegacyConfiguration();
    }
    return kvCache;
  }

  std::optional<KVCacheConfiguration::Capacity> capacity;
  if (maxKVSize) {
    const int m = *maxKVSize;
    if (m <= 0) throw KVCacheConfigurationError::invalidCapacity(m);
    capacity.emplace(m, std::min(4, m - 1));
  }

  std::optional<Strategy> strategy;
  if (kvScheme) {
    strategy = legacyCacheStrategy(*kvScheme, quantizedKVStart);
  } else if (kvBits) {
    strategy = Strategy::affine(AffineKVCacheConfiguration(*kvBits, kvGroupSize, quantizedKVStart));
  }

  if (!capacity && !strategy) return std::nullopt;
  return KVCacheConfiguration{capacity, strategy.value_or(Strategy::fullPrecision()),
                              KVCacheConfiguration::CompatibilityPolicy::allowPartial};
}

std::optional<KVCacheConfiguration> legacyQuantizationRequest(std::optional<int> kvBits,
                                                              int kvGroupSize, int quantizedKVStart,
                                                              std::optional<std::string> kvScheme) {
  GenerateParameters parameters;
  parameters.kvBits = kvBits;
  parameters.kvGroupSize = kvGroupSize;
  parameters.quantizedKVStart = quantizedKVStart;
  parameters.kvScheme = std::move(kvScheme);
  try {
    return parameters.resolvedCacheConfiguration();
  } catch (const KVCacheConfigurationError&) {
    return std::nullopt;
  }
}

}  // namespace corvane
