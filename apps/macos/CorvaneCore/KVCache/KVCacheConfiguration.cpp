#include "CorvaneCore/KVCache/KVCacheConfiguration.h"

#include <functional>

namespace corvane {
namespace {

bool isSupportedBitWidth(int bits) {
  switch (bits) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
      return true;
    default:
      return false;
  }
}

bool isSupportedTileSize(int tile) {
  return tile == 32 || tile == 64 || tile == 128;
}

std::string describe(KVCacheConfigurationError::Kind kind, std::int64_t value, std::int64_t second,
                     const std::string& name) {
  using Kind = KVCacheConfigurationError::Kind;
  const std::string v = std::to_string(value);
  const std::string s = std::to_string(second);
  switch (kind) {
    case Kind::unsupportedLegacyScheme:
      return "Unsupported KV-cache scheme: " + name + ".";
    case Kind::invalidCapacity:
      return "KV-cache capacity must be positive; received " + v + ".";
    case Kind::invalidSlidingWindow:
      return "Model sliding-window size must be positive; received " + v + ".";
    case Kind::invalidPreservedPrefix:
      return "Preserved prefix " + v + " must be non-negative and smaller than capacity " + s + ".";
    case Kind::invalidAffineBits:
      return "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received " + v + ".";
    case Kind::invalidGroupSize:
      return "KV-cache group size must be positive; received " + v + ".";
    case Kind::invalidTileSize:
      return "Variance-normalized KV-cache tile size must be 32, 64, or 128; received " + v + ".";
    case Kind::invalidSinkhornIterations:
      return "Variance-normalized Sinkhorn iterations must be positive; received " + v + ".";
    case Kind::invalidCompressionStart:
      return "KV-cache compression start must be non-negative; received " + v + ".";
    case Kind::incompatibleCapacity:
      return "KV-cache capacity " + v + " is not realized by " + s + " attention layer(s).";
    case Kind::noCompatibleLayers:
      return "KV-cache strategy " + name + " is not supported by any attention layer.";
    case Kind::incompatibleLayers:
      return "KV-cache strategy " + name + " is unsupported by " + s + " attention layer(s).";
    case Kind::conflictingLegacyConfiguration:
      return "Typed KV-cache configuration cannot be combined with legacy cache settings.";
  }
  return "Unknown KV-cache configuration error.";
}

void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

KVCacheConfigurationError::KVCacheConfigurationError(Kind kind, std::int64_t value,
                                                     std::int64_t second, std::string name)
    : kind_(kind), value_(value), second_(second), name_(std::move(name)) {
  message_ = describe(kind_, value_, second_, name_);
}

KVCacheConfigurationError KVCacheConfigurationError::unsupportedLegacyScheme(std::string scheme) {
  return {Kind::unsupportedLegacyScheme, 0, 0, std::move(scheme)};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidCapacity(std::int64_t value) {
  return {Kind::invalidCapacity, value, 0, {}};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidSlidingWindow(std::int64_t value) {
  return {Kind::invalidSlidingWindow, value, 0, {}};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidPreservedPrefix(std::int64_t prefix,
                                                                            std::int64_t capacity) {
  return {Kind::invalidPreservedPrefix, prefix, capacity, {}};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidAffineBits(std::int64_t value) {
  return {Kind::invalidAffineBits, value, 0, {}};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidGroupSize(std::int64_t value) {
  return {Kind::invalidGroupSize, value, 0, {}};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidTileSize(std::int64_t value) {
  return {Kind::invalidTileSize, value, 0, {}};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidSinkhornIterations(std::int64_t value) {
  return {Kind::invalidSinkhornIterations, value, 0, {}};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidCompressionStart(std::int64_t value) {
  return {Kind::invalidCompressionStart, value, 0, {}};
}
KVCacheConfigurationError KVCacheConfigurationError::incompatibleCapacity(std::int64_t expected,
                                                                          std::int64_t count) {
  return {Kind::incompatibleCapacity, expected, count, {}};
}
KVCacheConfigurationError KVCacheConfigurationError::noCompatibleLayers(
    KVCacheStrategyIdentifier strategy) {
  return {Kind::noCompatibleLayers, 0, 0, strategy.rawValue()};
}
KVCacheConfigurationError KVCacheConfigurationError::incompatibleLayers(
    KVCacheStrategyIdentifier strategy, std::int64_t count) {
  return {Kind::incompatibleLayers, 0, count, strategy.rawValue()};
}
KVCacheConfigurationError KVCacheConfigurationError::conflictingLegacyConfiguration() {
  return {Kind::conflictingLegacyConfiguration, 0, 0, {}};
}

AffineKVCacheConfiguration::AffineKVCacheConfiguration(int bits, int groupSize,
                                                       int compressionStart)
    : bits_(bits), groupSize_(groupSize), compressionStart_(compressionStart) {
  if (!isSupportedBitWidth(bits)) throw KVCacheConfigurationError::invalidAffineBits(bits);
  if (groupSize < 1) throw KVCacheConfigurationError::invalidGroupSize(groupSize);
  if (compressionStart < 0) {
    throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
  }
}

TurboQuantKVCacheConfiguration::TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision,
                                                               ValuePrecision valuePrecision,
                                                               int compressionStart)
    : keyPrecision_(keyPrecision),
      valuePrecision_(valuePrecision),
      compressionStart_(compressionStart) {
  if (compressionStart < 0) {
    throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
  }
}

TurboQuantKVCacheConfiguration TurboQuantKVCacheConfiguration::qualityFirst() {
  return {KeyPrecision::fp16(), ValuePrecision::fourBit(), 0};
}
TurboQuantKVCacheConfiguration TurboQuantKVCacheConfiguration::balanced() {
  return {KeyPrecision::affineEightBit(), ValuePrecision::threeBit(), 0};
}
TurboQuantKVCacheConfiguration TurboQuantKVCacheConfiguration::memoryFirst() {
  return {KeyPrecision::affineEightBit(), ValuePrecision::twoBit(), 0};
}

VarianceNormalizedKVCacheConfiguration::VarianceNormalizedKVCacheConfiguration(
    int keyBits, int valueBits, int tileSize, int sinkhornIterations, int compressionStart)
    : keyBits_(keyBits),
      valueBits_(valueBits),
      tileSize_(tileSize),
      sinkhornIterations_(sinkhornIterations),
      compressionStart_(compressionStart) {
  if (!isSupportedBitWidth(keyBits)) throw KVCacheConfigurationError::invalidAffineBits(keyBits);
  if (!isSupportedBitWidth(valueBits)) {
    throw KVCacheConfigurationError::invalidAffineBits(valueBits);
  }
  if (!isSupportedTileSize(tileSize)) throw KVCacheConfigurationError::invalidTileSize(tileSize);
  if (sinkhornIterations < 1) {
    throw KVCacheConfigurationError::invalidSinkhornIterations(sinkhornIterations);
  }
  if (compressionStart < 0) {
    throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
  }
}

KVCacheConfiguration::Capacity::Capacity(std::int64_t maxTokens, std::int64_t preservedPrefixTokens)
    : maxTokens_(maxTokens), preservedPrefixTokens_(preservedPrefixTokens) {
  if (maxTokens < 1) throw KVCacheConfigurationError::invalidCapacity(maxTokens);
  if (preservedPrefixTokens < 0 || preservedPrefixTokens >= maxTokens) {
    throw KVCacheConfigurationError::invalidPreservedPrefix(preservedPrefixTokens, maxTokens);
  }
}

KVCacheStrategyIdentifier KVCacheConfiguration::Strategy::identifier() const {
  switch (storage_.index()) {
    case 1:
      return KVCacheStrategyIdentifier::affine();
    case 2:
      return KVCacheStrategyIdentifier::turboQuant();
    case 3:
      return KVCacheStrategyIdentifier::varianceNormalized();
    default:
      return KVCacheStrategyIdentifier::fullPrecision();
  }
}

std::size_t KVCacheConfiguration::Strategy::hashValue() const {
  std::size_t seed = storage_.index();
  std::hash<int> h;
  if (const auto* a = affineConfiguration()) {
    combine(seed, h(a->bits()));
    combine(seed, h(a->groupSize()));
    combine(seed, h(a->compressionStart()));
  } else if (const auto* t = turboQuantConfiguration()) {
    combine(seed, h(t->keyPrecision().bitWidth()));
    combine(seed, h(t->valuePrecision().bitWidth()));
    combine(seed, h(t->compressionStart()));
  } else if (const auto* v = varianceNormalizedConfiguration()) {
    combine(seed, h(v->keyBits()));
    combine(seed, h(v->valueBits()));
    combine(seed, h(v->tileSize()));
    combine(seed, h(v->sinkhornIterations()));
    combine(seed, h(v->compressionStart()));
  }
  return seed;
}

std::size_t KVCacheConfiguration::hashValue() const {
  std::size_t seed = capacity.has_value() ? 1 : 0;
  if (capacity) {
    combine(seed, std::hash<std::int64_t>{}(capacity->maxTokens()));
    combine(seed, std::hash<std::int64_t>{}(capacity->preservedPrefixTokens()));
  }
  combine(seed, strategy.hashValue());
  combine(seed, static_cast<std::size_t>(compatibility));
  return seed;
}

}  // namespace corvane
