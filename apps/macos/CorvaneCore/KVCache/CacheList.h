#pragma once

#include <functional>

#include "CorvaneCore/KVCache/KVCache.h"

namespace corvane {

/// A leaf of a cache tree with the child indices that lead to it.
struct KVCacheLeaf {
  std::vector<int> path;
  std::shared_ptr<KVCache> cache;
};

/// One layer's cache made of child caches reached by index; folds or forwards the contract.
class CacheList : public BaseKVCache {
 public:
  explicit CacheList(KVCacheList caches) : caches_(std::move(caches)) {}

  CacheCapabilities capabilities() const override;
  std::vector<tensor::Array> innerState() const override { return innerStateOf(caches_); }
  /// Refused: callers update the child they mean.
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array&, const tensor::Array&) override;
  std::vector<tensor::Array> state() const override { return stateOf(caches_); }
  /// Splits the arrays over the children by their current state counts; extras are ignored.
  void setState(const std::vector<tensor::Array>& state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>&) override {}
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepare(const std::optional<tensor::Array>& lengths) override;
  void finalize() override;
  bool isTrimmable() const override { return isTrimmable(0); }
  bool isTrimmable(std::int64_t after) const override;
  std::int64_t trim(std::int64_t n) override;

  const KVCacheList& caches() const { return caches_; }
  const std::shared_ptr<KVCache>& operator[](int index) const;
  void mapChildren(const std::function<std::shared_ptr<KVCache>(const std::shared_ptr<KVCache>&)>& f);
  void mapLeavesWithPath(const std::vector<int>& prefix,
                         const std::function<std::shared_ptr<KVCache>(const KVCacheLeaf&)>& f);

 private:
  KVCacheList caches_;
};

/// The class name a cache list writes for a child in its meta-state.
std::string cacheClassName(const KVCache& cache);

}  // namespace corvane
