#pragma once

#include "CorvaneCore/KVCache/KVCacheSimple.h"

namespace corvane {

/// A bounded cache of at most `maxCacheSize` positions whose first `keep` positions are never
/// evicted. Single tokens are written in place into a ring; several tokens are appended after
/// putting the buffer back into temporal order.
class RotatingKVCache : public BaseKVCache {
 public:
  enum class CapacityOrigin { modelNative, requested };

  RotatingKVCache(int maxSize, int keep, int step = 256);

  CacheCapabilities capabilities() const override {
    return {CacheCapabilities::attention(), CacheCapabilities::snapshot(),
            CacheCapabilities::prefixRewind()};
  }
  std::optional<std::int64_t> maxSize() const override { return maxCacheSize_; }
  std::vector<tensor::Array> innerState() const override;
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array& keys,
                                                 const tensor::Array& values) override;
  std::vector<tensor::Array> state() const override;
  void setState(const std::vector<tensor::Array>& state) override;
  /// keep, maxCacheSize, step, offset, idx, capacity origin, wrapped; 5 to 7 values are accepted.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& meta) override;
  bool isTrimmable() const override { return offset_ < maxCacheSize_; }
  bool isTrimmable(std::int64_t after) const override { return offset_ + after < maxCacheSize_; }
  std::int64_t trim(std::int64_t n) override;
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  std::shared_ptr<KVCache> copy() const override;
  std::string debugDescription() const;
  /// Always throws KVCacheError: the ring order has no quantized counterpart yet.
  std::shared_ptr<KVCache> toQuantized(int groupSize, int bits) const;

  std::int64_t keep() const { return keep_; }
  std::int64_t maxCacheSize() const { return maxCacheSize_; }
  std::int64_t step() const { return step_; }
  std::int64_t idx() const { return idx_; }
  bool isWrapped() const;
  CapacityOrigin capacityOrigin = CapacityOrigin::modelNative;

  /// The buffer reordered oldest first (for tests and trimming).
  tensor::Array inTemporalOrder(const tensor::Array& v) const;

 private:
  tensor::Array trimWindow(std::int64_t t, const tensor::Array& v,
                           const std::optional<tensor::Array>& append) const;
  std::pair<tensor::Array, tensor::Array> appendByConcatenation(const tensor::Array& keys,
                                                                const tensor::Array& values);
  std::pair<tensor::Array, tensor::Array> writeInPlace(const tensor::Array& keys,
                                                       const tensor::Array& values);

  std::int64_t keep_;
  std::optional<tensor::Array> keys_;
  std::optional<tensor::Array> values_;
  std::int64_t maxCacheSize_;
  std::int64_t step_;
  std::int64_t idx_ = 0;
  std::optional<bool> wrappedFlag_ = false;
};

}  // namespace corvane
