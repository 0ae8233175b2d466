#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "Tensor/Dtype.h"

namespace corvane {

/// The eight arrays of one balanced, quantized tile, or of a record of n tiles (then every
/// array has a tile axis at position 2). Keys are stored transposed (Dk x T) and quantized along
/// the tokens, values (T x Dv) along the channels; all scales are float16.
struct VarianceNormalizedKVTile {
  tensor::Array keyWeight, keyScales, keyBiases, keyColumnScales;
  tensor::Array valueWeight, valueScales, valueBiases, valueColumnScales;

  std::vector<tensor::Array> arrays() const {
    return {keyWeight,   keyScales,   keyBiases,   keyColumnScales,
            valueWeight, valueScales, valueBiases, valueColumnScales};
  }
};

/// `count` tiles gathered along axis 2 of one record.
struct VarianceNormalizedKVSlab {
  VarianceNormalizedKVTile records;
  int count;
};

/// The cache of the variance-normalized strategy. New tokens land in an uncompressed tail,
/// rotated by the orthonormal Walsh-Hadamard transform when the head dimension is a power of
/// two; whole tiles leave the tail Sinkhorn-balanced and affine-quantized. Tiles are grouped four
/// at a time into slabs and eight equal slabs merge, so attention runs one batched product per
/// slab. The cache answers attention itself.
class VarianceNormalizedKVCache : public BaseKVCache, public KVCacheAttentionProtocol {
 public:
  VarianceNormalizedKVCache(int tileSize, int keyBits, int valueBits, int sinkhornIterations);

  CacheCapabilities capabilities() const override {
    return {CacheCapabilities::attention(), CacheCapabilities::snapshot()};
  }

  int tileSize() const { return tileSize_; }
  int keyBits() const { return keyBits_; }
  int valueBits() const { return valueBits_; }
  int sinkhornIterations() const { return sinkhornIterations_; }
  const std::vector<VarianceNormalizedKVSlab>& tileSlabs() const { return tileSlabs_; }
  const std::vector<VarianceNormalizedKVTile>& pendingTiles() const { return pendingTiles_; }
  const std::optional<tensor::Array>& tailKeys() const { return tailKeys_; }
  const std::optional<tensor::Array>& tailValues() const { return tailValues_; }
  std::optional<tensor::Dtype> keyDType() const { return keyDType_; }
  std::optional<tensor::Dtype> valueDType() const { return valueDType_; }
  int storedTileCount() const;
  int tailLength() const { return tailKeys_ ? tailKeys_->shape(2) : 0; }

  /// Appends and returns every stored key and value decoded (lossy for compressed tiles).
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array& keys,
                                                 const tensor::Array& values) override;
  tensor::Array updateAndAttend(const tensor::Array& queries, const tensor::Array& keys,
                                const tensor::Array& values, float scale,
                                const AttentionMaskMode& mask) override;
  tensor::Array attend(const tensor::Array& queries, const AttentionMaskMode& mask, float scale);

  std::vector<tensor::Array> innerState() const override { return state(); }
  /// Eight arrays per stored tile (slabs written as single tiles), then the tail keys and values.
  std::vector<tensor::Array> state() const override;
  /// Reads the tile count and tail length announced by the last metaState write; accepts tiles of
  /// eight arrays or of ten (with separate row scales).
  void setState(const std::vector<tensor::Array>& state) override;
  /// tileSize, offset, keyBits, valueBits, sinkhornIterations, tiles, tail length, version 1,
  /// key and value element types.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& meta) override;
  bool isTrimmable() const override { return true; }
  /// Whether n more tokens would still leave every token since the last tile boundary in the tail.
  bool isTrimmable(std::int64_t n) const override;
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;
  std::string debugDescription() const;

  // Balanced tile encoding.
  VarianceNormalizedKVTile encodeTilesByHeadGroups(const tensor::Array& keys,
                                                   const tensor::Array& values) const;
  VarianceNormalizedKVTile encodeTiles(const tensor::Array& keys,
                                       const tensor::Array& values) const;
  /// (balanced float32, column scales [..., 1, C], row scales [..., R, 1]).
  std::tuple<tensor::Array, tensor::Array, tensor::Array> sinkhornBalance(
      const tensor::Array& x) const;
  /// Keys [B, H, T, Dk] and values [B, H, T, Dv] of one tile, still rotated.
  std::pair<tensor::Array, tensor::Array> decodeTile(const VarianceNormalizedKVTile& tile) const;

 private:
  void appendToTail(const tensor::Array& keys, const tensor::Array& values);
  void compressTail();
  void appendTiles(const VarianceNormalizedKVTile& record, int count);
  void appendSlab(const VarianceNormalizedKVTile& record, int count);
  std::vector<VarianceNormalizedKVTile> allTiles() const;
  void rebuildSlabs(const std::vector<VarianceNormalizedKVTile>& tiles);
  std::vector<std::pair<tensor::Array, tensor::Array>> restoredTilePairs() const;
  std::optional<std::pair<tensor::Array, tensor::Array>> materializedKeysAndValues() const;

  std::vector<VarianceNormalizedKVSlab> tileSlabs_;
  std::vector<VarianceNormalizedKVTile> pendingTiles_;
  std::optional<tensor::Array> tailKeys_, tailValues_;
  std::optional<tensor::Dtype> keyDType_, valueDType_;
  std::optional<std::int64_t> restoredTileCount_, restoredTailLength_;
  int tileSize_;
  int keyBits_;
  int valueBits_;
  int sinkhornIterations_;
};

/// Eligibility of a layer: a supported tile size, power-of-two head dimensions and a value
/// group size for the value head dimension.
bool canConvertToVarianceNormalized(int keyHeadDim, int valueHeadDim, int tileSize);

/// The largest of 128, 64, 32 dividing the head dimension; none when none does.
std::optional<int> valueGroupSize(int headDim);

/// Tile operations on records.
VarianceNormalizedKVTile tileAt(const VarianceNormalizedKVTile& record, int index);
VarianceNormalizedKVTile stackTiles(const std::vector<VarianceNormalizedKVTile>& tiles);
VarianceNormalizedKVTile sliceTiles(const VarianceNormalizedKVTile& record, int from, int to);

}  // namespace corvane
