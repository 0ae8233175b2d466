#pragma once

#include "CorvaneCore/KVCache/KVCacheSimple.h"

namespace corvane {

/// A simple cache whose buffers can be cut at the front to the most recent `chunkSize`
/// positions. `offset` keeps counting every token; buffer index i holds position
/// startPosition + i. The cache never cuts on its own: its user calls maybeTrimFront().
class ChunkedKVCache : public KVCacheSimple {
 public:
  explicit ChunkedKVCache(std::optional<std::int64_t> chunkSize) : chunkSize_(chunkSize) {}

  CacheCapabilities capabilities() const override { return CacheCapabilities::attention(); }
  /// Keeps the last chunkSize allocated buffer positions once the buffer is at least that long.
  void maybeTrimFront();
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array& keys,
                                                 const tensor::Array& values) override;
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;
  /// chunkSize ("None" when absent) and startPosition.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& meta) override;
  /// Buffer positions valid (offset - startPosition), in buffer order.
  std::vector<tensor::Array> state() const override;

  std::optional<std::int64_t> chunkSize() const { return chunkSize_; }
  std::int64_t startPosition() const { return startPosition_; }

 protected:
  std::string className() const override { return "ChunkedKVCache"; }

 private:
  std::optional<std::int64_t> chunkSize_;
  std::int64_t startPosition_ = 0;
};

/// True for a chunked cache that has cut its front (startPosition above 0). The conversion
/// passes leave such a layer as it is: the compressed forms count positions from 0, so they
/// would either read the cut-off room as tokens or move the rotary positions back.
bool frontWasTrimmed(const KVCache& cache);

}  // namespace corvane
