#include "CorvaneCore/KVCache/AttentionMask.h"

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

Array createCausalMask(int n, std::int64_t offset, std::optional<int> windowSize,
                       const std::optional<Array>& lengths) {
  const auto total = static_cast<int>(offset + n);
  Array rinds = tensor::arange(0, total, 1, tensor::int32);
  Array linds = offset == 0 ? rinds : tensor::arange(static_cast<int>(offset), total, 1, tensor::int32);
  linds = tensor::expand_dims(linds, 1);
  rinds = tensor::expand_dims(rinds, 0);
  Array mask = tensor::greater_equal(linds, rinds);
  if (windowSize) mask = tensor::logical_and(mask, tensor::less(linds, rinds + Array(*windowSize)));
  if (lengths) {
    Array l = tensor::reshape(*lengths, {-1, 1, 1, 1});
    mask = tensor::logical_and(mask, tensor::less(rinds, l));
  }
  return mask;
}

AttentionMaskMode makeAttentionMask(int n, const KVCache* cache, std::optional<int> windowSize,
                                    bool returnArray) {
  if (cache) return cache->makeMask(n, windowSize, returnArray);
  if (n == 1) return AttentionMaskMode::none();
  if (returnArray || (windowSize && *windowSize < n))
    return AttentionMaskMode::ofArray(createCausalMask(n, 0, windowSize, std::nullopt));
  return AttentionMaskMode::causal();
}

AttentionMaskMode createAttentionMask(const Array& h, const KVCache* cache,
                                      std::optional<int> windowSize, bool returnArray) {
  return makeAttentionMask(h.shape(1), cache, windowSize, returnArray);
}

std::optional<Array> createAttentionMask(const Array& h, const KVCacheList* cache) {
  const int n = h.shape(1);
  if (n < 2) return std::nullopt;
  std::int64_t offset = (cache && !cache->empty()) ? cache->front()->offset() : 0;
  return createCausalMask(n, offset, std::nullopt, std::nullopt);
}

}  // namespace corvane
