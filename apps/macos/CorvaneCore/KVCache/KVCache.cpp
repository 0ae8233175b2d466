#include "CorvaneCore/KVCache/KVCache.h"

#include <stdexcept>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "Tensor/Fast.h"

namespace corvane {

tensor::fast::AttentionMask AttentionMaskMode::toFast() const {
  switch (kind) {
    case Kind::none: return {};
    case Kind::causal: return tensor::fast::AttentionMask::causal();
    case Kind::array: return tensor::fast::AttentionMask(*array);
    case Kind::arrays:
      if (arrays.empty()) return {};
      return tensor::fast::AttentionMask(arrays.front());
  }
  return {};
}

CacheCapabilities cacheCapabilities(const KVCache& cache) {
  if (auto* p = dynamic_cast<const CacheCapabilityProviding*>(&cache)) return p->capabilities();
  return {};
}

void kvCacheContractViolation(const std::string& message) {
  throw std::logic_error(message + " (CorvaneCore/KVCache)");
}

std::pair<tensor::Array, tensor::Array> BaseKVCache::update(const tensor::Array&,
                                                            const tensor::Array&) {
  kvCacheContractViolation("update(keys:values:) must be implemented by subclass");
}

void BaseKVCache::setState(const std::vector<tensor::Array>& state) {
  if (!state.empty()) kvCacheContractViolation("This cache has no state but a state was set.");
}

void BaseKVCache::setMetaState(const std::vector<std::string>& meta) {
  if (meta.size() != 1 || !meta[0].empty())
    kvCacheContractViolation("This cache has no meta_state but a meta_state was set.");
}

AttentionMaskMode BaseKVCache::makeMask(int n, std::optional<int> windowSize,
                                        bool returnArray) const {
  if (n == 1) return AttentionMaskMode::none();
  if (returnArray || (windowSize && *windowSize < n))
    return AttentionMaskMode::ofArray(createCausalMask(n, offset(), windowSize, std::nullopt));
  return AttentionMaskMode::causal();
}

std::shared_ptr<KVCache> BaseKVCache::copy() const {
  kvCacheContractViolation("copy() must be implemented by subclass");
}

std::vector<tensor::Array> stateOf(const KVCacheList& caches) {
  std::vector<tensor::Array> out;
  for (const auto& c : caches)
    for (auto& a : c->state()) out.push_back(a);
  return out;
}

std::vector<tensor::Array> innerStateOf(const KVCacheList& caches) {
  std::vector<tensor::Array> out;
  for (const auto& c : caches)
    for (auto& a : c->innerState()) out.push_back(a);
  return out;
}

}  // namespace corvane
