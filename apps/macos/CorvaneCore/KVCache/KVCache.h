#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::fast {
struct AttentionMask;
}

namespace corvane {

/// What a cache can do, as a set of bits.
class CacheCapabilities {
 public:
  static constexpr std::int64_t kAttention = 1;
  static constexpr std::int64_t kRecurrent = 2;
  static constexpr std::int64_t kSnapshot = 4;
  static constexpr std::int64_t kFullRewind = 8;
  static constexpr std::int64_t kPrefixRewind = 16;
  static constexpr std::int64_t kSequenceLengths = 32;

  static CacheCapabilities attention() { return CacheCapabilities(kAttention); }
  static CacheCapabilities recurrent() { return CacheCapabilities(kRecurrent); }
  static CacheCapabilities snapshot() { return CacheCapabilities(kSnapshot); }
  static CacheCapabilities fullRewind() { return CacheCapabilities(kFullRewind); }
  static CacheCapabilities prefixRewind() { return CacheCapabilities(kPrefixRewind); }
  static CacheCapabilities sequenceLengths() { return CacheCapabilities(kSequenceLengths); }

  constexpr CacheCapabilities() = default;
  constexpr explicit CacheCapabilities(std::int64_t raw) : rawValue_(raw) {}
  CacheCapabilities(std::initializer_list<CacheCapabilities> members) {
    for (auto m : members) rawValue_ |= m.rawValue_;
  }

  std::int64_t rawValue() const { return rawValue_; }
  bool contains(CacheCapabilities m) const { return (rawValue_ & m.rawValue_) == m.rawValue_; }
  bool isEmpty() const { return rawValue_ == 0; }
  CacheCapabilities unioned(CacheCapabilities o) const {
    return CacheCapabilities(rawValue_ | o.rawValue_);
  }
  CacheCapabilities intersected(CacheCapabilities o) const {
    return CacheCapabilities(rawValue_ & o.rawValue_);
  }
  CacheCapabilities subtracting(CacheCapabilities o) const {
    return CacheCapabilities(rawValue_ & ~o.rawValue_);
  }
  void insert(CacheCapabilities m) { rawValue_ |= m.rawValue_; }
  void remove(CacheCapabilities m) { rawValue_ &= ~m.rawValue_; }
  bool operator==(const CacheCapabilities&) const = default;

 private:
  std::int64_t rawValue_ = 0;
};

/// Rotary position of the next tokens: one offset for every row, or one per batch row.
struct RoPEOffset {
  enum class Kind { scalar, batch };
  Kind kind = Kind::scalar;
  std::int64_t scalar = 0;
  std::optional<tensor::Array> batch;

  static RoPEOffset ofScalar(std::int64_t v) { return RoPEOffset{Kind::scalar, v, std::nullopt}; }
  static RoPEOffset ofBatch(tensor::Array a) { return RoPEOffset{Kind::batch, 0, std::move(a)}; }
};

/// The mask argument of fused attention.
struct AttentionMaskMode {
  enum class Kind { none, causal, array, arrays, window };
  Kind kind = Kind::none;
  std::optional<tensor::Array> array;
  std::vector<tensor::Array> arrays;
  int window = 0;  // Kind::window

  static AttentionMaskMode none() { return {}; }
  static AttentionMaskMode causal() { return {Kind::causal, std::nullopt, {}}; }
  static AttentionMaskMode ofArray(tensor::Array a) { return {Kind::array, std::move(a), {}}; }
  static AttentionMaskMode ofArrays(std::vector<tensor::Array> a) {
    return {Kind::arrays, std::nullopt, std::move(a)};
  }

  /// Causal within a sliding window (window >= 1): query p sees keys p − window + 1 ... p, with
  /// the last query aligned to the last key, as createCausalMask's window is. Never materialised
  /// by the fused attention, so its memory does not grow with the square of the length.
  static AttentionMaskMode slidingWindow(int window);

  /// The fused attention's form; a list of arrays passes its first array (none when empty).
  tensor::fast::AttentionMask toFast() const;
  /// The window as a boolean [Lq, Lk] array (true = attend), for the paths that form scores.
  tensor::Array windowArray(int Lq, int Lk) const;
};

/// The per-layer cache of an attention or state-space layer. Keys and values are
/// [B, kvHeads, T, D] with the sequence on axis 2.
class KVCache {
 public:
  virtual ~KVCache() = default;

  /// The arrays holding the contents, for evaluation.
  virtual std::vector<tensor::Array> innerState() const = 0;

