#include "CorvaneCore/KVCache/KVCache.h"

#include <stdexcept>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "Tensor/Fast.h"
#include "Tensor/Tensor.h"

namespace corvane {

tensor::fast::AttentionMask AttentionMaskMode::toFast() const {
  switch (kind) {
    case Kind::none:
      return {};
    case Kind::causal:
      return tensor::fast::AttentionMask::causal();
    case Kind::array:
      return tensor::fast::AttentionMask(*array);
    case Kind::arrays:
      if (arrays.empty()) return {};
      return tensor::fast::AttentionMask(arrays.front());
    case Kind::window:
      return tensor::fast::AttentionMask::band(window - 1, 0);
  }
  return {};
}

AttentionMaskMode AttentionMaskMode::slidingWindow(int window) {
  if (window < 1)
    throw std::invalid_argument("A sliding-window mask needs a window of at least 1, not " +
                                std::to_string(window));
  AttentionMaskMode m;
  m.kind = Kind::window;
  m.window = window;
  return m;
}

tensor::Array AttentionMaskMode::windowArray(int Lq, int Lk) const {
  tensor::Array p =
      tensor::reshape(tensor::arange(0, Lq, 1, tensor::int32) + tensor::Array(Lk - Lq), {Lq, 1});
  tensor::Array j = tensor::reshape(tensor::arange(0, Lk, 1, tensor::int32), {1, Lk});
  return tensor::logical_and(tensor::less_equal(j, p),
                             tensor::greater(j, p - tensor::Array(window)));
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
