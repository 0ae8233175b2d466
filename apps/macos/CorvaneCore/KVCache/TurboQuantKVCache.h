#pragma once

#include <memory>
#include <optional>

#include "CorvaneCore/KVCache/CacheList.h"
#include "CorvaneCore/KVCache/KVCache.h"

namespace corvane {

class MSECodec;

/// The cache of the TurboQuant strategy. During prefill it keeps keys and values in full
/// precision; the first compressed attention call encodes them and from then on values are
/// codebook codes of rotated unit vectors plus a norm per token, and keys are raw (keyBits 0),
/// 8-bit affine (keyBits 8) or codebook codes like the values.
class TurboQuantKVCache : public BaseKVCache {
 public:
  TurboQuantKVCache(int bits, std::optional<int> keyBits, std::optional<int> valueBits,
                    std::uint64_t seed, int keyGroupSize);

  CacheCapabilities capabilities() const override {
    return {CacheCapabilities::attention(), CacheCapabilities::snapshot()};
  }

  int bits() const { return bits_; }
  int keyBits() const { return keyBits_; }
  int valueBits() const { return valueBits_; }
  bool affineKeyMode() const { return affineKeyMode_; }
  bool rawKeyMode() const { return rawKeyMode_; }
  int keyGroupSize() const { return keyGroupSize_; }
  bool isCompressed() const { return isCompressed_; }
  std::int64_t rawAllocSteps() const { return rawAllocSteps_; }
  std::int64_t compressedAllocSteps() const { return compressedAllocSteps_; }
  static constexpr int step = 256;

  /// Raw-phase append; returns every stored token at full precision.
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array& keys,
                                                 const tensor::Array& values) override;
  /// Brings the compressed stores up to date with the new tokens and attends over all of them.
  tensor::Array compressedAttention(const tensor::Array& queries, const tensor::Array& keys,
                                    const tensor::Array& values, float scale,
                                    const AttentionMaskMode& mask);

  /// The group size among 32, 64, 128 dividing headDim nearest the current one (stored).
  int resolveAffineKeyGroupSize(int headDim);
  void ensureCodecs(int headDim);
  void compressRawPrefix();
  void encodePrefix(const tensor::Array& keys, const tensor::Array& values, int headDim);
  void appendCompressed(const tensor::Array& keys, const tensor::Array& values);

  std::vector<tensor::Array> innerState() const override;
  std::vector<tensor::Array> state() const override;
  void setState(const std::vector<tensor::Array>& state) override;
  /// offset, bits, keyBits, valueBits, seed.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& meta) override;
  bool isTrimmable() const override { return true; }
  using BaseKVCache::isTrimmable;
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;
  /// Bytes held by the stores, capacity included.
  std::int64_t memoryBytes() const;

 private:
  std::pair<tensor::Array, tensor::Array> encodeKeys(const tensor::Array& keys, int headDim) const;

  int bits_;
  int keyBits_;
  int valueBits_;
  std::uint64_t seed_;
  bool affineKeyMode_;
  int keyGroupSize_;
  std::optional<tensor::Array> affKeyW_, affKeyScales_, affKeyBiases_;
  bool rawKeyMode_;
  std::shared_ptr<const MSECodec> keyMSECodec_, valueMSECodec_;
  std::optional<tensor::Array> rawKeys_, rawValues_;
  std::int64_t rawAllocSteps_ = 0;
  std::optional<tensor::Array> keyPackedMSE_, keyNorms_, valPackedMSE_, valNorms_;
  std::int64_t compressedAllocSteps_ = 0;
  std::optional<tensor::Array> keyCalibScale_;
  bool isCompressed_ = false;
};

/// Prints, once per process, which rotating (sliding-window) layers TurboQuant leaves
/// uncompressed; nothing when there are none.
void warnSlidingWindowLayersOnce(const std::vector<KVCacheLeaf>& leaves);

/// Replaces every simple layer past quantizedKVStart by a TurboQuant cache (boundary layers of
/// aggressive settings by an 8-bit affine cache). Returns false when some simple layer is still
/// waiting for the start.
bool maybeTurboQuantizeKVCache(KVCacheList& cache, int keyBits, int valueBits,
                               int quantizedKVStart);

}  // namespace corvane
