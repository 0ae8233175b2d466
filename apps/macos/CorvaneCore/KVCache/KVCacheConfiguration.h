#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace corvane {

/// Names a cache strategy kind in layer statuses and error messages.
class KVCacheStrategyIdentifier {
 public:
  static KVCacheStrategyIdentifier fullPrecision() {
    return KVCacheStrategyIdentifier("full-precision");
  }
  static KVCacheStrategyIdentifier affine() { return KVCacheStrategyIdentifier("affine"); }
  static KVCacheStrategyIdentifier turboQuant() { return KVCacheStrategyIdentifier("turbo-quant"); }
  static KVCacheStrategyIdentifier varianceNormalized() {
    return KVCacheStrategyIdentifier("variance-normalized");
  }

  const std::string& rawValue() const { return rawValue_; }
  const std::string& description() const { return rawValue_; }

  bool operator==(const KVCacheStrategyIdentifier&) const = default;

 private:
  explicit KVCacheStrategyIdentifier(std::string raw) : rawValue_(std::move(raw)) {}
  std::string rawValue_;
};

/// Thrown by every validating initializer of the cache configuration and by the legacy resolution.
class KVCacheConfigurationError : public std::exception {
 public:
  enum class Kind {
    unsupportedLegacyScheme,
    invalidCapacity,
    invalidSlidingWindow,
    invalidPreservedPrefix,
    invalidAffineBits,
    invalidGroupSize,
    invalidTileSize,
    invalidSinkhornIterations,
    invalidCompressionStart,
    incompatibleCapacity,
    noCompatibleLayers,
    incompatibleLayers,
    conflictingLegacyConfiguration,
  };

  static KVCacheConfigurationError unsupportedLegacyScheme(std::string scheme);
  static KVCacheConfigurationError invalidCapacity(std::int64_t value);
  static KVCacheConfigurationError invalidSlidingWindow(std::int64_t value);
  static KVCacheConfigurationError invalidPreservedPrefix(std::int64_t prefix,
                                                          std::int64_t capacity);
  static KVCacheConfigurationError invalidAffineBits(std::int64_t value);
  static KVCacheConfigurationError invalidGroupSize(std::int64_t value);
  static KVCacheConfigurationError invalidTileSize(std::int64_t value);
  static KVCacheConfigurationError invalidSinkhornIterations(std::int64_t value);
  static KVCacheConfigurationError invalidCompressionStart(std::int64_t value);
  static KVCacheConfigurationError incompatibleCapacity(std::int64_t expected, std::int64_t count);
  static KVCacheConfigurationError noCompatibleLayers(KVCacheStrategyIdentifier strategy);
  static KVCacheConfigurationError incompatibleLayers(KVCacheStrategyIdentifier strategy,
                                                      std::int64_t count);
  static KVCacheConfigurationError conflictingLegacyConfiguration();

  Kind kind() const { return kind_; }
  /// The first integer payload (value, prefix or expected), 0 when the case carries none.
  std::int64_t value() const { return value_; }
  /// The second integer payload (capacity or count), 0 when the case carries none.
  std::int64_t secondValue() const { return second_; }
  /// The scheme name or the strategy identifier's raw value, empty when the case carries none.
  const std::string& name() const { return name_; }

  const std::string& errorDescription() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const KVCacheConfigurationError& other) const {
    return kind_ == other.kind_ && value_ == other.value_ && second_ == other.second_ &&
           name_ == other.name_;
  }

 private:
  KVCacheConfigurationError(Kind kind, std::int64_t value, std::int64_t second, std::string name);

  Kind kind_;
  std::int64_t value_;
  std::int64_t second_;
  std::string name_;
  std::string message_;
};

/// Group-wise affine quantization of keys and values. Only valid values can exist.
class AffineKVCacheConfiguration {
 public:
  /// Throws invalidAffineBits, invalidGroupSize or invalidCompressionStart, checked in that order.
  AffineKVCacheConfiguration(int bits, int groupSize, int compressionStart);

  static AffineKVCacheConfiguration fourBit() { return {4, 64, 0}; }
  static AffineKVCacheConfiguration eightBit() { return {8, 64, 0}; }

  int bits() const { return bits_; }
  int groupSize() const { return groupSize_; }
  int compressionStart() const { return compressionStart_; }

  bool operator==(const AffineKVCacheConfiguration&) const = default;

 private:
  int bits_;
  int groupSize_;
  int compressionStart_;
};

class TurboQuantKVCacheConfiguration {
 public:
  class KeyPrecision {
   public:
    static KeyPrecision fp16() { return KeyPrecision(0); }
    static KeyPrecision twoBit() { return KeyPrecision(2); }
    static KeyPrecision threeBit() { return KeyPrecision(3); }
    static KeyPrecision fourBit() { return KeyPrecision(4); }
    static KeyPrecision affineEightBit() { return KeyPrecision(8); }
    int bitWidth() const { return bitWidth_; }
    bool operator==(const KeyPrecision&) const = default;

   private:
    explicit KeyPrecision(int bitWidth) : bitWidth_(bitWidth) {}
    int bitWidth_;
  };

  class ValuePrecision {
   public:
    static ValuePrecision twoBit() { return ValuePrecision(2); }
    static ValuePrecision threeBit() { return ValuePrecision(3); }
    static ValuePrecision fourBit() { return ValuePrecision(4); }
    int bitWidth() const { return bitWidth_; }
    bool operator==(const ValuePrecision&) const = default;

