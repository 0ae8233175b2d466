#include "CorvaneCore/KVCache/CacheList.h"

#include "CorvaneCore/KVCache/ArraysCache.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/QuantizedKVCache.h"
#include "CorvaneCore/KVCache/ChunkedKVCache.h"
#include "CorvaneCore/KVCache/RotatingKVCache.h"
#include "CorvaneCore/KVCache/TurboQuantKVCache.h"
#include "CorvaneCore/KVCache/VarianceNormalizedKVCache.h"

namespace corvane {

using tensor::Array;

CacheCapabilities CacheList::capabilities() const {
  std::int64_t any = 0, every = ~std::int64_t{0};
  bool everyRewind = true;
  for (const auto& c : caches_) {
    const std::int64_t bits = cacheCapabilities(*c).rawValue();
    any |= bits;
    every &= bits;
    everyRewind = everyRewind &&
                  (bits & (CacheCapabilities::kFullRewind | CacheCapabilities::kPrefixRewind)) != 0;
  }
  std::int64_t out = any & (CacheCapabilities::kAttention | CacheCapabilities::kRecurrent);
  out |= every & (CacheCapabilities::kSnapshot | CacheCapabilities::kFullRewind |
                  CacheCapabilities::kSequenceLengths);
  if (everyRewind) out |= CacheCapabilities::kPrefixRewind;
  return CacheCapabilities(out);
}

std::pair<Array, Array> CacheList::update(const Array&, const Array&) {
  kvCacheContractViolation(
      "CacheList should not use update(keys:values:) - use subscript access instead");
}

void CacheList::setState(const std::vector<Array>& v) {
  std::vector<std::size_t> counts;
  for (const auto& c : caches_) counts.push_back(c->state().size());
  std::size_t s = 0;
  for (std::size_t i = 0; i < caches_.size(); ++i) {
    if (s + counts[i] > v.size()) kvCacheContractViolation("CacheList state is too short");
    caches_[i]->setState(
        std::vector<Array>(v.begin() + static_cast<std::ptrdiff_t>(s),
                           v.begin() + static_cast<std::ptrdiff_t>(s + counts[i])));
    s += counts[i];
  }
}

std::string cacheClassName(const KVCache& c) {
  // Subclasses before their bases.
  if (dynamic_cast<const MambaCache*>(&c)) return "MambaCache";
  if (dynamic_cast<const ArraysCache*>(&c)) return "ArraysCache";
  if (dynamic_cast<const RotatingKVCache*>(&c)) return "RotatingKVCache";
  if (dynamic_cast<const QuantizedKVCache*>(&c)) return "QuantizedKVCache";
  if (dynamic_cast<const TurboQuantKVCache*>(&c)) return "TurboQuantKVCache";
  if (dynamic_cast<const VarianceNormalizedKVCache*>(&c)) return "VarianceNormalizedKVCache";
  if (dynamic_cast<const ChunkedKVCache*>(&c)) return "ChunkedKVCache";
  if (dynamic_cast<const KVCacheSimple*>(&c)) return "KVCache";
  if (dynamic_cast<const CacheList*>(&c)) return "CacheList";
  return "KVCache";
}

std::vector<std::string> CacheList::metaState() const {
  std::vector<std::string> out{std::to_string(caches_.size())};
  for (const auto& c : caches_) {
    auto meta = c->metaState();
    out.push_back(cacheClassName(*c));
    out.push_back(std::to_string(c->state().size()));
    out.push_back(std::to_string(meta.size()));
    out.insert(out.end(), meta.begin(), meta.end());
  }
  return out;
}

std::shared_ptr<KVCache> CacheList::copy() const {
  KVCacheList children;
  for (const auto& c : caches_) children.push_back(c->copy());
  return std::make_shared<CacheList>(std::move(children));
}

void CacheList::prepare(const std::optional<std::vector<int>>& lengths) {
  for (auto& c : caches_) c->prepare(lengths);
}
void CacheList::prepare(const std::optional<Array>& lengths) {
  for (auto& c : caches_) c->prepare(lengths);
}
void CacheList::finalize() {
  for (auto& c : caches_) c->finalize();
}

bool CacheList::isTrimmable(std::int64_t after) const {
  for (const auto& c : caches_)
    if (!c->isTrimmable(after)) return false;
  return true;
}

std::int64_t CacheList::trim(std::int64_t n) {
  std::int64_t last = 0;
  for (auto& c : caches_) last = c->trim(n);
  return last;
}

const std::shared_ptr<KVCache>& CacheList::operator[](int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= caches_.size())
    kvCacheContractViolation("CacheList index out of range");
  return caches_[static_cast<std::size_t>(index)];
}

void CacheList::mapChildren(
    const std::function<std::shared_ptr<KVCache>(const std::shared_ptr<KVCache>&)>& f) {
  for (auto& c : caches_) {
    if (auto* list = dynamic_cast<CacheList*>(c.get()))
      list->mapChildren(f);
    else
      c = f(c);
  }
}

void CacheList::mapLeavesWithPath(
    const std::vector<int>& prefix,
    const std::function<std::shared_ptr<KVCache>(const KVCacheLeaf&)>& f) {
  for (std::size_t i = 0; i < caches_.size(); ++i) {
    std::vector<int> path = prefix;
    path.push_back(static_cast<int>(i));
    if (auto* list = dynamic_cast<CacheList*>(caches_[i].get()))
      list->mapLeavesWithPath(path, f);
    else
      caches_[i] = f(KVCacheLeaf{path, caches_[i]});
  }
}

}  // namespace corvane
