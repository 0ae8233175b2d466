#pragma once

#include "CorvaneCore/KVCache/KVCache.h"

namespace corvane {

class QuantizedKVCache;
class VarianceNormalizedKVCache;

/// Error of converting a cache to quantized form.
class KVCacheError : public std::exception {
 public:
  explicit KVCacheError(std::string message) : message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

/// The unbounded full-precision cache of one attention layer. Buffers grow along the sequence
/// axis in blocks of `step` positions so single-token decoding writes into reserved room.
class KVCacheSimple : public BaseKVCache {
 public:
  KVCacheSimple() = default;

  CacheCapabilities capabilities() const override {
    return {CacheCapabilities::attention(), CacheCapabilities::snapshot(),
            CacheCapabilities::fullRewind()};
  }
  std::vector<tensor::Array> innerState() const override;
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array& keys,
                                                 const tensor::Array& values) override;
  /// Keys then values, cut to `offset` positions; empty before the first update.
  std::vector<tensor::Array> state() const override;
  /// Exactly two arrays; the offset becomes the keys' length along axis 2.
  void setState(const std::vector<tensor::Array>& state) override;
  bool isTrimmable() const override { return true; }
  using BaseKVCache::isTrimmable;
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;
  virtual std::string debugDescription() const;
  /// A new affine-quantized cache of the same tokens; throws KVCacheError when no supported
  /// group size divides both head dimensions. This cache is left unchanged.
  std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize, int bits) const;
  /// A new variance-normalized cache fed with this cache's tokens (whole tiles compressed, the
  /// rest in its tail). This cache is left unchanged.
  std::shared_ptr<VarianceNormalizedKVCache> toVarianceNormalized(int tileSize, int keyBits,
                                                                  int valueBits,
                                                                  int sinkhornIterations) const;

  const std::optional<tensor::Array>& keys() const { return keys_; }
  const std::optional<tensor::Array>& values() const { return values_; }
  std::int64_t step = 256;

 protected:
  virtual std::string className() const { return "KVCacheSimple"; }
  std::optional<tensor::Array> keys_;
  std::optional<tensor::Array> values_;
};

/// The group size nearest `requested` among 32, 64, 128 that divides both head dimensions (the
/// smaller on a tie); none when no candidate divides both.
std::optional<int> supportedKVGroupSize(int requested, int keyHeadDim, int valueHeadDim);

}  // namespace corvane