  virtual std::int64_t offset() const = 0;
  virtual RoPEOffset ropeOffset() const { return RoPEOffset::ofScalar(offset()); }
  virtual std::optional<std::int64_t> maxSize() const = 0;
  /// Stores the new positions; returns every retained key and value in position order.
  virtual std::pair<tensor::Array, tensor::Array> update(const tensor::Array& keys,
                                                         const tensor::Array& values) = 0;
  virtual std::vector<tensor::Array> state() const = 0;
  virtual void setState(const std::vector<tensor::Array>& state) = 0;
  virtual std::vector<std::string> metaState() const = 0;
  virtual void setMetaState(const std::vector<std::string>& meta) = 0;
  virtual bool isTrimmable() const = 0;
  virtual bool isTrimmable(std::int64_t after) const {
    (void)after;
    return isTrimmable();
  }
  virtual std::int64_t trim(std::int64_t n) = 0;
  virtual AttentionMaskMode makeMask(int n, std::optional<int> windowSize,
                                     bool returnArray) const = 0;
  virtual std::shared_ptr<KVCache> copy() const = 0;
  virtual void prepare(const std::optional<std::vector<int>>& lengths) { (void)lengths; }
  virtual void prepare(const std::optional<tensor::Array>& lengths) { (void)lengths; }
  virtual void finalize() {}
};

using KVCacheList = std::vector<std::shared_ptr<KVCache>>;

class CacheCapabilityProviding {
 public:
  virtual ~CacheCapabilityProviding() = default;
  virtual CacheCapabilities capabilities() const = 0;
};

/// The capabilities a cache advertises; none when it does not advertise any.
CacheCapabilities cacheCapabilities(const KVCache& cache);

/// A cache that stores the new positions and attends over them in one call.
class KVCacheAttentionProtocol {
 public:
  virtual ~KVCacheAttentionProtocol() = default;
  virtual tensor::Array updateAndAttend(const tensor::Array& queries, const tensor::Array& keys,
                                        const tensor::Array& values, float scale,
                                        const AttentionMaskMode& mask) = 0;
};

/// Packed weights, scales and optional biases of one quantized cache array.
struct QuantizedTriple {
  tensor::Array weights;
  tensor::Array scales;
  std::optional<tensor::Array> biases;
};

/// A cache holding quantized keys and values; attention multiplies the packed arrays directly.
class QuantizedKVCacheProtocol {
 public:
  virtual ~QuantizedKVCacheProtocol() = default;
  virtual int groupSize() const = 0;
  virtual int bits() const = 0;
  virtual std::uint8_t mode() const = 0;  // a tensor::QuantizationMode
  virtual std::pair<QuantizedTriple, QuantizedTriple> updateQuantized(
      const tensor::Array& keys, const tensor::Array& values) = 0;
  virtual std::optional<std::pair<QuantizedTriple, QuantizedTriple>> getQuantizedState() const = 0;
};

/// Tells how many layer caches a model needs: one entry per layer, its key/value heads.
class KVCacheDimensionProvider {
 public:
  virtual ~KVCacheDimensionProvider() = default;
  virtual std::vector<int> kvHeads() const = 0;
};

/// The root of the cache classes, with the defaults they inherit.
class BaseKVCache : public KVCache, public CacheCapabilityProviding {
 public:
  BaseKVCache() = default;

  CacheCapabilities capabilities() const override { return {}; }
  std::int64_t offset() const override { return offset_; }
  void setOffset(std::int64_t offset) { offset_ = offset; }
  std::optional<std::int64_t> maxSize() const override { return std::nullopt; }
  std::vector<tensor::Array> innerState() const override { return {}; }
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array& keys,
                                                 const tensor::Array& values) override;
  std::vector<tensor::Array> state() const override { return {}; }
  void setState(const std::vector<tensor::Array>& state) override;
  std::vector<std::string> metaState() const override { return {""}; }
  void setMetaState(const std::vector<std::string>& meta) override;
  bool isTrimmable() const override { return false; }
  bool isTrimmable(std::int64_t) const override { return isTrimmable(); }
  std::int64_t trim(std::int64_t) override { return 0; }
  /// None for one position; an explicit causal array when asked or when a window is shorter
  /// than n; otherwise the implicit causal mode.
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  std::shared_ptr<KVCache> copy() const override;

 protected:
  std::int64_t offset_ = 0;
};

/// A breach of the cache contract by calling code (never caused by data).
[[noreturn]] void kvCacheContractViolation(const std::string& message);

/// Concatenation, in list order, of each cache's state / inner state.
std::vector<tensor::Array> stateOf(const KVCacheList& caches);
std::vector<tensor::Array> innerStateOf(const KVCacheList& caches);

}  // namespace corvane
