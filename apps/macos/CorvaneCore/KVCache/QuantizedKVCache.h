#pragma once

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/Quantized.h"

namespace corvane {

/// The cache of the affine strategy: keys and values are held only in quantized form and grow in
/// blocks of 256 tokens. Attention reads the packed triples directly (updateQuantized); the plain
/// update is refused.
class QuantizedKVCache : public BaseKVCache, public QuantizedKVCacheProtocol {
 public:
  QuantizedKVCache(int groupSize, int bits,
                   tensor::QuantizationMode mode = tensor::QuantizationMode::Affine);

  CacheCapabilities capabilities() const override {
    return {CacheCapabilities::attention(), CacheCapabilities::snapshot(),
            CacheCapabilities::fullRewind()};
  }
  int groupSize() const override { return groupSize_; }
  int bits() const override { return bits_; }
  std::uint8_t mode() const override { return static_cast<std::uint8_t>(mode_); }
  tensor::QuantizationMode quantizationMode() const { return mode_; }
  void setGroupSize(int g) { groupSize_ = g; }
  void setBits(int b) { bits_ = b; }

  std::vector<tensor::Array> innerState() const override;
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array& keys,
                                                 const tensor::Array& values) override;
  std::pair<QuantizedTriple, QuantizedTriple> updateQuantized(const tensor::Array& keys,
                                                              const tensor::Array& values) override;
  std::optional<std::pair<QuantizedTriple, QuantizedTriple>> getQuantizedState() const override;
  /// Key weights, scales, biases, then the values' (four arrays when there are no biases).
  std::vector<tensor::Array> state() const override;
  void setState(const std::vector<tensor::Array>& state) override;
  /// step, offset, groupSize, bits.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& meta) override;
  bool isTrimmable() const override { return true; }
  using BaseKVCache::isTrimmable;
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;
  /// A full-precision cache holding the dequantized tokens.
  std::shared_ptr<KVCacheSimple> toUnquantized() const;

  /// Token capacity of the buffers (0 without buffers).
  std::int64_t capacity() const { return keys_ ? keys_->weights.shape(2) : 0; }
  static constexpr std::int64_t step = 256;

 private:
  QuantizedTriple zeroQuantizedBuffer(int dim, const tensor::Shape& shape,
                                      tensor::Dtype dtype) const;

  std::optional<QuantizedTriple> keys_;
  std::optional<QuantizedTriple> values_;
  int groupSize_;
  int bits_;
  tensor::QuantizationMode mode_;
};

}  // namespace corvane
