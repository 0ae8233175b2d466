#pragma once

#include "CorvaneCore/KVCache/KVCache.h"

namespace corvane {

/// State of a recurrent or state-space layer: a fixed number of slots the layer reads and
/// replaces whole, plus per-row left padding or valid lengths of a batch.
class ArraysCache : public BaseKVCache {
 public:
  explicit ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding = std::nullopt);

  CacheCapabilities capabilities() const override {
    return {CacheCapabilities::recurrent(), CacheCapabilities::snapshot(),
            CacheCapabilities::sequenceLengths()};
  }
  /// The filled slots in slot order.
  std::vector<tensor::Array> innerState() const override { return state(); }
  std::vector<tensor::Array> state() const override;
  /// The slot list becomes exactly the given arrays.
  void setState(const std::vector<tensor::Array>& state) override;
  /// Slot count, filled slot indices, then left padding and lengths when present.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>&) override {}
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepare(const std::optional<tensor::Array>& lengths) override { lengths_ = lengths; }
  void finalize() override;

  int slotCount() const { return static_cast<int>(cache_.size()); }
  const std::optional<tensor::Array>& operator[](int index) const;
  void set(int index, std::optional<tensor::Array> value);

  void copyState(ArraysCache& target) const;
  int batchSize() const;
  void filter(const tensor::Array& batchIndices);
  void extend(const ArraysCache& other);
  void advance(int n);
  const std::optional<tensor::Array>& currentLengths() const { return lengths_; }
  std::vector<int> filledSlotIndices() const;
  /// The row mask [batch, N] of a step of N positions, from the padding or the lengths.
  std::optional<tensor::Array> makeMask(int N) const;
  using BaseKVCache::makeMask;

  std::optional<tensor::Array> leftPadding;
  std::optional<tensor::Array> lengths() const { return lengths_; }

 protected:
  std::vector<std::optional<tensor::Array>> cache_;
  std::optional<tensor::Array> lengths_;
};

/// The two-slot cache of a Mamba-style layer (convolution window, recurrent state).
class MambaCache : public ArraysCache {
 public:
  explicit MambaCache(const std::optional<std::vector<int>>& leftPadding = std::nullopt)
      : ArraysCache(2, leftPadding) {}
  std::shared_ptr<KVCache> copy() const override;
};

/// The state-space layer's row mask for hidden states [B, T, D]; none without a cache.
std::optional<tensor::Array> createSSMMask(const tensor::Array& h, const MambaCache* cache);

}  // namespace corvane