   private:
    explicit ValuePrecision(int bitWidth) : bitWidth_(bitWidth) {}
    int bitWidth_;
  };

  /// Throws invalidCompressionStart for a negative start; the precisions are valid by construction.
  TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision, ValuePrecision valuePrecision,
                                 int compressionStart);

  static TurboQuantKVCacheConfiguration qualityFirst();
  static TurboQuantKVCacheConfiguration balanced();
  static TurboQuantKVCacheConfiguration memoryFirst();

  KeyPrecision keyPrecision() const { return keyPrecision_; }
  ValuePrecision valuePrecision() const { return valuePrecision_; }
  int compressionStart() const { return compressionStart_; }

  bool operator==(const TurboQuantKVCacheConfiguration&) const = default;

 private:
  KeyPrecision keyPrecision_;
  ValuePrecision valuePrecision_;
  int compressionStart_;
};

class VarianceNormalizedKVCacheConfiguration {
 public:
  /// Checks key bits, value bits, tile size, Sinkhorn iterations and compression start, in order.
  VarianceNormalizedKVCacheConfiguration(int keyBits, int valueBits, int tileSize,
                                         int sinkhornIterations, int compressionStart);

  static VarianceNormalizedKVCacheConfiguration memoryFirst() { return {4, 2, 128, 8, 0}; }
  static VarianceNormalizedKVCacheConfiguration balanced() { return {4, 4, 128, 8, 0}; }

  int keyBits() const { return keyBits_; }
  int valueBits() const { return valueBits_; }
  int tileSize() const { return tileSize_; }
  int sinkhornIterations() const { return sinkhornIterations_; }
  int compressionStart() const { return compressionStart_; }

  bool operator==(const VarianceNormalizedKVCacheConfiguration&) const = default;

 private:
  int keyBits_;
  int valueBits_;
  int tileSize_;
  int sinkhornIterations_;
  int compressionStart_;
};

/// How a model's per-layer key-value caches are to behave: bound, storage and strictness.
struct KVCacheConfiguration {
  class Capacity {
   public:
    /// Throws invalidCapacity when maxTokens < 1, then invalidPreservedPrefix when the prefix is
    /// negative or not below maxTokens.
    Capacity(std::int64_t maxTokens, std::int64_t preservedPrefixTokens);

    std::int64_t maxTokens() const { return maxTokens_; }
    std::int64_t preservedPrefixTokens() const { return preservedPrefixTokens_; }
    bool operator==(const Capacity&) const = default;

   private:
    std::int64_t maxTokens_;
    std::int64_t preservedPrefixTokens_;
  };

  class Strategy {
   public:
    static Strategy fullPrecision() { return Strategy(FullPrecision{}); }
    static Strategy affine(AffineKVCacheConfiguration c) { return Strategy(c); }
    static Strategy turboQuant(TurboQuantKVCacheConfiguration c) { return Strategy(c); }
    static Strategy varianceNormalized(VarianceNormalizedKVCacheConfiguration c) {
      return Strategy(c);
    }

    KVCacheStrategyIdentifier identifier() const;

    /// The payload of the matching case, or null for any other case.
    const AffineKVCacheConfiguration* affineConfiguration() const {
      return std::get_if<AffineKVCacheConfiguration>(&storage_);
    }
    const TurboQuantKVCacheConfiguration* turboQuantConfiguration() const {
      return std::get_if<TurboQuantKVCacheConfiguration>(&storage_);
    }
    const VarianceNormalizedKVCacheConfiguration* varianceNormalizedConfiguration() const {
      return std::get_if<VarianceNormalizedKVCacheConfiguration>(&storage_);
    }
    bool isFullPrecision() const { return storage_.index() == 0; }

    bool operator==(const Strategy&) const = default;
    std::size_t hashValue() const;

   private:
    struct FullPrecision {
      bool operator==(const FullPrecision&) const = default;
    };
    using Storage =
        std::variant<FullPrecision, AffineKVCacheConfiguration, TurboQuantKVCacheConfiguration,
                     VarianceNormalizedKVCacheConfiguration>;
    explicit Strategy(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
  };

  enum class CompatibilityPolicy { allowPartial, requireAtLeastOneLayer, requireAllLayers };

  std::optional<Capacity> capacity{};
  Strategy strategy = Strategy::fullPrecision();
  CompatibilityPolicy compatibility = CompatibilityPolicy::allowPartial;

  bool operator==(const KVCacheConfiguration&) const = default;
  std::size_t hashValue() const;
};

}  // namespace corvane

template <>
struct std::hash<corvane::KVCacheConfiguration> {
  std::size_t operator()(const corvane::KVCacheConfiguration& c) const { return c.hashValue(); }
};

template <>
struct std::hash<corvane::KVCacheConfiguration::Strategy> {
  std::size_t operator()(const corvane::KVCacheConfiguration::Strategy& s) const {
    return s.hashValue();
  }
};

template <>
struct std::hash<corvane::KVCacheStrategyIdentifier> {
  std::size_t operator()(const corvane::KVCacheStrategyIdentifier& id) const {
    return std::hash<std::string>{}(id.rawValue());
  }
};
